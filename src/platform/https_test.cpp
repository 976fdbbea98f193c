/*
 * Tests the HTTPS layer against local HttpsServer instances that serve set replies and supply
 * their own CA file. The tables cover what get() and fetch() return for whole, cut, oversized,
 * redirected and unsupported answers; how sensitive headers are sent, kept out of error texts and
 * kept from redirects; and without_secret's replacement rules. Requests are built in Request's
 * field order: url, headers, time_limit, max_body, ca_file, sensitive_headers.
 */
#include "platform/https.hpp"

#include <gtest/gtest.h>

#include <fstream>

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
  // The body is cut off before its end, which get() reports with libcurl's partial-file text
  // rather than as a response.
  server.set("/cut", {200, std::string(500, 'x'), 1000, {}});
  // 2000 bytes against the max_body of 1000 that every request below uses, hence the "longer than
  // 1000 bytes" text.
  server.set("/big", {200, std::string(2000, 'x'), std::nullopt, {}});
  server.set("/moved", {302, "", std::nullopt, {"Location: " + server.url("/ok")}});
  // The redirect points at plain http, which the redirect protocol limit refuses.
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
    // An untrusted case passes an empty ca_file, so the system's trust anchors are used and the
    // test server's certificate fails verification.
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
  // Fields are status, body, a third optional field and extra header lines, with `stall` choosing
  // where the server stops answering.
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
  // No head arrives within the 500 ms limit, so fetch must fail with TIMEOUT rather than return a
  // response.
  auto late = fetch(request("/silent"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, Failure::Kind::TIMEOUT) << late.error().text;

  // Both paths send a final head and then fail to deliver the whole body; fetch must return their
  // status with `cut` set, while get must fail.
  for (const char* path : {"/head-only", "/cut"}) {
    auto cut = fetch(request(path));
    ASSERT_TRUE(cut.ok()) << path << ": " << cut.error().text;
    EXPECT_EQ(cut->status, std::string(path) == "/cut" ? 503 : 401) << path;
    EXPECT_FALSE(cut->cut.empty()) << path;
    // get() keeps its contract: an answer that is not whole is an error.
    EXPECT_FALSE(get(request(path)).ok()) << path;
  }

  // Nothing is expected to listen on port 9 of the local host, so the connection fails and the
  // kind is OTHER rather than TIMEOUT.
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
  // The secret must reach the server unchanged, on its own header line, alongside the plain
  // header.
  EXPECT_NE(server.last_request("/ok").find("\r\nX-Key: " + secret + "\r\n"), std::string::npos);
  EXPECT_NE(server.last_request("/ok").find("\r\nAccept: application/json\r\n"), std::string::npos);

  // An error text that would quote a sensitive value (here the address holds it) does not.
  request.url = "https://" + secret + ".invalid/";
  auto failed = fetch(request);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text.find(secret), std::string::npos) << failed.error().text;
}

// A key header goes to the address it was given with and nowhere else: a request that carries
// one takes a redirect, within its origin or to another, as its answer.
TEST(Https, SensitiveHeadersFollowNoRedirect) {
  // Two servers on separate ports; both CA files are joined into one PEM file so that a single
  // request trusts either server.
  quarnel_base::testing::TempDir dir, other_dir;
  HttpsServer server(dir.path());
  HttpsServer other(other_dir.path());  // another port: another origin
  std::ofstream(dir / "both.pem") << std::ifstream(server.ca_file()).rdbuf()
                                  << std::ifstream(other.ca_file()).rdbuf();
  server.set("/ok", {200, "hello", std::nullopt, {}});
  other.set("/ok", {200, "elsewhere", std::nullopt, {}});
  server.set("/same", {302, "moved", std::nullopt, {"Location: " + server.url("/ok")}});
  server.set("/other", {307, "moved", std::nullopt, {"Location: " + other.url("/ok")}});
  const std::string secret = "sk-redirect-0123456789";
  struct Case {
    std::string path;
    bool sensitive;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"/same", false, 200, "hello"},
      {"/other", false, 200, "elsewhere"},
      {"/same", true, 302, "moved"},
      {"/other", true, 307, "moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.sensitive ? " with a key" : " without a key"));
    // Counting hits on /ok across both servers shows whether the redirect was followed at all.
    const int before = server.hits("/ok") + other.hits("/ok");
    Request request{server.url(c.path), {}, std::chrono::seconds(20), 1000, (dir / "both.pem").string(), {}};
    if (c.sensitive) request.sensitive_headers = {"X-Api-Key: " + secret};
    auto got = fetch(request);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
    EXPECT_TRUE(got->cut.empty()) << got->cut;
    // With a key the redirect itself is the answer, status and body included, and /ok on neither
    // server is hit.
    EXPECT_EQ(server.hits("/ok") + other.hits("/ok") - before, c.sensitive ? 0 : 1);
  }
  // The cases that followed to the other server carried no key, so it must never have seen the
  // secret.
  EXPECT_EQ(other.last_request("/ok").find(secret), std::string::npos);
}

TEST(Https, WithoutSecretEndsAndLeavesNoSecret) {
  struct Case {
    std::string text, secret, marker, want;
  };
  // Each case gives text, secret, marker and the expected result; every non-empty secret is also
  // checked to be absent from the result.
  const Case cases[] = {
      {"a KEY b KEYKEY", "KEY", "[key]", "a [key] b [key][key]"},
      {"nothing here", "KEY", "[key]", "nothing here"},
      {"left as it is", "", "[key]", "left as it is"},
      // The secret inside its own marker: one pass, nothing rescanned.
      {"a key b", "key", "[key]", "a *** b"},
      {"[key]", "[key]", "[key]", "***"},
      // A marker beside the text that spells the secret again.
      {"]]]", "]]", "[hidden]", "***]"},
      {"aa[", "a[", "[hidden]", "a***"},
      {"aab", "ab", "b", "a***"},
      {"aaaa", "aa", "[hidden]", "[hidden][hidden]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.secret);
    const std::string got = without_secret(c.text, c.secret, c.marker);
    EXPECT_EQ(got, c.want);
    if (!c.secret.empty()) {
      EXPECT_EQ(got.find(c.secret), std::string::npos);
    }
  }
  std::string every;
  for (char c = '!'; c <= '~'; ++c) every += c;
  // A secret that holds every printable character leaves no marker to write.
  EXPECT_EQ(without_secret(every.substr(0, every.size() - 1) + every, every, "~"), "");
  // Without a marker argument, HIDDEN is written in place of each occurrence.
  EXPECT_EQ(without_secret("sk-1 and sk-1", "sk-1"), "[hidden] and [hidden]");
}

TEST(Https, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(401), "Unauthorized");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  // 599 is outside the switch and gets the placeholder.
  EXPECT_EQ(reason_phrase(599), "<unknown status code>");
}

}  // namespace
}  // namespace quarnel_platform::https
