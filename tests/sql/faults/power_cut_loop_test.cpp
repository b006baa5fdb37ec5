// The power-cut and I/O-fault loop. A scripted workload (INSERT, UPDATE of SERIAL keys, DELETE, CREATE and
// DROP of a table and of a database, flush passes, BACKUP, RESTORE) runs once to count its changing file
// operations, then once for every N with the Nth operation failing (EIO or ENOSPC, once or from then on),
// and with or without a power cut at the end (every file back to its last sync, torn tails kept or not,
// every unsynced folder entry undone). The folder is then opened as a start opens it and must show a state
// that the workload showed:
//  - without a power cut: the state after some step at or after the last statement answered with success
//    (an answered change is in the file; a refused one may be there or not, whole);
//  - after a power cut: the state after some step at or after the last log sync that succeeded.
// A state is every database's tables with their columns and their rows, sorted, so a lost, doubled or
// resurrected row shows. Keys must hold after the start (no key twice, a SERIAL number above every one
// shown).
//
// The loop runs in the normal test run over every N with a few fault kinds; VORNDB_TEST_FAULT_LOOP=full runs
// every kind (tests/README.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/system_catalog.hpp"
#include "sql/engine/engine.hpp"
#include "sql/parser/parser.hpp"
#include "support/fault_file_system.hpp"
#include "support/temp_dir.hpp"

namespace vorn::sql::faults {
namespace {

namespace fs = std::filesystem;
using test::FaultFileSystem;

using State = std::vector<std::string>;

// One engine on a folder, as a start opens it (no background threads: the workload syncs and flushes).
class Store {
 public:
  explicit Store(const fs::path& folder) {
    auto catalog = std::make_shared<GuardedCatalog>(SystemCatalog::open(folder, "admin").value());
    EngineOptions options;
    options.run_flusher = false;
    options.log_rewrite_bytes = 0;  // every pass that keeps something pending rewrites the log
    options.stop_retry_pause = std::chrono::milliseconds(0);
    engine_ = std::make_unique<Engine>(std::move(catalog), folder, std::move(options));
  }

  Engine& engine() { return *engine_; }

  std::string sql(std::string_view text, std::string_view db = "shop") {
    QueryResult result = run(text, db);
    return result.is_message() ? result.text() : "table";
  }

  QueryResult run(std::string_view text, std::string_view db) {
    Session session;
    session.user = "admin";
    if (!db.empty()) session.current_db = std::string(db);
    auto statement = Parser(text).parse_statement();
    if (!statement) return QueryResult::message("Syntax Err: " + statement.error());
    return engine_->execute(std::move(statement).value(), session);
  }

  // Syncs the logs of every loaded database; false when one fails.
  bool sync_all() {
    const auto lock = engine_->lock_map_shared();
    bool synced = true;
    for (const auto& [name, db] : engine_->databases(lock)) synced = engine_->sync_wal(*db).is_ok() && synced;
    return synced;
  }

  // What a new statement sees: the databases, each table's columns and its sorted rows.
  State state() {
    State lines;
    QueryResult databases = run("SHOW DATABASES", "");
    if (!databases.is_table()) return {"SHOW DATABASES: " + text_of(databases)};
    std::vector<std::string> names;
    for (const Row& row : databases.as_table().rows) names.push_back(row.values.at(0).to_string());
    std::sort(names.begin(), names.end());
    for (const std::string& db : names) {
      if (db == "system") continue;
      lines.push_back("database " + db);
      QueryResult use = run("USE " + db, "");
      if (!use.is_message() || use.text().find("Database changed") == std::string::npos) {
        lines.push_back("USE " + db + ": " + text_of(use));
        continue;
      }
      QueryResult tables = run("SHOW TABLES", db);
      if (!tables.is_table()) {
        lines.push_back("SHOW TABLES: " + text_of(tables));
        continue;
      }
      for (const Row& entry : tables.as_table().rows) {
        const std::string table = entry.values.at(0).to_string();
        std::string head = "table " + db + "." + table + ":";
        QueryResult columns = run("DESCRIBE " + table, db);
        if (columns.is_table()) {
          for (const Row& column : columns.as_table().rows) head += " " + column.values.at(0).to_string();
        }
        lines.push_back(head);
        QueryResult rows = run("SELECT * FROM " + table, db);
        if (!rows.is_table()) {
          lines.push_back("SELECT: " + text_of(rows));
          continue;
        }
        std::vector<std::string> row_lines;
        for (const Row& row : rows.as_table().rows) {
          std::string line = table;
          for (const Value& value : row.values) line += "|" + value.to_string();
          row_lines.push_back(std::move(line));
        }
        std::sort(row_lines.begin(), row_lines.end());
        lines.insert(lines.end(), row_lines.begin(), row_lines.end());
      }
    }
    return lines;
  }

