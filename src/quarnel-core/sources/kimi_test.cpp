/*
 * Runs probe_with against two local HTTPS servers, one for each region, trusted through one merged
 * CA file. SetUp unsets MOONSHOT_API_KEY, and each case sets the variable and the key file itself.
 * The Authorization header the China server last received then shows which key was sent. The
 * tables cover key precedence, sending nothing without a usable key, how answers map to results,
 * and the key never showing up in any result.
 */
#include "quarnel-core/sources/kimi.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/testing/https_server.hpp"
#include "quarnel-base/testing/scoped_env.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_core::sources::kimi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel_platform::testing::HttpsServer;
using Reply = HttpsServer::Reply;

// An owned copy of BALANCE_PATH, used for the servers' route and hit-count calls.
const std::string BALANCE_URL_PATH(BALANCE_PATH);

// JSON text followed by blanks up to `size` bytes.
std::string padded(const std::string& text, std::size_t size) {
  // size must be at least text.size(). padded("{}", 5) gives "{}" and three blanks, which is still
  // valid JSON, so a key file can be brought to an exact byte size.
  return text + std::string(size - text.size(), ' ');
}

// The two regions as two local servers, both trusted through one CA file.
class MoonshotProbe : public testing::Test {
 protected:
  // Both servers' certificates go into one file, so a single ca_file trusts either region.
  void SetUp() override {
    env_.unset("MOONSHOT_API_KEY");
    std::ofstream both(tmp_ / "trusted.pem");
    for (auto* s : {&china_, &international_}) both << std::ifstream(s->ca_file()).rdbuf();
  }
  Endpoints endpoints() const {
    // url("") gives each server's base address, to which probe_with appends BALANCE_PATH.
    return {china_.url(""), international_.url(""), (tmp_ / "trusted.pem").string()};
  }
  void key_file(const std::string& text) { std::ofstream(key_file_) << text; }
  Json run(std::chrono::milliseconds limit = 3s) { return probe_with(key_file_, endpoints(), limit); }
  // Cuts the Authorization line out of the last request head for the balance path, from just after
  // the CRLF before it up to the next CRLF. Gives "(none)" when no such header follows another
  // line.
  std::string authorization(HttpsServer& s) {
    const std::string head = s.last_request(BALANCE_URL_PATH);
    const std::size_t at = head.find("\r\nAuthorization:");
    if (at == std::string::npos) return "(none)";
    return head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
  }
  // A reply that never sends its head, so the client runs into its time limit.
  static Reply stalled() {
    Reply r{200, "", std::nullopt, {}};
    r.stall = Reply::Stall::BEFORE_HEAD;
    return r;
  }

  quarnel_base::testing::ScopedEnv env_;
  quarnel_base::testing::TempDir tmp_;
  quarnel_base::testing::TempDir china_dir_, international_dir_;
  // Each server is declared after its directory, so members are built in that order and the
  // directory exists when the server is built from its path.
  HttpsServer china_{china_dir_.path()};
  HttpsServer international_{international_dir_.path()};
  fs::path key_file_ = tmp_ / "non-secret-kimi-key.json";
};

// China always answers 200, so each case succeeds there and the header it received shows which key
// was sent. A set but empty variable falls back to the file, and blanks are kept. An empty api_key
// sends "Bearer " with nothing after it. A file of exactly KEY_FILE_MAX_BYTES is still read.
TEST_F(MoonshotProbe, KeyFromTheVariableOverTheFile) {
  china_.set(BALANCE_URL_PATH, {200, R"({"data":{"available_balance":1}})", std::nullopt, {}});
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> file;
    std::string header;  // what the China endpoint received
  };
  const Case cases[] = {
      {"sk-from-variable", R"({"api_key":"sk-from-file"})", "Authorization: Bearer sk-from-variable"},
      {"", R"({"api_key":"sk-from-file","other":1})", "Authorization: Bearer sk-from-file"},
      {std::nullopt, R"({"api_key":"sk-from-file"})", "Authorization: Bearer sk-from-file"},
      // Used unchanged, blanks and all.
      {" sk-spaced ", std::nullopt, "Authorization: Bearer  sk-spaced "},
      {std::nullopt, R"({"api_key":""})", "Authorization: Bearer "},
      {std::nullopt, padded(R"({"api_key":"sk-at-limit"})", KEY_FILE_MAX_BYTES),
       "Authorization: Bearer sk-at-limit"},
  };
  for (const auto& c : cases) {
    c.variable ? env_.set("MOONSHOT_API_KEY", *c.variable) : env_.unset("MOONSHOT_API_KEY");
    // The file is removed first so that one case's file never carries into the next.
    fs::remove(key_file_);
    if (c.file) key_file(*c.file);
    const Json got = run();
    EXPECT_EQ(got["available_balance"], 1) << got.dump();
    EXPECT_EQ(authorization(china_), c.header);
  }
}

