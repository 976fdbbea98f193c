#include "platform/https.hpp"

#include <gtest/gtest.h>

#include "platform/testing/https_server.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_platform::https {
namespace {

using testing::HttpsServer;

TEST(Https, AnswersWholeOrFailsWithAText) {
  quarnel_base::testing::TempDir dir;
  HttpsServer server(dir.path());
  server.set("/ok", {200, "hello", std::nullopt, {}});
  server.set("/missing", {404, "no", std::nullopt, {}});
  server.set("/cut", {200, std::string(500, 'x'), 1000, {}});
  server.set("/big", {200, std::string(2000, 'x'), std::nullopt, {}});
  server.set("/moved", {302, "", std::nullopt, {"Location: " + server.url("/ok")}});
  server.set("/downgrade", {302, "", std::nullopt, {"Location: http://127.0.0.1:9/ok"}});

  struct Case {
    std::string url;
    bool trusted;
    std::optional<long> status;  // nullopt: an error whose text holds `error`
    std::string body_or_error;
  };
  const Case cases[] = {
      {server.url("/ok"), true, 200, "hello"},
      {server.url("/missing"), true, 404, "no"},
      {server.url("/moved"), true, 200, "hello"},
      // Verification stays on: the system's trust store does not know the test certificate.
      {server.url("/ok"), false, std::nullopt, "certificate"},
      {server.url("/cut"), true, std::nullopt, "Transferred a partial file"},
      {server.url("/big"), true, std::nullopt, "longer than 1000 bytes"},
      {server.url("/downgrade"), true, std::nullopt, "not supported"},
      {"http://127.0.0.1:9/ok", true, std::nullopt, "not supported"},
      {"file:///etc/hostname", true, std::nullopt, "not supported"},
  };
  for (const auto& c : cases) {
    Request request{c.url, {}, std::chrono::seconds(20), 1000, c.trusted ? server.ca_file() : "", {}};
    auto got = get(request);
    if (c.status) {
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.error();
      EXPECT_EQ(got->status, *c.status) << c.url;
      EXPECT_EQ(got->body, c.body_or_error) << c.url;
    } else {
      ASSERT_FALSE(got.ok()) << c.url;
      EXPECT_NE(got.error().find(c.body_or_error), std::string::npos) << c.url << ": " << got.error();
    }
  }
}

}  // namespace
}  // namespace quarnel_platform::https

namespace quarnel_platform::https {
namespace {

TEST(Https, FetchTellsALateHeadFromACutBody) {
  quarnel_base::testing::TempDir dir;
  HttpsServer server(dir.path());
  HttpsServer::Reply silent{200, "", std::nullopt, {}};
  silent.stall = HttpsServer::Reply::Stall::BEFORE_HEAD;
  HttpsServer::Reply head_only{401, "", 100, {}};
  head_only.stall = HttpsServer::Reply::Stall::AFTER_HEAD;
  server.set("/silent", silent);
  server.set("/head-only", head_only);
  server.set("/cut", {503, std::string(10, 'x'), 1000, {}});

  auto request = [&](const char* path) {
    return Request{server.url(path), {}, std::chrono::milliseconds(500), 1000, server.ca_file(), {}};
  };
  auto late = fetch(request("/silent"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, Failure::Kind::TIMEOUT) << late.error().text;

  for (const char* path : {"/head-only", "/cut"}) {
    auto cut = fetch(request(path));
    ASSERT_TRUE(cut.ok()) << path << ": " << cut.error().text;
    EXPECT_EQ(cut->status, std::string(path) == "/cut" ? 503 : 401) << path;
    EXPECT_FALSE(cut->cut.empty()) << path;
    // get() keeps its contract: an answer that is not whole is an error.
    EXPECT_FALSE(get(request(path)).ok()) << path;
  }

  auto refused = fetch({"https://127.0.0.1:9/x", {}, std::chrono::seconds(5), 1000, server.ca_file(), {}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Failure::Kind::OTHER) << refused.error().text;
}

TEST(Https, SensitiveHeadersAreSentButNeverShown) {
  quarnel_base::testing::TempDir dir;
  HttpsServer server(dir.path());
  server.set("/ok", {200, "fine", std::nullopt, {}});
  const std::string secret = "sk-test-0123456789";
  Request request{server.url("/ok"), {"Accept: application/json"}, std::chrono::seconds(20), 1000,
                  server.ca_file(),  {"X-Key: " + secret}};
  auto got = fetch(request);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_NE(server.last_request("/ok").find("\r\nX-Key: " + secret + "\r\n"), std::string::npos);
  EXPECT_NE(server.last_request("/ok").find("\r\nAccept: application/json\r\n"), std::string::npos);

  // An error text that would quote a sensitive value (here the address holds it) does not.
  request.url = "https://" + secret + ".invalid/";
  auto failed = fetch(request);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text.find(secret), std::string::npos) << failed.error().text;
}

TEST(Https, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(401), "Unauthorized");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(599), "<unknown status code>");
}

}  // namespace
}  // namespace quarnel_platform::https
