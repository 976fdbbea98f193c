/*
 * Runs one HTTPS GET through libcurl and sorts the outcome into a response or a failure. fetch()
 * builds the header list, sets up an easy handle restricted to https with peer and host
 * verification, and collects the body through on_data into a Sink capped at max_body. At the same
 * time on_header tracks, in a Head, whether the header block of the actual answer has ended. An
 * error before that point becomes a Failure; an error after it becomes a Response whose `cut`
 * explains why the body is incomplete. Every error text is passed through without_secret for each
 * sensitive header value before it is returned.
 */
#include "platform/https.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quarnel_platform::https {

namespace {

// Write target for on_data: the body received so far, the byte limit taken from Request::max_body,
// and whether the limit was hit.
struct Sink {
  std::string body;
  std::size_t max = 0;
  bool too_long = false;
};

// Called by libcurl for each chunk of the body. The test is written as n > max - size rather than
// size + n > max; since body never grows past max, the subtraction cannot wrap. For example, with
// max 1000 and 900 bytes held, a 200-byte chunk is refused.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (n > sink->max - sink->body.size()) {
    sink->too_long = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body.append(data, n);
  return n;
}

// Whether the head of the answer itself has arrived: not an interim one (1xx), nor a redirect
// that is followed.
struct Head {
  // The handle is kept so that, at the end of each header block, the status of the response that
  // block belongs to can be read.
  CURL* handle = nullptr;
  bool follows = false;  // redirects are followed
  bool location = false;
  bool final = false;
};

// Lowers only the ASCII letters of `text`, so `prefix` must already be in lower case for a match.
bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Called once per header line, for every response in the exchange, interim responses and followed
// redirects included. A status line starts a new block and clears both flags; a blank line ends
// the block. Only a block that is neither 1xx nor a 3xx with a Location that is being followed
// marks the head as final. A 302 without Location, or any 3xx when follows is false, is therefore
// the final answer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* head = static_cast<Head*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    head->final = false;
    head->location = false;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(head->handle, CURLINFO_RESPONSE_CODE, &status);
    const bool interim = status >= 100 && status < 200;
    const bool followed = head->follows && status >= 300 && status < 400 && head->location;
    if (!interim && !followed) head->final = true;
  } else if (starts_with_no_case(line, "location:")) {
    head->location = true;
  }
  return n;
}

// A single deleter type for both unique_ptr uses below, choosing the matching libcurl free
// function by overload.
struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Every sensitive header's value out of `text`.
std::string without_secrets(std::string text, const std::vector<std::string>& sensitive) {
  // Each line is split at its first colon, and leading spaces and tabs are dropped, so for "X-Key:
  // abc" the value "abc" is hidden. A line with no colon hides nothing.
  for (const auto& line : sensitive) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    text = without_secret(std::move(text), value);
  }
  return text;
}

}  // namespace

