/*
 * Builds and checks the text that crosses between the page and the shell. An incoming message
 * passes route, which first checks the view's origin and then has parse_invocation check the JSON
 * shape and the token; the command name then picks the service or command road. Outgoing replies
 * are a one-letter tag plus JSON text, while pushes are scripts that call the injected interface's
 * __deliver with a kind, a key and the JSON text as a string literal. injected_script defines that
 * interface in the page around the token that new_token makes.
 */
#include "desk/shell/lib/page_wire.hpp"

#include <random>

namespace quarnel_desk::window_shell::page_wire {

namespace {

constexpr std::string_view SERVICE_PREFIX = "plugin:";

}  // namespace

bool same_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

quarnel_base::Result<Invocation, std::string> parse_invocation(std::string_view text,
                                                               std::string_view token) {
  // An argument nested too deeply arrives as a discarded value, which the dispatcher refuses
  // under that argument's name.
  auto doc = quarnel_base::parse_json_cut(text, 2);
  if (!doc || !doc->is_object()) return quarnel_base::Err{"invalid invocation: not a JSON object"};
  const std::string* got = quarnel_base::get_str(*doc, "token");
  // The token is checked before the command, so a message with a wrong or non-string token is
  // refused as not from the page even when it has no command.
  if (got == nullptr || *got != token)
    return quarnel_base::Err{"invocation refused: not from the application's page"};
  const std::string* cmd = quarnel_base::get_str(*doc, "cmd");
  if (cmd == nullptr || cmd->empty()) return quarnel_base::Err{"invalid invocation: no command name"};
  Invocation inv{*cmd, Json::object()};
  // A missing or null args becomes an empty object; any other value, an array included, is kept as
  // is for the dispatcher to judge.
  if (const Json* args = quarnel_base::find(*doc, "args"); args != nullptr && !args->is_null()) {
    inv.args = *args;
  }
  return inv;
}

Routed route(const char* view_uri, std::string_view page_origin, std::optional<std::string_view> text,
             std::string_view token) {
  Routed out;
  // The origin is checked before any parsing, so a message from another page is never parsed, and
  // all three of these failures share one message.
  if (view_uri == nullptr || !same_origin(view_uri, page_origin) || !text) {
    out.error = "invocation refused: not from the application's page";
    return out;
  }
  auto invocation = parse_invocation(*text, token);
  if (!invocation) {
    out.error = invocation.error();
    return out;
  }
  // The prefix test is case-sensitive, so "Plugin:updater|check" takes the command road.
  out.road = invocation->cmd.starts_with(SERVICE_PREFIX) ? Road::Service : Road::Command;
  out.invocation = std::move(*invocation);
  return out;
}

namespace {

// Text that is not valid UTF-8 (an agent's file, a terminal's bytes) must not make a push or an
// answer fail: invalid sequences become U+FFFD.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The JSON dump of a string is also a valid JavaScript string literal, with its quotes and
// escapes.
std::string js_string(std::string_view text) { return dump(Json(std::string(text))); }

// The start of one call of the injected interface's delivery: its kind and its first argument.
std::string deliver_call(char kind, std::string_view first) {
  std::string out = "window.__QUARNEL__&&window.__QUARNEL__.__deliver(\"";
  out += kind;
  out += "\",";
  out += first;
  out += ',';
  return out;
}

}  // namespace

std::string reply_ok(const Json& value) {
  try {
    // If dump throws, the answer becomes an error reply carrying the exception's message instead
    // of failing the command.
    return "o" + dump(value);
  } catch (const std::exception& e) {
    return reply_error(e.what());
  }
}

std::string reply_error(std::string_view text) { return "e" + std::string(text); }

std::string event_script(std::string_view event, const Json& payload) {
  // The payload is dumped to JSON text and that text is quoted again as a literal, so the page
  // receives a string and parses it itself; an empty object payload arrives as "{}".
  return deliver_call('e', js_string(event)) + js_string(dump(payload)) + ");";
}

std::string channel_script(std::uint64_t channel, const Json& message) {
  // The channel id is written as a bare decimal number, so it matches the numeric Map key the
  // page's channel() handed out.
  return deliver_call('c', std::to_string(channel)) + js_string(dump(message)) + ");";
}

std::string channel_bytes_script(std::uint64_t channel, std::span<const std::uint8_t> bytes) {
  // The array's text is digits, commas and brackets only: it needs no escaping in the literal.
  std::string out = deliver_call('c', std::to_string(channel)) + '"';
  quarnel_base::append_byte_array(out, bytes);
  out += "\");";
  return out;
}

std::string channel_close_script(std::uint64_t channel) {
  // The empty third argument keeps the call's shape; the page ignores the text for kind "x".
  return deliver_call('x', std::to_string(channel)) + "\"\");";
}

std::string injected_script(std::string_view token) {
  // Runs before any of the page's scripts; the page reaches it only through its shell module.
  static constexpr std::string_view body = R"JS(
((TOKEN) => {
  "use strict";
  if (window.__QUARNEL__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quarnel;
  const listeners = new Map();
  const channels = new Map();
  let nextId = 1;
  const safely = (fn, text) => {
    try { fn(text); } catch (error) { console.error("[shell] listener failed:", error); }
  };
  const api = {
    invoke(cmd, argsJson) {
      if (!handler) return Promise.reject("window shell not available");
      const message = '{"token":' + JSON.stringify(TOKEN) + ',"cmd":' + JSON.stringify(String(cmd)) +
        ',"args":' + String(argsJson) + '}';
      return handler.postMessage(message).then((reply) => {
        if (typeof reply !== "string" || reply.length === 0) throw "command ended without an answer";
        if (reply[0] === "o") return reply.slice(1);
        throw reply.slice(1);
      });
    },
    listen(event, callback) {
      const id = nextId++;
      listeners.set(id, { event: String(event), callback });
      return id;
    },
    unlisten(id) { listeners.delete(id); },
    channel(callback) {
      const id = nextId++;
      channels.set(id, callback);
      return id;
    },
    __deliver(kind, key, text) {
      if (kind === "x") {
        channels.delete(key);
        return;
      }
      if (kind === "c") {
        const callback = channels.get(key);
        if (callback) safely(callback, text);
        return;
      }
      for (const entry of [...listeners.values()]) {
        if (entry.event === key) safely(entry.callback, text);
      }
    },
  };
  Object.defineProperty(window, "__QUARNEL__", { value: Object.freeze(api), configurable: false, writable: false });
})()JS";
  // The body ends in an open call, so the token literal becomes the only argument of the
  // immediately invoked function, and the token lives only as its parameter TOKEN.
  return std::string(body) + js_string(token) + ");";
}

std::string new_token() {
  std::random_device rd;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // Each rd() call yields 4 hex digits from its low 16 bits, lowest nibble first; 8 rounds give
    // the 32 digits.
    unsigned v = rd();
    for (int j = 0; j < 4; ++j) {
      out += hex[v & 0xf];
      v >>= 4;
    }
  }
  return out;
}

}  // namespace quarnel_desk::window_shell::page_wire
