/*
 * Keeps a local SQLite record of a fixed set of interface events and reads it back as counts, a
 * text summary or JSON lines. Every public operation opens its own connection through open(),
 * which also creates the file and schema, and the unique_ptr deleters close it on every return.
 * record_event checks the name and properties, stores only the allowed scalar properties as JSON
 * text, inserts the row and then prunes old rows. aggregate and report count rows per name, and
 * export_jsonl reads each row back strictly, skipping those it cannot read. Values reach SQL only
 * through prepare, which binds them by position.
 */
#include "desk/src/telemetry/store.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "quarnel-base/text.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-workspace-state/workspace_state.hpp"

namespace quarnel_desk::telemetry {

using quarnel_base::Err;

namespace {

// Counted in characters, not bytes, so a string of two-byte characters keeps 120 of them whole.
constexpr std::size_t MAX_STRING_CHARS = 120;
// Another writer holding the file is waited for this long before an operation fails.
constexpr int BUSY_TIMEOUT_MS = 5000;
// What the filter stores is flat; anything much deeper was not written by it, and a
// recursive dump of it must not run out of stack.
constexpr std::size_t STORED_PROPS_DEPTH = 64;

// Runs on every open, and IF NOT EXISTS makes a second run a no-op. The index on ts serves the
// prune, the time-ordered export and the since-filtered count.
constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS events (ts INTEGER NOT NULL, event TEXT NOT NULL, props TEXT NOT NULL, "
    "schema_version INTEGER NOT NULL);CREATE INDEX IF NOT EXISTS idx_events_ts ON events(ts);";
// record_event binds the four placeholders in order: time, event name, filtered props text, schema
// version.
constexpr const char* INSERT = "INSERT INTO events(ts, event, props, schema_version) VALUES(?, ?, ?, ?)";
// Strictly older: with a cutoff of now - TELEMETRY_RETENTION, a row at exactly the cutoff stays.
constexpr const char* PRUNE = "DELETE FROM events WHERE ts < ?";
constexpr const char* EXPORT = "SELECT ts, event, props, schema_version FROM events ORDER BY ts";
// One row per distinct event name. The groups come in no fixed order, so neither aggregate's
// object nor the report's lines have one.
constexpr const char* COUNT = "SELECT event, COUNT(*) FROM events GROUP BY event";
constexpr const char* COUNT_SINCE = "SELECT event, COUNT(*) FROM events WHERE ts >= ? GROUP BY event";

constexpr std::int64_t TELEMETRY_SCHEMA_VERSION = 1;
constexpr std::string_view DB_FILE_NAME = "shell-telemetry.db";
constexpr std::string_view ADVISORY_NOTE = "advisory — not acceptance";

struct TelemetryEvent {
  std::string_view name;
  std::vector<std::string_view> allowed_keys;
};
// The accepted event names, each with the property keys it may carry.
const std::vector<TelemetryEvent> TELEMETRY_EVENTS = {
    {"panel_open", {"panel"}},
    {"cli_fallback", {"command", "exit_code"}},
    {"action_count", {"kind"}},
    {"anomaly_view", {"type"}},
    {"banner_shown", {"band", "seen_ms"}},
    {"push_latency", {"ms"}},
    {"session_duration", {"ms"}},
    {"overclaim_block", {"required", "actual"}},
    {"overclaim_override", {"required", "actual"}},
};

// Exact, case-sensitive lookup; nullptr for a name that is not accepted.
const TelemetryEvent* find_event(std::string_view name) {
  for (const auto& e : TELEMETRY_EVENTS) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// The properties the store keeps of `props` (an object): allowed keys only, in their given
// order; null, booleans and numbers as they are, strings cut to 120 characters, arrays and
// objects dropped.
Json filter_props(const TelemetryEvent& event, const Json& props) {
  Json out = Json::object();
  if (!props.is_object()) return out;
  for (auto it = props.begin(); it != props.end(); ++it) {
    bool allowed = false;
    // Exact comparison, so "MS" is not "ms" and is dropped.
    for (auto k : event.allowed_keys) allowed = allowed || k == it.key();
    if (!allowed) continue;
    const Json& v = it.value();
    // Numbers are kept unchanged, including floats, negatives and values past the int64 range such
    // as 18446744073709551615.
    if (v.is_null() || v.is_boolean() || v.is_number()) {
      out[it.key()] = v;
    } else if (v.is_string()) {
      // The cut text is copied into a new string and becomes the stored value. Arrays and objects
      // reach neither branch, so their keys are left out.
      out[it.key()] =
          std::string(quarnel_base::take_chars(v.get_ref<const std::string&>(), MAX_STRING_CHARS));
    }
  }
  return out;
}

// shell-telemetry.db in the workspace state root; the error is the state root's own text.
Result<std::filesystem::path> db_path() {
  // When the root cannot be resolved, only its message is passed on, so every operation that needs
  // the path fails with the same text.
  auto p = quarnel_workspace_state::workspace_state_path(std::string(DB_FILE_NAME));
  if (!p) return Err{p.error().message()};
  return std::move(*p);
}

// These deleters let each connection and statement release itself on every return path, so an
// early Err return leaves neither open.
struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Copied into a std::string at once, because SQLite reuses its message buffer on the connection's
// next call.
std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

// The one connection of one operation: opened read-write (the file created when missing),
// waiting on a locked database, with the schema in place.
Result<Db> open() {
  auto path = db_path();
  if (!path) return Err{path.error()};
  sqlite3* raw = nullptr;
  // SQLite may hand back a handle even when opening fails. It is wrapped before the result code is
  // checked, so it is closed on either path.
  const int rc = sqlite3_open_v2(path->c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    // A null handle means SQLite could not allocate one. Only then does the message come from the
    // result code instead of the connection.
    return Err{"open telemetry db: " + (db ? db_error(db.get()) : std::string(sqlite3_errstr(rc)))};
  }
  // Without this, a lock held by another connection fails a statement at once with "database is
  // locked". With it, the statement keeps retrying for up to five seconds.
  sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);
  // A file that is not a database opens without complaint and first fails here, so that case
  // reports "create telemetry schema: ".
  if (sqlite3_exec(db.get(), SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Err{"create telemetry schema: " + db_error(db.get())};
  }
  return db;
}

using Param = std::variant<std::int64_t, std::string_view>;

// Values reach SQL only as bound parameters, never inside the statement's text.
Result<Statement> prepare(sqlite3* db, const char* sql, const std::vector<Param>& params,
                          const std::string& prepare_prefix, const std::string& bind_prefix) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return Err{prepare_prefix + db_error(db)};
  }
  Statement stmt(raw);
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] binds the first placeholder.
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(raw, index, *n);
    } else {
      const auto text = std::get<std::string_view>(params[i]);
      // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the views may point at strings
      // that end before the statement is stepped. The explicit size means no terminator is needed.
      rc = sqlite3_bind_text64(raw, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return Err{bind_prefix + db_error(db)};
  }
  return stmt;
}

// Runs a statement that returns no rows: one step must end in SQLITE_DONE. Prepare, bind and step
// failures all carry the same prefix.
Result<Done> execute(sqlite3* db, const char* sql, const std::vector<Param>& params,
                     const std::string& prefix) {
  auto stmt = prepare(db, sql, params, prefix, prefix);
  if (!stmt) return Err{stmt.error()};
  if (sqlite3_step(stmt->get()) != SQLITE_DONE) return Err{prefix + db_error(db)};
  return Done{};
}

// Steps a query, handing each row to `read_row` (a Result<Done>: its error ends the query);
// `what` names the query in the error texts.
template <class ReadRow>
Result<Done> query(sqlite3* db, const char* sql, const std::vector<Param>& params, const std::string& what,
                   ReadRow read_row) {
  // A failing prepare reads "prepare <what>: ", and a failing bind or step reads "query <what>: ".
  auto stmt = prepare(db, sql, params, "prepare " + what + ": ", "query " + what + ": ");
  if (!stmt) return Err{stmt.error()};
  for (;;) {
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) return Done{};
    if (rc != SQLITE_ROW) return Err{"query " + what + ": " + db_error(db)};
    if (auto row = read_row(stmt->get()); !row) return Err{std::move(row.error())};
  }
}

