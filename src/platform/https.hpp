#pragma once
// HTTPS GET over libcurl. Certificates are always verified: only the trust anchors can be
// changed (tests trust their own local server), never the verification itself.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "quarnel-base/result.hpp"

namespace quarnel_platform::https {

struct Request {
  std::string url;                              // https:// only, redirects included
  std::vector<std::string> headers;             // "Name: value"
  std::chrono::milliseconds time_limit{30000};  // the whole exchange, redirects included
  std::size_t max_body = 16u << 20;             // a longer answer fails the request
  std::string ca_file;  // a PEM file of trust anchors used instead of the system's; empty: the system's
};

struct Response {
  long status = 0;
  std::string body;
};

// Any status is a response; the error is a display text for a request that got no whole answer.
quarnel_base::Result<Response, std::string> get(const Request& request);

}  // namespace quarnel_platform::https