// The global init runs only once per process, before any handle is created, even when several
// threads call fetch at the same time.
quarnel_base::Result<Response, Failure> fetch(const Request& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  using quarnel_base::Err;
  const Failure no_client{Failure::Kind::NO_CLIENT, "cannot start an HTTPS request"};

  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) return Err{no_client};
  std::unique_ptr<curl_slist, CurlFree> headers;
  // Plain headers go first, then sensitive ones, all in one list.
  for (const auto* list : {&request.headers, &request.sensitive_headers}) {
    for (const auto& line : *list) {
      // On failure, headers still owns the list built so far and frees it. On success the old head
      // is released before reset, because `grown` includes the old nodes and reset would otherwise
      // free the list it now holds.
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) return Err{no_client};
      (void)headers.release();
      headers.reset(grown);
    }
  }
  // A key is meant for the one address it was given with: a redirect could send it to a
  // third address, or to another host that the library only compares by name.
  const bool follows = request.sensitive_headers.empty();
  // sink and head live on this stack frame, which outlives curl_easy_perform, the only call that
  // uses them through the callbacks.
  Sink sink{{}, request.max_body, false};
  Head head{h.get(), follows, false, false};
  // libcurl writes its detailed message here during perform; zeroed first so that an empty buffer
  // means no detail was given.
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follows ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // Value 2 requires the certificate to match the host name; together with VERIFYPEER,
  // verification cannot be turned off from a Request.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  // The limit covers the whole exchange; as the test shows, a stall after the head still leaves a
  // Response, with `cut` set.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // signals cannot time out a request on a worker thread
  // Lets libcurl refuse up front an answer whose announced length is already too long, giving
  // CURLE_FILESIZE_EXCEEDED; the Sink covers bodies whose length is not announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);

  const CURLcode rc = curl_easy_perform(c);
  std::string why;
  // Checked before rc: a refused chunk shows up as a plain write error, so the length message
  // takes its place.
  if (sink.too_long || rc == CURLE_FILESIZE_EXCEEDED) {
    why = "the answer is longer than " + std::to_string(request.max_body) + " bytes";
  } else if (rc != CURLE_OK) {
    why = curl_easy_strerror(rc);
    if (detail[0] != '\0') why += std::string(": ") + detail;
  }
  // Scrubbed before either return path, so neither a Failure nor Response::cut can quote a
  // sensitive value.
  why = without_secrets(std::move(why), request.sensitive_headers);
  // Only an error before the final head counts as a failure; a timeout then means the head never
  // came. An error after it is returned as a response with `cut` set.
  if (!why.empty() && !head.final) {
    return Err{Failure{rc == CURLE_OPERATION_TIMEDOUT ? Failure::Kind::TIMEOUT : Failure::Kind::OTHER, why}};
  }
  Response response;
  // The code read here is the one of the last response, which after followed redirects is the
  // target's, not the redirect's.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  response.cut = std::move(why);
  return response;
}

// Collapses fetch into one error text: a response with a non-empty `cut` counts as an error just
// like a failure does.
quarnel_base::Result<Response, std::string> get(const Request& request) {
  auto got = fetch(request);
  if (!got) return quarnel_base::Err{std::move(got.error().text)};
  if (!got->cut.empty()) return quarnel_base::Err{std::move(got->cut)};
  return std::move(*got);
}

namespace {

// Each occurrence, found from the end of the one before, replaced by marker: the search never
// looks inside what it wrote, so it ends whatever the marker holds.
std::string replace_each(std::string_view text, std::string_view secret, std::string_view marker) {
  // Example: in "aaaa" with secret "aa", matches are found at 0 and then at 2, giving two markers
  // and nothing left over.
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(secret, from)) != std::string_view::npos; from = at + secret.size()) {
    out.append(text.substr(from, at - from));
    out.append(marker);
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

// An empty secret, or one not found, returns the text unchanged. Example: "]]]" with secret "]]"
// gives "[hidden]]" in the first pass, which spells "]]" again, so the text is redone with "***",
// since '*' is not in the secret, giving "***]".
std::string without_secret(std::string text, std::string_view secret, std::string_view marker) {
  if (secret.empty() || text.find(secret) == std::string::npos) return text;
  std::string out = replace_each(text, secret, marker);
  if (out.find(secret) == std::string::npos) return out;
  // No occurrence lies whole between two markers (the pass found each first one), so with a
  // marker made of a byte the secret lacks, none can remain.
  std::string candidates = "*#~";
  // The first three are tried first; the full printable range follows so that some character is
  // tried in any case. Repeats in the list do no harm.
  for (char c = '!'; c <= '~'; ++c) candidates += c;
  for (char c : candidates) {
    if (secret.find(c) == std::string_view::npos) return replace_each(text, secret, std::string(3, c));
  }
  // Reached only when the secret holds every character in the list; the whole text is dropped
  // rather than risk keeping the secret.
  return std::string();
}

// Any code not listed, 306 and 599 among them, gets the fixed placeholder text.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // The same placeholder is returned for negative codes and for the 0 a Response holds when no
    // status was read.
    default:
      return "<unknown status code>";
  }
}

}  // namespace quarnel_platform::https
