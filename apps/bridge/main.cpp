// quarnel-bridge: the dashboard's companion program, answering from the project's own files.
#include <iostream>
#include <string>
#include <vector>

#include "bridge/src/cli.hpp"

int main(int argc, char** argv) {
  return quarnel_bridge::cli::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
