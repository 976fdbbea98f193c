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
    Request request{c.url, {}, std::chrono::seconds(20), 1000, c.trusted ? server.ca_file() : ""};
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