// Every source that yields no key must give the same no-key error. This includes a control
// character in either source and a file one byte over the limit.
TEST_F(MoonshotProbe, NoUsableKeySendsNothing) {
  const Json no_key{{"error", "no key configured"}, {"hint", NO_KEY_HINT}};
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {std::nullopt, "not json"},
      {std::nullopt, R"({"key":"sk"})"},
      {std::nullopt, R"({"api_key":42})"},
      {std::nullopt, R"(["sk"])"},
      // A control character would split or end the request header.
      {"sk-line\nX-Injected: 1", R"({"api_key":"sk-from-file"})"},
      {std::nullopt, R"({"api_key":"sk-line\r\nX-Injected: 1"})"},
      {std::nullopt, R"({"api_key":"sk\u0000nul"})"},
      {std::nullopt, R"({"api_key":"sk\u0085next-line"})"},
      {"sk-tab\there", std::nullopt},
      // A file past its size limit is unreadable, whatever it holds.
      {std::nullopt, padded(R"({"api_key":"sk-large"})", KEY_FILE_MAX_BYTES + 1)},
  };
  for (const auto& c : cases) {
    c.variable ? env_.set("MOONSHOT_API_KEY", *c.variable) : env_.unset("MOONSHOT_API_KEY");
    fs::remove(key_file_);
    if (c.file) key_file(*c.file);
    EXPECT_EQ(run(), no_key) << c.variable.value_or("(unset)") << " / " << c.file.value_or("(no file)");
  }
  // Summed over all cases: no request reached either server.
  EXPECT_EQ(china_.hits(BALANCE_URL_PATH) + international_.hits(BALANCE_URL_PATH), 0);
  EXPECT_EQ(NO_KEY_HINT.find("MOONSHOT_API_KEY") != std::string_view::npos &&
                NO_KEY_HINT.find("api_key") != std::string_view::npos,
            true);
}

