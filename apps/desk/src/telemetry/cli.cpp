#include "desk/src/telemetry/cli.hpp"

#include <cstdio>
#include <string_view>

#include "desk/src/telemetry/store.hpp"

namespace quarnel_desk::telemetry {

namespace {

void write(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

int print(const Result<std::string>& r, std::string_view failure_prefix, std::string_view tail) {
  if (!r) {
    write(stderr, std::string(failure_prefix) + r.error() + "\n");
    return 1;
  }
  write(stdout, r.value() + std::string(tail));
  return 0;
}

}  // namespace

int run_cli(const std::vector<std::string>& args) {
  // Only the first argument is read: "export --jsonl" is export, like any other word after it.
  if (!args.empty() && args[0] == "report") return print(report(), "telemetry report failed: ", "");
  if (!args.empty() && args[0] == "export") {
    // A row others wrote that cannot be read back costs only that row, and says so.
    auto skipped = [](const std::string& why) { write(stderr, "telemetry export skipped " + why + "\n"); };
    return print(export_jsonl(skipped), "telemetry export failed: ", "\n");
  }
  write(stderr, "usage: quarnel-desk telemetry <report|export [--jsonl]>\n");
  return 2;
}

}  // namespace quarnel_desk::telemetry
