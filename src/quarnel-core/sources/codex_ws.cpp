/*
 * Finds the local ports of a codex app-server in lsof's listing, then asks one port after another
 * for its rate limits over a WebSocket, turning the first answer into a flat object. probe_within
 * spends one deadline on lsof first and hands what is left to probe_ports. probe_ports gives each
 * port the smaller of its exchange limit and that remainder. read_limits_one sends initialize,
 * awaits the reply with id 1, then sends the rate-limits request and awaits id 2; await_reply
 * passes over everything else.
 */
#include "quarnel-core/sources/codex_ws.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "platform/process.hpp"
#include "platform/websocket.hpp"
#include "quarnel-base/text.hpp"

namespace quarnel_core::sources::codex_ws {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace websocket = quarnel_platform::websocket;

// Rounded up, so that a wait given what is left ends at the deadline, not just before it with
// a sliver left over for the next port.
milliseconds left_until(Clock::time_point deadline) {
  // With 0.4 ms left this gives 1 ms, so a caller's "<= 0" test stops only once the deadline has
  // truly passed.
  return std::chrono::ceil<milliseconds>(deadline - Clock::now());
}

bool mentions_codex_or_node(std::string_view line) {
  std::string lower(line);
  for (char& c : lower) {
    // Only ASCII letters are lowered; other bytes, UTF-8 included, pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("codex") != std::string::npos || lower.find("node") != std::string::npos;
}

std::optional<std::uint16_t> port_after(std::string_view line, std::string_view address) {
  const std::size_t at = line.find(address);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(at + address.size());
  // When every character is a digit, find_first_not_of gives npos, and the min clamps it to the
  // end of the text.
  const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, port);
  // "70000" overflows uint16_t and is rejected, and "http" has no digits; "005000" parses as 5000.
  if (digits == 0 || ec != std::errc() || end != rest.data() + digits) return std::nullopt;
  return port;
}

// The wait for the reply to request `id`: other messages are passed over, each restarting the
// message limit, within what is left of the exchange.
std::optional<Json> await_reply(websocket::Connection& c, std::int64_t id, const Limits& limits,
                                Clock::time_point deadline) {
  for (;;) {
    const auto left = left_until(deadline);
    if (left <= milliseconds(0)) return std::nullopt;
    // Example: a message limit of 2000 ms with 300 ms left waits at most 300 ms.
    auto message = c.receive(std::min(limits.message, left));
    if (!message) return std::nullopt;
    // Pings and binary frames are skipped, but their time still counts against the deadline.
    if (message->kind != websocket::Kind::TEXT) continue;
    auto doc = quarnel_base::parse_json(message->data);
    if (!doc) return std::nullopt;  // not a JSON-RPC peer
    // Notifications and replies to other ids loop again; the loop ends only at the deadline, on a
    // failed receive, or on text that is not JSON.
    if (quarnel_base::get_i64(*doc, "id") == id) return doc;
  }
}

Json member(const Json* obj, std::string_view key) {
  if (obj == nullptr) return nullptr;
  const Json* v = quarnel_base::find(*obj, key);
  // Gives a copy, or null when the object or the key is absent, so shape can chain lookups without
  // checks.
  return v ? *v : Json(nullptr);
}

}  // namespace

std::vector<std::uint16_t> ports_in_listing(std::string_view listing) {
  std::vector<std::uint16_t> ports;
  for (std::string_view line : quarnel_base::split_lines(listing)) {
    if (!mentions_codex_or_node(line)) continue;
    auto port = line.find("127.0.0.1:") != std::string_view::npos ? port_after(line, "127.0.0.1:")
                                                                  : port_after(line, "[::1]:");
    if (port) ports.push_back(*port);
  }
  // unique removes only adjacent repeats, so the descending sort must come first.
  std::sort(ports.begin(), ports.end(), std::greater<>());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

std::vector<std::uint16_t> find_codex_ports(std::chrono::milliseconds lsof_limit) {
  quarnel_platform::process::Spec spec;
  spec.argv = {"lsof", "-iTCP", "-sTCP:LISTEN", "-P", "-n"};
  spec.time_limit = lsof_limit;
  auto out = quarnel_platform::process::run(spec);
  if (!out) return {};
  std::string_view listing = out->out;
  // A killed lsof may have been cut inside a line, and a cut port number is another port.
  if (out->timed_out) listing = listing.substr(0, listing.rfind('\n') + 1);
  return ports_in_listing(quarnel_base::lossy_utf8(listing));
}

std::optional<Json> read_limits_one(std::uint16_t port, const Limits& limits) {
  const auto deadline = Clock::now() + limits.exchange;
  auto left = [&] { return left_until(deadline); };
  auto c = websocket::Connection::open(port, std::min(limits.connect, left()));
  if (!c) return std::nullopt;
  // Of the reply to initialize nothing is read: an error answer serves as well.
  if (!c->send_text(INITIALIZE_REQUEST, left()) || !await_reply(*c, 1, limits, deadline)) return std::nullopt;
  if (!c->send_text(RATE_LIMITS_REQUEST, left())) return std::nullopt;
  auto reply = await_reply(*c, 2, limits, deadline);
  if (!reply) return std::nullopt;
  // An error reply has no result, so this is null; it still counts as an answer.
  Json result = member(&*reply, "result");
  // The answer is in hand; how the close goes changes nothing.
  if (auto l = left(); l > milliseconds(0)) c->close(std::min(limits.message, l));
  return result;
}

Json shape(const Json& result, std::uint16_t port) {
  const Json* limits = nullptr;
  if (const Json* by_id = quarnel_base::find(result, "rateLimitsByLimitId"); by_id && by_id->is_object()) {
    limits = quarnel_base::find(*by_id, "codex");
  }
  // Once by_id has a codex key, rateLimits is never consulted, even when that entry is null.
  if (limits == nullptr) limits = quarnel_base::find(result, "rateLimits");
  const Json primary = member(limits, "primary");
  const Json secondary = member(limits, "secondary");
  Json out = Json::object();
  out["primary_used_pct"] = member(&primary, "usedPercent");
  out["secondary_used_pct"] = member(&secondary, "usedPercent");
  out["primary_resets_at"] = member(&primary, "resetsAt");
  out["secondary_resets_at"] = member(&secondary, "resetsAt");
  out["plan_type"] = member(limits, "planType");
  out["port"] = port;
  return out;
}

Json probe_ports(const std::vector<std::uint16_t>& ports, const Limits& limits) {
  if (ports.empty()) return Json{{"error", "no codex app-server found"}};
  const auto deadline = Clock::now() + limits.whole;
  for (std::uint16_t port : ports) {
    Limits rest = limits;
    // With whole 800 ms and exchange 300 ms, the ports get 300, 300 and 200 ms, and the fourth
    // breaks the loop.
    rest.exchange = std::min(limits.exchange, left_until(deadline));
    if (rest.exchange <= milliseconds(0)) break;
    if (auto result = read_limits_one(port, rest)) return shape(*result, port);
  }
  return Json{{"error", "all ws probes failed"}};
}

Json probe_within(const Limits& limits) {
  const auto deadline = Clock::now() + limits.whole;
  // lsof may use all of the whole limit, leaving nothing for the ports.
  const auto ports = find_codex_ports(std::min(limits.lsof, limits.whole));
  Limits rest = limits;
  rest.whole = left_until(deadline);
  return probe_ports(ports, rest);
}

// The configuration is not used.
Json probe(std::shared_ptr<const CoreConfig>) { return probe_within(Limits{}); }

}  // namespace quarnel_core::sources::codex_ws
