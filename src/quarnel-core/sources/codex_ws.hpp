#pragma once
// The codex provider's rate limits, asked live of a local codex app-server: JSON-RPC 2.0 over
// a plain WebSocket on one of the ports that lsof shows a codex or node process listening on.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quarnel-base/json.hpp"
#include "quarnel-core/core_config.hpp"

namespace quarnel_core::sources::codex_ws {

using quarnel_base::Json;

// lsof can hang on a stale network mount.
inline constexpr std::chrono::milliseconds LSOF_TIME_LIMIT{5000};
inline constexpr std::chrono::milliseconds EXCHANGE_TIME_LIMIT{6000};
// The whole probe, lsof included: lsof's limit and one exchange's. Each port tried would
// otherwise add its own exchange, and a snapshot waits for the probe.
inline constexpr std::chrono::milliseconds PROBE_TIME_LIMIT = LSOF_TIME_LIMIT + EXCHANGE_TIME_LIMIT;

// The limits of the probe. The message limit starts again with every message that is not the
// awaited reply, so the exchange as a whole has a limit too: a peer that keeps sending other
// messages cannot hold a snapshot for ever.
struct Limits {
  std::chrono::milliseconds connect{1500};  // the TCP connect and the opening handshake together
  std::chrono::milliseconds message{2000};  // each awaited message
  std::chrono::milliseconds exchange = EXCHANGE_TIME_LIMIT;  // one port
  // lsof and every port tried together: a port is tried only while some of it is left, and
  // within what is left.
  std::chrono::milliseconds whole = PROBE_TIME_LIMIT;
  std::chrono::milliseconds lsof = LSOF_TIME_LIMIT;
};

// The two requests, exactly as sent.
inline constexpr std::string_view INITIALIZE_REQUEST =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"quarnel-dashboard","version":"1.0"},"capabilities":{"experimentalApi":true}}})";
inline constexpr std::string_view RATE_LIMITS_REQUEST =
    R"({"jsonrpc":"2.0","id":2,"method":"account/rateLimits/read","params":null})";

// The candidate ports in lsof's listing of listening TCP sockets: lines that mention codex or
// node (ASCII case ignored), the port after the first "127.0.0.1:", else after the first
// "[::1]:"; highest first, each once.
std::vector<std::uint16_t> ports_in_listing(std::string_view listing);

// Runs lsof and reads its listing; empty when lsof cannot be started. A run cut by the time
// limit is read up to its last whole line.
std::vector<std::uint16_t> find_codex_ports(std::chrono::milliseconds lsof_limit = LSOF_TIME_LIMIT);

// One exchange with ws://127.0.0.1:<port>/: initialize, then the rate limits. The `result` of
// the reply to the second request (null when it has none), or nullopt when the exchange did
// not get that far.
std::optional<Json> read_limits_one(std::uint16_t port, const Limits& limits = {});

// The probe's answer for the `result` that `port` gave.
Json shape(const Json& result, std::uint16_t port);

// Tries the ports in order within `limits.whole` and shapes the first answer; the two error
// objects otherwise.
Json probe_ports(const std::vector<std::uint16_t>& ports, const Limits& limits = {});

// Finds the ports and tries them, all within `limits.whole`.
Json probe_within(const Limits& limits);

// The probe of the snapshot; it needs nothing of the configuration.
Json probe(std::shared_ptr<const CoreConfig> config);

}  // namespace quarnel_core::sources::codex_ws
