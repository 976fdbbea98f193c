/*
 * Runs the shared desktop entry point with the GTK window shell.
 */
#include "desk/shell/lib/gtk_shell.hpp"
#include "desk/src/entry.hpp"

int main(int argc, char** argv) {
  return quarnel_desk::main(argc, argv, quarnel_desk::window_shell::gtk_shell::run);
}