std::string column_name(sqlite3_stmt* s, int i) {
  const char* name = sqlite3_column_name(s, i);
  return name ? name : std::to_string(i);
}

// A column read strictly as its declared kind: the database file can be written by others.
Result<std::int64_t> int_column(sqlite3_stmt* s, int i) {
  // No conversion is done: a REAL such as 1.5 or a TEXT such as 'soon' in an integer column fails
  // instead of being coerced.
  if (sqlite3_column_type(s, i) != SQLITE_INTEGER)
    return Err{"column " + column_name(s, i) + " is not an integer"};
  return static_cast<std::int64_t>(sqlite3_column_int64(s, i));
}

Result<std::string> text_column(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) != SQLITE_TEXT) return Err{"column " + column_name(s, i) + " is not text"};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  // The length comes from sqlite3_column_bytes, so the text is not cut at an embedded NUL. The
  // null guard covers a null pointer with zero bytes.
  std::string text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  // A TEXT value can still hold invalid bytes, such as a blob cast to TEXT, so the encoding is
  // checked too.
  if (!quarnel_base::is_valid_utf8(text)) return Err{"column " + column_name(s, i) + " is not valid UTF-8"};
  return text;
}

Result<Json> parse_stored_props(const std::string& text) {
  if (auto v = quarnel_base::parse_json(text, STORED_PROPS_DEPTH)) return std::move(*v);
  // The text is parsed again without the depth limit only to learn why it failed. If that parse
  // throws, the text was not JSON and the parser's message is returned.
  try {
    [[maybe_unused]] const Json parsed = Json::parse(text);
  } catch (const Json::exception& e) {
    return Err{std::string(e.what())};
  }
  // The unlimited parse succeeded, so depth is the only failure left: 100 nested brackets end
  // here.
  return Err{"nested deeper than " + std::to_string(STORED_PROPS_DEPTH) + " levels"};
}

