/*
 * Tests Services through a fake host and a recording resolver: parsing and answering of dialog
 * arguments, the updater's check-then-install sequence against a local HTTPS server, and relaunch
 * answering only on failure while unknown or disabled names are refused. The fake runs blocking
 * work inline and answers dialogs at once, so each call's outcome can be read as soon as handle
 * returns.
 */
#include "desk/shell/lib/services.hpp"

#include <gtest/gtest.h>

#include "desk/shell/lib/testing/minisign_signer.hpp"
#include "platform/testing/https_server.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_desk::window_shell::services {
namespace {

using quarnel_base::Json;
using quarnel_platform::testing::HttpsServer;
using shell::Resolver;
using shell::Service;

// Keeps the last resolve or reject; both stay empty when handle settles neither, which the
// relaunch test checks.
struct Answer : Resolver {
  std::optional<Json> value;
  std::optional<std::string> error;
  void resolve(const Json& v) override { value = v; }
  void reject(const std::string& e) override { error = e; }
};

// A host whose blocking work runs at once and whose dialog answers what the test says.
struct FakeHost {
  std::optional<dialog::Message> shown;
  std::optional<std::string> clicked;
  std::string relaunch_error;
  int relaunches = 0;
  Host host() {
    return {[this](const dialog::Message& m, std::function<void(std::optional<std::string>)> done) {
              shown = m;
              // Answers synchronously with the preset value; nullopt stands for a dialog closed
              // without pressing a button.
              done(clicked);
            },
            [](std::function<void()> work) { work(); },
            [this]() -> quarnel_base::Result<quarnel_base::Done> {
              ++relaunches;
              // An empty relaunch_error means success; any text is returned as the failure reason.
              if (!relaunch_error.empty()) return quarnel_base::Err{relaunch_error};
              return quarnel_base::Done{};
            }};
  }
};

const std::vector<Service> ALL = {Service::Updater, Service::Process, Service::Dialog};

std::shared_ptr<Answer> call(Services& s, const std::string& name, const Json& args = Json::object()) {
  auto a = std::make_shared<Answer>();
  s.handle(name, args, a);
  return a;
}

TEST(Services, DialogArgumentsAndItsAnswer) {
  FakeHost fake;
  Services s(ALL, {}, fake.host());
  fake.clicked = "Not now";
  auto a = call(s, "plugin:dialog|message",
                {{"title", "Update available"},
                 {"message", "text"},
                 {"kind", "warning"},
                 {"buttons", {"Install and restart", "Not now"}}});
  EXPECT_EQ(a->value, Json("Not now"));
  ASSERT_TRUE(fake.shown);
  EXPECT_EQ(fake.shown->title, "Update available");
  EXPECT_EQ(fake.shown->text, "text");
  EXPECT_EQ(fake.shown->kind, dialog::Kind::Warning);
  EXPECT_EQ(fake.shown->buttons, (std::vector<std::string>{"Install and restart", "Not now"}));

  // Closed another way: null. No buttons and no kind: the dialog's one "OK" and info.
  fake.clicked.reset();
  a = call(s, "plugin:dialog|message",
           {{"title", "Update failed"}, {"message", "m"}, {"buttons", Json::array()}});
  EXPECT_EQ(a->value, Json(nullptr));
  EXPECT_TRUE(fake.shown->buttons.empty());
  // The kind was omitted, so the Message keeps its default, which is expected to be Info.
  EXPECT_EQ(fake.shown->kind, dialog::Kind::Info);

  struct Case {
    Json args;
    std::string error;
  };
  // Each case expects a substring of the rejection text; the first two pin full messages, the rest
  // only the offending key's name.
  const Case refused[] = {
      {{{"title", "t"}}, "command plugin:dialog|message missing required key message"},
      {{{"title", "t"}, {"message", 5}},
       "invalid args `message` for command `plugin:dialog|message`: invalid type: integer `5`, expected a "
       "string"},
      {{{"title", "t"}, {"message", "m"}, {"kind", "question"}}, "`kind`"},
      {{{"title", "t"}, {"message", "m"}, {"buttons", "OK"}}, "`buttons`"},
      {{{"title", "t"}, {"message", "m"}, {"buttons", {"OK", 1}}}, "`buttons`"},
  };
  for (const auto& c : refused) {
    fake.shown.reset();
    a = call(s, "plugin:dialog|message", c.args);
    ASSERT_TRUE(a->error) << c.args.dump();
    EXPECT_NE(a->error->find(c.error), std::string::npos) << *a->error;
    // Parsing fails before show_message is reached, so a refused call never shows a dialog.
    EXPECT_FALSE(fake.shown) << "no dialog for " << c.args.dump();
  }
}

TEST(Services, UpdaterOffersThenInstallsTheOfferOfTheLastCheck) {
  quarnel_base::testing::TempDir dir;
  HttpsServer server(dir.path());
  testing::TestKey key;
  updater::Settings settings;
  settings.endpoint = server.url("/updates/latest.json");
  settings.pubkey = key.configured();
  settings.current_version = "0.1.1";
  settings.program = (dir / "program").string();
  settings.ca_file = server.ca_file();
  FakeHost fake;
  Services s(ALL, settings, fake.host());

  // Refused without any network request, because no check has stored an offer yet.
  auto a = call(s, "plugin:updater|download_and_install");
  EXPECT_EQ(a->error, "no update was offered by a previous check");

  Json manifest = {{"version", "0.2.0"},
                   {"pub_date", "2025-01-02T03:04:05Z"},
                   {"url", server.url("/gone")},
                   {"signature", "c2ln"}};
  server.set("/updates/latest.json", {200, manifest.dump(), std::nullopt, {}});
  a = call(s, "plugin:updater|check");
  ASSERT_TRUE(a->value) << a->error.value_or("");
  // The manifest has no platforms key, so url and signature come from its top level; with no notes
  // the body is null, and pub_date is shown as date.
  EXPECT_EQ(a->value->dump(),
            R"({"version":"0.2.0","currentVersion":"0.1.1","body":null,"date":"2025-01-02T03:04:05Z"})");
  // The install fetches the download that check offered.
  a = call(s, "plugin:updater|download_and_install");
  EXPECT_EQ(a->error, "the download server answered HTTP 404");
  // A single hit shows that the install used the URL stored by the previous check.
  EXPECT_EQ(server.hits("/gone"), 1);

  // A later check that offers nothing leaves nothing to install.
  server.set("/updates/latest.json", {204, "", std::nullopt, {}});
  // A 204 is a successful check with no update, and it clears the stored offer.
  a = call(s, "plugin:updater|check");
  EXPECT_EQ(a->value, Json(nullptr));
  a = call(s, "plugin:updater|download_and_install");
  EXPECT_EQ(a->error, "no update was offered by a previous check");

  server.set("/updates/latest.json", {503, "", std::nullopt, {}});
  a = call(s, "plugin:updater|check");
  EXPECT_EQ(a->error, "the update server answered HTTP 503");
}

TEST(Services, RelaunchAnswersOnlyItsFailureAndUnknownNamesAreNotFound) {
  FakeHost fake;
  auto services = std::make_unique<Services>(ALL, updater::Settings{}, fake.host());
  fake.relaunch_error = "cannot relaunch: No such file or directory";
  auto a = call(*services, "plugin:process|relaunch");
  EXPECT_EQ(a->error, fake.relaunch_error);
  fake.relaunch_error.clear();
  a = call(*services, "plugin:process|relaunch");
  EXPECT_FALSE(a->value || a->error);
  EXPECT_EQ(fake.relaunches, 2);

  // Relaunch and the updater are disabled here, so their names get "not found" just like
  // misspelled names, including one with a trailing space.
  Services only_dialog({Service::Dialog}, {}, fake.host());
  for (const char* name : {"plugin:updater|check", "plugin:process|relaunch", "plugin:updater|nope",
                           "plugin:", "plugin:dialog|message "}) {
    a = call(only_dialog, name);
    EXPECT_EQ(a->error, "Command " + std::string(name) + " not found") << name;
  }
  // The count is unchanged, so the disabled relaunch never called the host.
  EXPECT_EQ(fake.relaunches, 2);
}

}  // namespace
}  // namespace quarnel_desk::window_shell::services
