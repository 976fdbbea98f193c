#include "desk/src/telemetry/cli.hpp"

#include <cstdio>

namespace quarnel_desk::telemetry {

// Until the telemetry store exists every invocation is answered with the usage text.
int run_cli(const std::vector<std::string>&) {
  std::fputs("usage: quarnel-desk telemetry <report|export [--jsonl]>\n", stderr);
  return 2;
}

}  // namespace quarnel_desk::telemetry