std::int64_t read_clock(const Clock& now) { return now ? now() : quarnel_base::now_unix_secs(); }

}  // namespace

Result<Done> record_event(std::string_view event, const Json& props, const Clock& now) {
  // Read before any check, so the row's time is when the call began.
  const std::int64_t ts = read_clock(now);
  const TelemetryEvent* spec = find_event(event);
  if (!spec) return Err{"unknown telemetry event: " + std::string(event)};
  if (!props.is_object()) return Err{std::string("telemetry props must be a JSON object")};
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8, a case only props built inside the program
    // can reach.
    text = filter_props(*spec, props).dump();
  } catch (const Json::exception& e) {
    return Err{"serialize telemetry props: " + std::string(e.what())};
  }
  // The file is opened only after every check has passed, so a refused event never creates it.
  auto db = open();
  if (!db) return Err{db.error()};
  auto inserted =
      execute(db->get(), INSERT, {ts, spec->name, std::string_view(text), TELEMETRY_SCHEMA_VERSION},
              "insert telemetry event: ");
  // The insert and the prune are separate statements. If the prune fails, its error is returned
  // even though the new row is already stored.
  if (!inserted) return inserted;
  // The clock is read again: the insert may have waited on a lock for seconds.
  return execute(db->get(), PRUNE, {read_clock(now) - TELEMETRY_RETENTION}, "prune telemetry events: ");
}

