#pragma once
// The page <-> shell wire, kept free of GTK so it can be tested without a display. Every
// message is JSON text: the page sends {"token", "cmd", "args"}; the shell answers "o" + the
// result's JSON text or "e" + the error text, and pushes events and channel messages by
// evaluating one call of the injected interface with the JSON text as a string literal.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarnel-base/json.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_desk::window_shell::page_wire {

using quarnel_base::Json;

inline constexpr std::string_view SCHEME = "quarnel";
inline constexpr std::string_view ORIGIN = "quarnel://localhost";
inline constexpr std::string_view HANDLER_NAME = "quarnel";

// Scripts only from the page's own origin, no inline or remote script. Inline styles stay
// allowed: the terminal widget sets its own.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'none'; "
    "frame-ancestors 'none'";

// True when uri belongs to origin ("scheme://host[:port]"): the same prefix followed by the end,
// "/", "?" or "#", so "quarnel://localhost.evil" does not pass.
bool same_origin(std::string_view uri, std::string_view origin);

struct Invocation {
  std::string cmd;
  Json args;
};
// Parses one message from the page; refuses it unless it carries token and a command name.
quarnel_base::Result<Invocation, std::string> parse_invocation(std::string_view text, std::string_view token);

// Names under "plugin:" belong to the shell's own services (the updater, dialogs, relaunch):
// the shell answers them itself and they never reach the back end's command table.
enum class Road { Refused, Service, Command };
struct Routed {
  Road road = Road::Refused;
  Invocation invocation;
  std::string error;  // why it was refused
};
// Where one script message goes. Services and commands alike are taken only from the
// application's page: the view must show page_origin when the message arrives (view_uri
// nullptr: it shows nothing) and the message must be a string (text nullopt otherwise) that
// carries the page's token.
Routed route(const char* view_uri, std::string_view page_origin, std::optional<std::string_view> text,
             std::string_view token);

// The reply texts. An answer that cannot be serialised becomes an error reply with the
// serialiser's text.
std::string reply_ok(const Json& value);
std::string reply_error(std::string_view text);

// The script that delivers one pushed event or one channel message to the page.
std::string event_script(std::string_view event, const Json& payload);
std::string channel_script(std::uint64_t channel, const Json& message);
// The same for a message that is the array of these bytes' values.
std::string channel_bytes_script(std::uint64_t channel, std::span<const std::uint8_t> bytes);
// Tells the page that nothing more comes on `channel`, so it drops the channel's callback.
std::string channel_close_script(std::uint64_t channel);

// The user script injected at document start in the top frame, with the page's token.
std::string injected_script(std::string_view token);

// A fresh random token: 32 hex digits.
std::string new_token();

}  // namespace quarnel_desk::window_shell::page_wire
