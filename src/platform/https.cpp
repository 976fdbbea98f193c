#include "platform/https.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quarnel_platform::https {

namespace {

struct Sink {
  std::string body;
  std::size_t max = 0;
  bool too_long = false;
};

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

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

quarnel_base::Result<Response, std::string> get(const Request& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) return quarnel_base::Err{"cannot start an HTTPS request"};
  std::unique_ptr<curl_slist, CurlFree> headers;
  for (const auto& line : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return quarnel_base::Err{"cannot start an HTTPS request"};
    (void)headers.release();
    headers.reset(grown);
  }
  Sink sink{{}, request.max_body, false};
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // signals cannot time out a request on a worker thread
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);

  CURLcode rc = curl_easy_perform(c);
  if (sink.too_long || rc == CURLE_FILESIZE_EXCEEDED) {
    return quarnel_base::Err{"the answer is longer than " + std::to_string(request.max_body) + " bytes"};
  }
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (detail[0] != '\0') text += std::string(": ") + detail;
    return quarnel_base::Err{std::move(text)};
  }
  Response response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace quarnel_platform::https