Result<Json> aggregate(std::optional<std::int64_t> since_ts) {
  auto db = open();
  if (!db) return Err{db.error()};
  std::vector<Param> params;
  // COUNT_SINCE has one placeholder and COUNT none, so the parameter list matches the chosen
  // query.
  if (since_ts) params.emplace_back(*since_ts);
  Json by_event = Json::object();
  std::int64_t total = 0;
  auto read = query(db->get(), since_ts ? COUNT_SINCE : COUNT, params, "aggregate",
                    [&](sqlite3_stmt* s) -> Result<Done> {
                      auto name = text_column(s, 0);
                      if (!name) return Err{"read aggregate row: " + name.error()};
                      auto count = int_column(s, 1);
                      if (!count) return Err{"read aggregate row: " + count.error()};
                      total += *count;
                      // A row whose event column is not readable text fails the whole count,
                      // because leaving it out would misstate a group.
                      by_event[*name] = *count;
                      return Done{};
                    });
  if (!read) return Err{read.error()};
  Json out = Json::object();
  out["advisory"] = true;
  out["note"] = ADVISORY_NOTE;
  out["schema_version"] = TELEMETRY_SCHEMA_VERSION;
  // null when no start was given, so a reader can tell the whole record from a window.
  out["window_since_ts"] = since_ts ? Json(*since_ts) : Json(nullptr);
  out["total"] = total;
  out["by_event"] = std::move(by_event);
  return out;
}

Result<std::string> report() {
  // aggregate opens the store first, so a missing file is created and the report shows zero
  // events.
  auto agg = aggregate(std::nullopt);
  if (!agg) return Err{agg.error()};
  auto path = db_path();
  if (!path) return Err{path.error()};
  std::string out;
  out += std::string(ADVISORY_NOTE) + "\n";
  out += "Tessaline telemetry (UX tuning only — not acceptance evidence).\n";
  out += "db: " + quarnel_base::path_display(*path) + "\n";
  out += "schema_version: " + std::to_string(TELEMETRY_SCHEMA_VERSION) + "\n";
  out += "total events: " + std::to_string((*agg)["total"].get<std::int64_t>()) + "\n";
  const Json& by_event = (*agg)["by_event"];
  // An empty by_event object gets its own line instead of an empty "by event:" heading.
  if (by_event.empty()) {
    out += "(no events recorded)\n";
  } else {
    out += "by event:\n";
    for (auto it = by_event.begin(); it != by_event.end(); ++it) {
      out += "  " + it.key() + ": " + std::to_string(it.value().get<std::int64_t>()) + "\n";
    }
  }
  return out;
}

Result<std::string> export_jsonl(const SkipFn& skipped) {
  auto db = open();
  if (!db) return Err{db.error()};
  std::string out;
  bool first = true;
  // Counts every row stepped, whether read or skipped, from 1. A skipped row's number is therefore
  // its place in time order.
  std::uint64_t position = 0;
  // One row as its line; the error says why it cannot be.
  auto line_of = [](sqlite3_stmt* s) -> Result<std::string> {
    auto ts = int_column(s, 0);
    if (!ts) return Err{"read export row: " + ts.error()};
    auto event = text_column(s, 1);
    if (!event) return Err{"read export row: " + event.error()};
    auto props_text = text_column(s, 2);
    if (!props_text) return Err{"read export row: " + props_text.error()};
    auto version = int_column(s, 3);
    if (!version) return Err{"read export row: " + version.error()};
    auto props = parse_stored_props(*props_text);
    if (!props) return Err{"parse stored props: " + props.error()};
    Json line = Json::object();
    line["ts"] = *ts;
    line["event"] = std::move(*event);
    line["props"] = std::move(*props);
    line["schema_version"] = *version;
    try {
      return line.dump();
    } catch (const Json::exception& e) {
      return Err{"serialize export row: " + std::string(e.what())};
    }
  };
  // Only a failing prepare or step ends the export. A row that cannot be read is reported to
  // skipped and passed over.
  auto read = query(db->get(), EXPORT, {}, "export", [&](sqlite3_stmt* s) -> Result<Done> {
    ++position;
    auto text = line_of(s);
    if (!text) {
      if (skipped) skipped("row " + std::to_string(position) + ": " + text.error());
      return Done{};
    }
    // A line feed goes before every line but the first, so none follows the last and an empty
    // store gives "".
    if (!first) out.push_back('\n');
    out += *text;
    first = false;
    return Done{};
  });
  if (!read) return Err{read.error()};
  return out;
}

}  // namespace quarnel_desk::telemetry
