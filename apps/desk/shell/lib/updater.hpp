#pragma once
// The updater: asks the update server whether a newer version is published, downloads it,
// checks its minisign signature against the configured key and only then replaces the
// program file. Free of GTK: the window shell runs it on its blocking pool.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quarnel-base/result.hpp"

namespace quarnel_desk::window_shell::updater {

// The key a build carries until its publisher configures a real one: it refuses every update.
inline constexpr std::string_view PLACEHOLDER_KEY = "UNSET-QUARNEL_UPDATER_PUBKEY";

// This build's target in a manifest's platforms: the operating system and the processor.
std::string current_target();

struct Settings {
  std::string endpoint;  // the manifest's HTTPS address
  std::string pubkey;    // the configured minisign public key
  std::string current_version;
  std::string target = current_target();
  // The bundle kind a platforms entry may name after the target ("linux-x86_64-appimage"): the
  // single-file kind, the one an update can install by replacing the program file.
  std::string bundle = "appimage";
  std::string program;  // the file an update replaces
  std::string ca_file;  // trust anchors used instead of the system's (tests)
  std::size_t max_manifest = 1u << 20;
  std::size_t max_download = 256u << 20;
  std::chrono::milliseconds check_time_limit{30'000};
  std::chrono::milliseconds download_time_limit{20 * 60'000};
};

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string url;
  std::string signature;
};

// Semantic-version order: negative, zero or positive as a is older than, the same as or newer
// than b (build metadata does not count); nullopt when either is not a semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The update the server offers for this target when it is strictly newer than the running
// version; no update on HTTP 204 or an older or equal version. The error is a display text.
quarnel_base::Result<std::optional<Update>, std::string> check(const Settings& settings);

// Downloads update, verifies it and replaces the program file: done once the new program is in
// place, else the reason as a display text.
quarnel_base::Result<quarnel_base::Done> download_and_install(const Settings& settings, const Update& update);

// Replaces the file at path (through its links) whole: the content goes into a temporary file
// beside it, which keeps the old file's mode, is flushed to disk and renamed over it. On failure
// (the reason as a display text) the old file is untouched.
quarnel_base::Result<quarnel_base::Done> replace_file(const std::string& path, std::string_view content);

}  // namespace quarnel_desk::window_shell::updater