  Status stop() { return engine_->stop(); }

 private:
  static std::string text_of(const QueryResult& result) {
    return result.is_message() ? result.text() : "table";
  }

  std::unique_ptr<Engine> engine_;
};

std::string joined(const State& state) {
  std::string text;
  for (const std::string& line : state) text += "  " + line + "\n";
  return text;
}

// One step of the workload: a statement with the answer that says it did its work, or a flush pass, or a
// sync of every log.
struct Step {
  std::string text;  // "flush", "sync" or a statement
  std::string success;
  std::string db = "shop";
};

const std::vector<Step>& workload() {
  static const std::vector<Step> steps = {
      {"INSERT INTO t (tag, v) VALUES (10, 0)", "Inserted 1 rows"},
      {"INSERT INTO t (tag, v) VALUES (11, 0), (12, 0)", "Inserted 2 rows"},
      {"UPDATE t SET v = 1 WHERE tag = 1", "Query OK. 1 rows updated."},   // a stored row
      {"UPDATE t SET v = 2 WHERE tag = 10", "Query OK. 1 rows updated."},  // a pending row
      {"DELETE FROM t WHERE tag = 2", "Query OK. 1 rows deleted."},
      {"sync", ""},
      {"flush", ""},
      {"UPDATE t SET id = 100 WHERE tag = 11", "Query OK. 1 rows updated."},  // a SERIAL key
      {"DELETE FROM t WHERE tag = 12", "Query OK. 1 rows deleted."},
      {"INSERT INTO t (tag, v) VALUES (13, 0)", "Inserted 1 rows"},
      {"sync", ""},
      {"CREATE TABLE u (k INT PRIMARY KEY, w INT)", "Query OK. Table 'u' created."},
      {"INSERT INTO u VALUES (1, 1), (2, 2)", "Inserted 2 rows"},
      {"flush", ""},
      {"BACKUP 'shop_bk'", "Backup Successful.\nLocation: shop_bk"},
      {"DELETE FROM u WHERE k = 1", "Query OK. 1 rows deleted."},
      {"INSERT INTO t (tag, v) VALUES (14, 0)", "Inserted 1 rows"},
      {"DROP TABLE u", "Query OK. Table 'u' dropped."},
      {"CREATE DATABASE other", "Query OK. Database 'other' created."},
      {"CREATE TABLE o (k INT, w INT)", "Query OK. Table 'o' created.", "other"},
      {"INSERT INTO o VALUES (1, 1)", "Inserted 1 rows", "other"},
      {"sync", ""},
      {"DROP DATABASE other", "Query OK. Database 'other' dropped."},
      {"RESTORE 'shop_bk'", "Restore complete. Database 'shop' reverted to snapshot 'shop_bk'."},
      {"INSERT INTO t (tag, v) VALUES (15, 0)", "Inserted 1 rows"},
      {"flush", ""},
      {"sync", ""},
  };
  return steps;
}

// The data folder the workload starts from: "shop" with t (stored rows 1 to 3), built once.
const fs::path& template_folder() {
  static const std::unique_ptr<test::TempDir> folder = [] {
    auto dir = std::make_unique<test::TempDir>();
    Store store(dir->path());
    auto must = [&](std::string_view text, std::string_view db = "shop") {
      std::string answer = store.sql(text, db);
      if (answer.find("OK") == std::string::npos && answer.find("Inserted") == std::string::npos)
        throw std::runtime_error(std::string(text) + " answered " + answer);
    };
    must("CREATE DATABASE shop", "");
    must("CREATE TABLE t (id SERIAL PRIMARY KEY, tag INT, v INT)");
    must("INSERT INTO t (tag, v) VALUES (1, 0), (2, 0), (3, 0)");
    store.engine().for_test_flush_pass();
    if (!store.stop()) throw std::runtime_error("template: stop failed");
    return dir;
  }();
  return folder->path();
}

struct Kind {
  int error;
  bool sticky;
  bool torn_write;
  enum class Cut { kNone, kClean, kTorn } cut;
};

std::string describe(const Kind& kind) {
  std::string text = kind.error == ENOSPC ? "ENOSPC" : "EIO";
  text += kind.sticky ? " from then on" : " once";
  if (kind.torn_write) text += ", torn write";
  if (kind.cut == Kind::Cut::kClean) text += ", power cut";
  if (kind.cut == Kind::Cut::kTorn) text += ", power cut with torn tails";
  return text;
}

// What one run of the workload showed.
struct WorkloadRun {
  std::vector<State> states;      // states[i]: after step i (states[0]: before the first)
  std::size_t last_answered = 0;  // the last step whose statement answered success (0: none)
  std::size_t last_synced = 0;    // the last step after which a log sync of every database succeeded
  std::uint64_t operations = 0;   // changing file operations of the workload
  std::string fault_at;           // the failed operation
  std::vector<std::string> answers;
};

// Runs the workload; `before_stop` runs while its engine still runs (a power cut there leaves the engine's
// stop nothing to write).
WorkloadRun run_workload(const fs::path& folder, FaultFileSystem& files, const FaultFileSystem::Fault& fault,
                         const std::function<void()>& before_stop = nullptr) {
  WorkloadRun run;
  Store store(folder);
  run.states.push_back(store.state());
  files.plan(fault);
  const std::vector<Step>& steps = workload();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const std::size_t at = i + 1;
    if (step.text == "flush") {
      store.engine().for_test_flush_pass();
      run.answers.push_back("flush");
    } else if (step.text == "sync") {
      const bool synced = store.sync_all();
      if (synced) run.last_synced = at;
      run.answers.push_back(synced ? "synced" : "sync failed");
    } else {
      const std::string answer = store.sql(step.text, step.db);
      run.answers.push_back(answer);
      if (answer == step.success) run.last_answered = at;
    }
    run.states.push_back(store.state());
  }
  run.operations = files.operations();
  if (fault.at != 0) run.fault_at = files.operation_name(fault.at);
  if (before_stop) before_stop();
  return run;
}

// What a failed trial says, and the operation that failed.
struct TrialFailure {
  std::string fault_at;
  std::string message;
};

// Runs the workload with `kind` at operation n on a fresh copy of the template; checks what a start shows.
std::optional<TrialFailure> trial(std::uint64_t n, const Kind& kind) {
  test::TempDir dir;
  fs::copy(template_folder(), dir.path(), fs::copy_options::recursive);
  FaultFileSystem files(dir.path());
  const bool cut = kind.cut != Kind::Cut::kNone;
  WorkloadRun run = run_workload(dir.path(), files, {n, kind.error, kind.sticky, kind.torn_write}, [&] {
    if (cut) files.cut_power(kind.cut == Kind::Cut::kTorn, static_cast<std::uint32_t>(n));
  });
  // The workload's engine is gone here (a clean stop, or a stop with the power off); the start follows.
  const std::size_t first_allowed = cut ? run.last_synced : run.last_answered;
  if (cut) files.restore_power();
  files.plan({});

  std::string context =
      "fault " + describe(kind) + " at operation " + std::to_string(n) + " (" + run.fault_at + ")\nanswers:";
  for (std::size_t i = 0; i < run.answers.size(); ++i) {
    context += "\n  " + workload()[i].text + " -> " + run.answers[i];
  }
  auto failed = [&](const std::string& what) { return TrialFailure{run.fault_at, context + "\n" + what}; };
  Store started(dir.path());
  const State shown = started.state();
  bool matched = false;
  for (std::size_t i = first_allowed; i < run.states.size() && !matched; ++i)
    matched = shown == run.states[i];
  if (!matched) {
    return failed("shown after the start:\n" + joined(shown) + "expected the state after a step from " +
                  std::to_string(first_allowed) + " on, e.g. the last:\n" + joined(run.states.back()));
  }

  // Keys hold: every id once, and a new SERIAL number above every one shown.
  std::set<std::string> ids;
  std::int64_t highest = 0;
  for (const std::string& line : shown) {
    if (!line.starts_with("t|")) continue;
    const std::string id = line.substr(2, line.find('|', 2) - 2);
    if (!ids.insert(id).second) return failed("key " + id + " shows twice");
    highest = std::max<std::int64_t>(highest, std::stoll(id));
  }
  if (std::find(shown.begin(), shown.end(), "database shop") != shown.end()) {
    const std::string inserted = started.sql("INSERT INTO t (tag, v) VALUES (99, 0)");
    if (inserted != "Inserted 1 rows") return failed("a new row: " + inserted);
    QueryResult probe = started.run("SELECT id FROM t WHERE tag = 99", "shop");
    if (!probe.is_table() || probe.as_table().rows.size() != 1)
      return failed("the new row is not there once");
    if (probe.as_table().rows[0].values.at(0).as_int() <= highest)
      return failed("a SERIAL number came again");
  }
  return std::nullopt;
}

std::vector<Kind> kinds() {
  using Cut = Kind::Cut;
  const char* mode = std::getenv("VORNDB_TEST_FAULT_LOOP");
  if (mode != nullptr && std::string(mode) == "full") {
    std::vector<Kind> all;
    for (int error : {EIO, ENOSPC}) {
      for (bool sticky : {false, true}) {
        for (bool torn : {false, true}) {
          for (Cut cut : {Cut::kNone, Cut::kClean, Cut::kTorn}) all.push_back({error, sticky, torn, cut});
        }
      }
    }
    return all;
  }
#if defined(__SANITIZE_THREAD__)
  // Every trial is a whole start under ThreadSanitizer, many times slower: one kind keeps the loop over
  // every operation within the test time-out; the plain and AddressSanitizer builds run both.
  return {{ENOSPC, true, true, Cut::kTorn}};
#else
  return {
      {EIO, false, false, Cut::kNone}, {EIO, false, false, Cut::kClean}, {ENOSPC, true, true, Cut::kTorn}};
#endif
}

TEST(PowerCutLoop, WorkloadWithoutFaultsShowsEveryAnsweredChangeAfterAPowerCut) {
  test::TempDir dir;
  fs::copy(template_folder(), dir.path(), fs::copy_options::recursive);
  FaultFileSystem files(dir.path());
  WorkloadRun run = run_workload(dir.path(), files, {}, [&] { files.cut_power(true); });
  for (std::size_t i = 0; i < run.answers.size(); ++i) {
    const Step& step = workload()[i];
    if (step.text == "flush") continue;
    EXPECT_EQ(run.answers[i], step.text == "sync" ? "synced" : step.success) << step.text;
  }
  files.restore_power();
  Store started(dir.path());
  EXPECT_EQ(started.state(), run.states.back());
}

TEST(PowerCutLoop, EveryOperationOfTheWorkloadFailedAndCutShowsAnAnsweredState) {
  std::uint64_t operations = 0;
  {
    test::TempDir dir;
    fs::copy(template_folder(), dir.path(), fs::copy_options::recursive);
    FaultFileSystem files(dir.path());
    operations = run_workload(dir.path(), files, {}).operations;
  }
  ASSERT_GT(operations, 20u);
  for (const Kind& kind : kinds()) {
    for (std::uint64_t n = 1; n <= operations; ++n) {
      std::optional<TrialFailure> failure = trial(n, kind);
      if (!failure) continue;
      FAIL() << failure->message;  // the first failing trial says enough
    }
  }
}

}  // namespace
}  // namespace vorn::sql::faults
