#pragma once
// HTTPS GET over libcurl. Certificates are always verified: only the trust anchors can be
// changed (tests trust their own local server), never the verification itself.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel-base/result.hpp"

namespace quarnel_platform::https {

struct Request {
  std::string url;                              // https:// only, redirects included
  std::vector<std::string> headers;             // "Name: value"
  std::chrono::milliseconds time_limit{30000};  // the whole exchange, redirects included
  std::size_t max_body = 16u << 20;             // a longer answer fails the request
  std::string ca_file;  // a PEM file of trust anchors used instead of the system's; empty: the system's
  // "Name: value" lines sent like `headers` whose values are secrets (a key): no text this
  // layer returns holds them, and they go to `url` alone: a request that carries one follows
  // no redirect, the redirect is its answer.
  std::vector<std::string> sensitive_headers;
};

struct Response {
  long status = 0;
  std::string body;
  // Why the body is not whole when the head arrived but the rest did not (cut off, too long,
  // the time limit); empty when it is whole.
  std::string cut;
};

struct Failure {
  enum class Kind {
    NO_CLIENT,  // the request could not even be set up
    TIMEOUT,    // the time limit passed before the response head arrived
    OTHER,      // connection, TLS, protocol
  };
  Kind kind = Kind::OTHER;
  std::string text;  // for display
};

// Any status is a response, also one whose body did not arrive whole; the failure is a
// request that got no response head.
quarnel_base::Result<Response, Failure> fetch(const Request& request);

// Any status is a response; the error is a display text for a request that got no whole answer.
quarnel_base::Result<Response, std::string> get(const Request& request);

// `text` with every occurrence of `secret` (when not empty) replaced by `marker`, from left to
// right, never searching inside what was written. Where a marker and its neighbours would spell
// the secret again, a marker of a character the secret lacks is written instead (and when the
// secret holds every printable character, nothing of the text is kept), so the result never
// holds the secret.
inline constexpr std::string_view HIDDEN = "[hidden]";
std::string without_secret(std::string text, std::string_view secret, std::string_view marker = HIDDEN);

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace quarnel_platform::https
