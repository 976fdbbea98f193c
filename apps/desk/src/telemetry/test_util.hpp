#pragma once
// A telemetry store in a temporary workspace state root, and raw access to its file for what
// only another writer would do (old rows, damaged rows, a held lock).
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "desk/src/testing/scoped_env.hpp"

namespace quarnel_desk::telemetry::testing {

struct RawRow {
  std::int64_t ts;
  std::string event;
  std::string props;
  std::int64_t schema_version;
  bool operator==(const RawRow&) const = default;
};

// A second connection to the store's file, as another process would hold it.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error("test could not open " + file.string());
    }
    exec(
        "CREATE TABLE IF NOT EXISTS events (ts INTEGER NOT NULL, event TEXT NOT NULL, props TEXT NOT NULL, "
        "schema_version INTEGER NOT NULL)");
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : "?";
      sqlite3_free(msg);
      throw std::runtime_error("test SQL failed: " + text + ": " + sql);
    }
  }
  std::vector<RawRow> rows() {
    std::vector<RawRow> out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT ts, event, props, schema_version FROM events ORDER BY rowid", -1, &s,
                       nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      out.push_back({sqlite3_column_int64(s, 0), reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                     reinterpret_cast<const char*>(sqlite3_column_text(s, 2)), sqlite3_column_int64(s, 3)});
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// QUARNEL_STATE_ROOT_OVERRIDE names a fresh temporary folder for the test's lifetime.
class TempStateRoot {
 public:
  TempStateRoot() {
    env_.set("QUARNEL_STATE_ROOT_OVERRIDE", dir_.path().string());
    env_.set("QUARNEL_TEST_ALLOW_TMPDIR", "1");
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path db_file() const { return dir_ / "shell-telemetry.db"; }
  quarnel_desk::testing::ScopedEnv& env() { return env_; }

 private:
  quarnel_desk::testing::TempDir dir_{"quarnel-telemetry"};
  quarnel_desk::testing::ScopedEnv env_;
};

}  // namespace quarnel_desk::telemetry::testing