TEST_F(MoonshotProbe, AnswersOfTheEndpoints) {
  const std::string key = "sk-secret-4f1c2a9b77";
  env_.set("MOONSHOT_API_KEY", key);
  const std::string china = china_.url(BALANCE_URL_PATH),
                    international = international_.url(BALANCE_URL_PATH);
  const std::string hint(ALL_FAILED_HINT);
  struct Case {
    const char* name;
    Reply china, international;
    Json want;
    int international_hits;
  };
  // Each case gives both servers' replies, the exact result expected, and how often the
  // international server was asked: 0 when China answers 2xx, else 1.
  const Case cases[] = {
      {"the first endpoint answers",
       {200,
        R"({"data":{"available_balance":12.5,"cash_balance":10,"voucher_balance":2.5}})",
        std::nullopt,
        {}},
       {200, R"({"data":{"available_balance":0}})", std::nullopt, {}},
       {{"available_balance", 12.5}, {"cash_balance", 10}, {"voucher_balance", 2.5}, {"endpoint", china}},
       0},
      {"balances at the top level",
       {200, R"({"available_balance":"3.00","voucher_balance":null})", std::nullopt, {}},
       {},
       {{"available_balance", "3.00"},
        {"cash_balance", nullptr},
        {"voucher_balance", nullptr},
        {"endpoint", china}},
       0},
      {"data null, or a body that is not JSON: still a success",
       {204, "", std::nullopt, {}},
       {},
       {{"available_balance", nullptr},
        {"cash_balance", nullptr},
        {"voucher_balance", nullptr},
        {"endpoint", china}},
       0},
      {"the first fails, the second answers",
       {500, "oops", std::nullopt, {}},
       {200, R"({"data":null})", std::nullopt, {}},
       {{"available_balance", nullptr},
        {"cash_balance", nullptr},
        {"voucher_balance", nullptr},
        {"endpoint", international}},
       1},
      {"both refuse: the last failure's text",
       {401, R"({"error":"china"})", std::nullopt, {}},
       {401, R"({ "error" : { "type": "invalid_authentication_error" } })", std::nullopt, {}},
       {{"error", R"(401 Unauthorized {"error":{"type":"invalid_authentication_error"}})"}, {"hint", hint}},
       1},
      {"a status without a reason phrase and a body that is not JSON",
       {403, "", std::nullopt, {}},
       {599, "<html>", std::nullopt, {}},
       {{"error", "599 <unknown status code> null"}, {"hint", hint}},
       1},
      {"a server that echoes the key",
       {401, "{}", std::nullopt, {}},
       {401, R"({"error":"bad key )" + key + R"("})", std::nullopt, {}},
       {{"error", R"(401 Unauthorized {"error":"bad key [hidden]"})"}, {"hint", hint}},
       1},
      {"an answer that echoes the key anywhere in it",
       {200,
        R"({"data":{"available_balance":")" + key + R"(","cash_balance":{")" + key + R"(":["x )" + key +
            R"( y"]},"voucher_balance":1}})",
        std::nullopt,
        {}},
       {},
       Json::parse(R"({"available_balance":"[hidden]","cash_balance":{"[hidden]":["x [hidden] y"]},)"
                   R"("voucher_balance":1,"endpoint":")" +
                   china + "\"}"),
       0},
      // Followed, a redirect would take the key to a third address and report another
      // address's answer as the endpoint's.
      {"a redirect, within the host or to another, is the endpoint's failure",
       {302, "", std::nullopt, {"Location: " + china_.url("/third")}},
       {307, R"({"to": 1})", std::nullopt, {"Location: " + china_.url("/third")}},
       {{"error", R"(307 Temporary Redirect {"to":1})"}, {"hint", hint}},
       1},
      {"neither answers in time", stalled(), stalled(), {{"error", "timeout"}, {"hint", hint}}, 1},
  };
  // The route that a followed redirect would reach; the hit check after the loop shows it is never
  // reached.
  china_.set("/third", {200, R"({"data":{"available_balance":99}})", std::nullopt, {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    china_.set(BALANCE_URL_PATH, c.china);
    international_.set(BALANCE_URL_PATH, c.international);
    // Hit counts build up across cases, so only the difference is compared.
    const int before = international_.hits(BALANCE_URL_PATH);
    // A 500 ms limit keeps each stalled reply short.
    const Json got = run(500ms);
    EXPECT_EQ(got.dump(), c.want.dump());
    // Whatever the case, the key is absent from the whole dumped result.
    EXPECT_EQ(got.dump().find(key), std::string::npos);
    EXPECT_EQ(international_.hits(BALANCE_URL_PATH) - before, c.international_hits);
    // China is asked first in every case and always receives the key in its header.
    EXPECT_EQ(authorization(china_), "Authorization: Bearer " + key);
  }
  EXPECT_EQ(china_.hits("/third"), 0);
}

// A silent China falls through to the international answer. A closed port gives the client's own
// error text. An empty ca_file leaves the local certificate untrusted, so the probe fails.
TEST_F(MoonshotProbe, UnreachableOrSilentEndpoints) {
  const std::string key = "sk-secret-unreachable-1";
  env_.set("MOONSHOT_API_KEY", key);
  international_.set(BALANCE_URL_PATH, {200, R"({"data":{"cash_balance":5}})", std::nullopt, {}});
  china_.set(BALANCE_URL_PATH, stalled());
  Json got = run(500ms);
  EXPECT_EQ(got["cash_balance"], 5) << got.dump();
  EXPECT_EQ(got["endpoint"], international_.url(BALANCE_URL_PATH));

  // Nothing listens: the client's own text for the second endpoint.
  Endpoints closed{"https://127.0.0.1:9", "https://127.0.0.1:9", ""};
  // Both bases point at the same closed port, so the error comes from the second attempt and still
  // names 127.0.0.1.
  got = probe_with(key_file_, closed, 2s);
  ASSERT_TRUE(got["error"].is_string()) << got.dump();
  EXPECT_NE(got["error"].get<std::string>().find("127.0.0.1"), std::string::npos) << got.dump();
  EXPECT_EQ(got["hint"], ALL_FAILED_HINT);
  EXPECT_EQ(got.dump().find(key), std::string::npos);

  // Verification stays on: the system's trust anchors do not know the test's certificate.
  Endpoints untrusted = endpoints();
  // An empty ca_file selects the system's trust anchors, which do not hold the local servers'
  // certificate.
  untrusted.ca_file.clear();
  international_.set(BALANCE_URL_PATH, {200, "{}", std::nullopt, {}});
  got = probe_with(key_file_, untrusted, 2s);
  EXPECT_TRUE(got.contains("error")) << got.dump();
}

}  // namespace
}  // namespace quarnel_core::sources::kimi
