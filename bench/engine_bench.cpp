// Cost of reading through the engine, parsing excluded: a point SELECT by primary key, SELECT SUM(x) WHERE
// y > c and COUNT(*) over 1,000,000 stored rows (column cache warm, so no file I/O), and loading a database
// whose log holds 100,000 row records (replay, conversion and the index rebuild).
//
// The W4 group uses the 1,000,000-row table of the bulk-insert workload (id SERIAL, name TEXT, qty INT,
// price DOUBLE, flag BOOL, ts TIMESTAMP, rows as the workload generator makes them): its three scans warm,
// the first scan once the column cache is empty (as after a restart or a flush of a table nobody read), the
// first COUNT(*) after a flush pass (at once, and after the SUM scans that W4 runs before it), a reload of
// the database followed by its first point SELECT, and the resident memory of the warm table
// against the raw size of its values (counters rss_mb, the growth of the process since before the table was
// made, primary-key index included; cache_mb, the cached columns alone; raw_mb).
//
// The W7 group changes rows of a table of kTableRows stored rows by primary key, without flush passes in
// between, so each UPDATE leaves two more pending versions (the marked copy and the new version) and each
// DELETE one marked copy: a statement whose cost grows with that list shows it here. COUNT(*) then runs
// over the marks and, after a flush pass, over the deleted positions.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "scratch_engine.hpp"
#include "sql/engine/database_loader.hpp"
#include "sql/parser/parser.hpp"
#include "storage/column_file.hpp"

namespace {

using namespace vorn;
using namespace vorn::sql;
namespace fs = std::filesystem;

constexpr int kTableRows = 1'000'000;
constexpr int kLogRecords = 100'000;

Statement parse(const std::string& text) { return Parser(text).parse_statement().value(); }

class BenchEngine : public bench::ScratchEngine {
 public:
  BenchEngine() : ScratchEngine("engine", no_flusher()) {}

  Engine& engine() { return *engine_; }
  const fs::path& folder() const { return folder_; }
  QueryResult run(Statement statement) { return engine_->execute(std::move(statement), session_); }

  std::shared_ptr<LoadedDatabase> database(const std::string& db_name) {
    const auto lock = engine_->lock_map_shared();
    return engine_->find_database(lock, db_name);
  }

  void create_w4_table(const std::string& db_name, const std::string& table) {
    const auto lock = engine_->lock_map_exclusive();
    auto db = engine_->find_database(lock, db_name);
    TableSchema schema(table);
    schema.add_column("id", DataType::Serial, true, std::nullopt);
    schema.add_column("name", DataType::Text, false, std::nullopt);
    schema.add_column("qty", DataType::Int, false, std::nullopt);
    schema.add_column("price", DataType::Double, false, std::nullopt);
    schema.add_column("flag", DataType::Bool, false, std::nullopt);
    schema.add_column("ts", DataType::Timestamp, false, std::nullopt);
    fs::create_directories(storage::table_folder_path(db->folder(), table));
    db->tables(lock).add_table(std::move(schema));
  }

  // Rows 1 .. count of the workload generator, inserted like add_rows, flushed in passes of `per_pass`.
  void add_w4_rows(const std::string& db_name, const std::string& table, int count, int per_pass) {
    for (int first = 1; first <= count; first += per_pass) {
      const std::uint64_t txid = engine_->txn().begin();
      {
        const auto lock = engine_->lock_map_shared();
        auto db = engine_->find_database(lock, db_name);
        auto index = engine_->index_for(lock, *db, table);
        LockedIndex::Exclusive held = index->write();
        Wal::Locked log = db->wal().lock();
        for (int i = first; i < first + per_pass && i <= count; ++i) {
          const std::string digits = std::to_string(i);
          const long long seconds = 1704067200LL + i;
          std::vector<Value> values{
              Value::make_int(i),
              Value::make_text("item-" + std::string(15 - digits.size(), '0') + digits),
              Value::make_int(1 + static_cast<int>((static_cast<long long>(i) * 7919) % 1000)),
              Value::make_double(static_cast<double>((static_cast<long long>(i) * 104729) % 1000003) / 1000),
              Value::make_bool(i % 3 == 0),
              Value::make_timestamp(*Timestamp::from_unix(seconds))};
          Row row{log.next_row_id(), txid, 0, values};
          (void)log.append(table, row);
          db->memtable().insert(table, Row{row.id, 0, 0, std::move(values)}, txid);
          held->map[digits] = row.id;
        }
        held->next_row_id = static_cast<std::uint64_t>(std::min(count, first + per_pass - 1)) + 1;
      }
      engine_->txn().end_txn(txid);
      engine_->for_test_flush_pass();
    }
  }

  void create_table(const std::string& db_name, const std::string& table) {
    const auto lock = engine_->lock_map_exclusive();
    auto db = engine_->find_database(lock, db_name);
    TableSchema schema(table);
    schema.add_column("id", DataType::Int, true, std::nullopt);
    schema.add_column("x", DataType::Int, false, std::nullopt);
    schema.add_column("y", DataType::Int, false, std::nullopt);
    fs::create_directories(storage::table_folder_path(db->folder(), table));
    db->tables(lock).add_table(std::move(schema));
  }

  // Appends rows the way INSERT does (log record, pending version and key in one step).
  void add_rows(const std::string& db_name, const std::string& table, int count) {
    const std::uint64_t txid = engine_->txn().begin();
    {
      const auto lock = engine_->lock_map_shared();
      auto db = engine_->find_database(lock, db_name);
      auto index = engine_->index_for(lock, *db, table);
      LockedIndex::Exclusive held = index->write();
      {
        Wal::Locked log = db->wal().lock();
        for (int i = 0; i < count; ++i) {
          std::vector<Value> values{Value::make_int(i), Value::make_int(i % 1000), Value::make_int(i % 7919)};
          Row row{log.next_row_id(), txid, 0, values};
          (void)log.append(table, row);
          db->memtable().insert(table, Row{row.id, 0, 0, std::move(values)}, txid);
          held->map[std::to_string(i)] = row.id;
        }
      }
      (void)db->wal().sync();
    }
    engine_->txn().end_txn(txid);
  }

 private:
  static EngineOptions no_flusher() {
    EngineOptions options;
    options.run_flusher = false;
    return options;
  }
};

// One table of kTableRows stored rows, its columns cached.
BenchEngine& stored_table() {
  static BenchEngine* bench = [] {
    auto* b = new BenchEngine();
    b->create_table("system", "t");
    b->add_rows("system", "t", kTableRows);
    b->engine().for_test_flush_pass();
    (void)b->run(parse("SELECT COUNT(x) FROM t WHERE y > 0"));  // fills the column cache
    return b;
  }();
  return *bench;
}

void BM_PointSelectByKey(benchmark::State& state) {
  BenchEngine& bench = stored_table();
  std::mt19937 random(7);
  std::vector<Statement> statements;
  for (int i = 0; i < 1024; ++i) {
    statements.push_back(parse("SELECT x FROM t WHERE id = " + std::to_string(random() % kTableRows)));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    QueryResult result = bench.run(statements[next++ % statements.size()]);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_PointSelectByKey);

// One statement over every stored row of `bench`, run repeatedly.
void run_scan(benchmark::State& state, BenchEngine& bench, const Statement& statement) {
  for (auto _ : state) {
    QueryResult result = bench.run(statement);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kTableRows);
}

void BM_SumWhere(benchmark::State& state) {
  run_scan(state, stored_table(), parse("SELECT SUM(x) FROM t WHERE y > 3000"));
}
BENCHMARK(BM_SumWhere)->Unit(benchmark::kMillisecond);

void BM_CountStar(benchmark::State& state) {
  run_scan(state, stored_table(), parse("SELECT COUNT(*) FROM t"));
}
BENCHMARK(BM_CountStar)->Unit(benchmark::kMillisecond);

void BM_ReplayLog(benchmark::State& state) {
  BenchEngine bench;
  const fs::path folder = bench.folder() / "replay";
  fs::create_directories(folder);
  {
    const vorn::sql::FolderClaim claim(bench.engine().folder_claims(), "replay");
    const auto lock = bench.engine().lock_map_exclusive();
    bench.engine().databases(lock)["replay"] = vorn::sql::load_database_folder(claim, folder).value();
  }
  bench.create_table("replay", "r");
  bench.add_rows("replay", "r", kLogRecords);
  for (auto _ : state) {
    const vorn::sql::FolderClaim claim(bench.engine().folder_claims(), "replay");
    const auto lock = bench.engine().lock_map_exclusive();
    bench.engine().unload_database(lock, "replay");
    auto loaded = vorn::sql::load_database_folder(claim, folder).value();
    benchmark::DoNotOptimize(loaded);
    bench.engine().databases(lock)["replay"] = std::move(loaded);
  }
  state.SetItemsProcessed(state.iterations() * kLogRecords);
}
BENCHMARK(BM_ReplayLog)->Unit(benchmark::kMillisecond);

// Bytes of the values of the W4 table as their types hold them: id 4, name 20, qty 4, price 8, flag 1, ts 8.
constexpr double kW4RawBytesPerRow = 4 + 20 + 4 + 8 + 1 + 8;

double resident_mb() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

struct W4Table {
  BenchEngine bench;
  double rss_before_mb = 0;
  double rss_warm_mb = 0;
};

// The W4 table stored in passes of 100,000 rows (the flusher's batches while the bulk insert runs), its
// columns cached by one scan of each.
W4Table& w4_table() {
  static W4Table* table = [] {
    auto* t = new W4Table();
    ::malloc_trim(0);
    t->rss_before_mb = resident_mb();
    t->bench.create_w4_table("system", "t");
    t->bench.add_w4_rows("system", "t", kTableRows, 100'000);
    (void)t->bench.run(parse("SELECT * FROM t WHERE qty = 7 ORDER BY price DESC LIMIT 10"));
    (void)t->bench.run(parse("SELECT COUNT(*) FROM t WHERE name = 'x' OR flag = TRUE OR ts = '2024-01-01'"));
    (void)t->bench.run(parse("SELECT COUNT(*) FROM t WHERE id = 0 OR id > 0"));
    ::malloc_trim(0);
    t->rss_warm_mb = resident_mb();
    return t;
  }();
  return *table;
}

// The answer's cells as one line, so a run shows that a change kept the answers.
std::string answer_text(const QueryResult& result) {
  if (result.is_message()) return result.text();
  std::string text;
  for (const Row& row : result.as_table().rows) {
    for (const Value& value : row.values) text += value.to_string() + " ";
    text += "| ";
  }
  return text;
}

void run_w4_query(benchmark::State& state, const std::string& text) {
  W4Table& table = w4_table();
  const Statement statement = parse(text);
  state.SetLabel(answer_text(table.bench.run(statement)).substr(0, 60));
  run_scan(state, table.bench, statement);
}

void BM_W4_SumWhere(benchmark::State& state) {
  run_w4_query(state, "SELECT SUM(price) FROM t WHERE qty > 500");
}
BENCHMARK(BM_W4_SumWhere)->Unit(benchmark::kMillisecond);

void BM_W4_CountStar(benchmark::State& state) { run_w4_query(state, "SELECT COUNT(*) FROM t"); }
BENCHMARK(BM_W4_CountStar)->Unit(benchmark::kMillisecond);

void BM_W4_TopTen(benchmark::State& state) {
  run_w4_query(state, "SELECT * FROM t WHERE qty = 7 ORDER BY price DESC LIMIT 10");
}
BENCHMARK(BM_W4_TopTen)->Unit(benchmark::kMillisecond);

// The resident memory of the process with the warm W4 table, and the raw size of the table's values.
void BM_W4_WarmMemory(benchmark::State& state) {
  W4Table& table = w4_table();
  for (auto _ : state) benchmark::DoNotOptimize(table.rss_warm_mb);
  state.counters["rss_mb"] = table.rss_warm_mb - table.rss_before_mb;
  auto db = table.bench.database("system");
  const auto map = table.bench.engine().lock_map_shared();
  const TableSchema* schema = db->tables(map).get_table("t");
  std::size_t cache_bytes = 0;
  for (const ColumnDef& column : schema->columns) {
    if (auto list = db->table_data("t")->cached_column(column.name)) cache_bytes += list->memory_bytes();
  }
  state.counters["cache_mb"] = static_cast<double>(cache_bytes) / (1 << 20);
  state.counters["raw_mb"] = kW4RawBytesPerRow * kTableRows / (1 << 20);
}
BENCHMARK(BM_W4_WarmMemory)->Iterations(1);

// The first SUM WHERE with the column cache empty: both columns are read and deciphered.
void BM_W4_FirstScan(benchmark::State& state) {
  W4Table& table = w4_table();
  const Statement statement = parse("SELECT SUM(price) FROM t WHERE qty > 500");
  auto data = table.bench.database("system")->table_data("t");
  for (auto _ : state) {
    state.PauseTiming();
    data->clear_cached_columns();
    state.ResumeTiming();
    QueryResult result = table.bench.run(statement);
    benchmark::DoNotOptimize(result);
  }
  (void)table.bench.run(parse("SELECT * FROM t WHERE qty = 7 ORDER BY price DESC LIMIT 10"));
}
BENCHMARK(BM_W4_FirstScan)->Unit(benchmark::kMillisecond)->Iterations(5);

// COUNT(*) as W4 meets it first: after row 1 got its own qty again and a flush pass stored the change (its
// position deleted, its new version appended; the answers stay the same), at once or after the SUM WHERE
// scans that W4 runs before it. Each iteration times one COUNT(*). It runs the same instructions as the
// warm one (BM_W4_CountStar); what it costs more is the code and data that the flush pass or the scans
// pushed out of the caches.
void run_first_count(benchmark::State& state, bool sum_before) {
  W4Table& table = w4_table();
  const Statement update = parse("UPDATE t SET qty = 920 WHERE id = 1");
  const Statement sum = parse("SELECT SUM(price) FROM t WHERE qty > 500");
  const Statement count = parse("SELECT COUNT(*) FROM t");
  for (auto _ : state) {
    state.PauseTiming();
    (void)table.bench.run(update);
    table.bench.engine().for_test_flush_pass();
    if (sum_before) {
      for (int i = 0; i < 11; ++i) (void)table.bench.run(sum);
    }
    state.ResumeTiming();
    QueryResult result = table.bench.run(count);
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(answer_text(table.bench.run(count)));
}

void BM_W4_CountStarFirstAfterFlush(benchmark::State& state) { run_first_count(state, false); }
BENCHMARK(BM_W4_CountStarFirstAfterFlush)->Unit(benchmark::kMicrosecond)->Iterations(20);

void BM_W4_CountStarFirstAfterSums(benchmark::State& state) { run_first_count(state, true); }
BENCHMARK(BM_W4_CountStarFirstAfterSums)->Unit(benchmark::kMicrosecond)->Iterations(20);

// A reload of the database as a start makes it (state files, index rebuild), then the first point SELECT;
// the counters split the time into dropping the loaded entry, loading and the SELECT.
void BM_W4_ReloadThenPointSelect(benchmark::State& state) {
  W4Table& table = w4_table();
  const Statement statement = parse("SELECT * FROM t WHERE id = 123456");
  using Clock = std::chrono::steady_clock;
  double unload_ms = 0;
  double load_ms = 0;
  double select_ms = 0;
  auto ms_since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    {
      const vorn::sql::FolderClaim claim(table.bench.engine().folder_claims(), "system");
      const auto lock = table.bench.engine().lock_map_exclusive();
      Clock::time_point start = Clock::now();
      table.bench.engine().unload_database(lock, "system");
      unload_ms += ms_since(start);
      start = Clock::now();
      if (!table.bench.engine().reload_database(lock, claim, "system")) state.SkipWithError("reload failed");
      load_ms += ms_since(start);
    }
    const Clock::time_point start = Clock::now();
    QueryResult result = table.bench.run(statement);
    select_ms += ms_since(start);
    benchmark::DoNotOptimize(result);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["unload_ms"] = unload_ms / runs;
  state.counters["load_ms"] = load_ms / runs;
  state.counters["first_select_ms"] = select_ms / runs;
}
BENCHMARK(BM_W4_ReloadThenPointSelect)->Unit(benchmark::kMillisecond)->Iterations(3);

// A table of kTableRows stored rows that the W7 group changes (stored_table() stays unchanged).
BenchEngine& changed_table() {
  static BenchEngine* bench = [] {
    auto* b = new BenchEngine();
    b->create_table("system", "t");
    b->add_rows("system", "t", kTableRows);
    b->engine().for_test_flush_pass();
    (void)b->run(parse("SELECT COUNT(x) FROM t WHERE y > 0"));
    return b;
  }();
  return *bench;
}

// Distinct keys in a scattered order, as W7 picks them.
std::vector<Statement> keyed_statements(const std::string& prefix, int count, int offset) {
  std::vector<Statement> statements;
  statements.reserve(static_cast<std::size_t>(count));
  for (int j = 0; j < count; ++j) {
    const long long key = (static_cast<long long>(j + offset) * 999983) % kTableRows;
    statements.push_back(parse(prefix + std::to_string(key)));
  }
  return statements;
}

void run_changes(benchmark::State& state, std::vector<Statement>& statements, const std::string& expected) {
  BenchEngine& bench = changed_table();
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == statements.size()) {
      state.SkipWithError("ran out of distinct keys");
      break;
    }
    QueryResult result = bench.run(std::move(statements[next++]));
    if (result.text() != expected) state.SkipWithError(result.text().c_str());
  }
  state.counters["pending"] = static_cast<double>(bench.database("system")->memtable().pending_count("t"));
}

void BM_W7_UpdateByKey(benchmark::State& state) {
  std::vector<Statement> statements = keyed_statements("UPDATE t SET x = 5 WHERE id = ", 100'000, 0);
  run_changes(state, statements, "Query OK. 1 rows updated.");
}
BENCHMARK(BM_W7_UpdateByKey)->Iterations(20'000);

void BM_W7_DeleteByKey(benchmark::State& state) {
  std::vector<Statement> statements = keyed_statements("DELETE FROM t WHERE id = ", 100'000, 500'000);
  run_changes(state, statements, "Query OK. 1 rows deleted.");
}
BENCHMARK(BM_W7_DeleteByKey)->Iterations(10'000);

// A point SELECT by key beside the pending versions and marks the statements above left (a key the UPDATEs
// changed: its new version is pending).
void BM_W7_SelectByKeyWithPending(benchmark::State& state) {
  BenchEngine& bench = changed_table();
  const Statement statement = parse("SELECT * FROM t WHERE id = 999983");
  for (auto _ : state) {
    QueryResult result = bench.run(statement);
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(answer_text(bench.run(statement)));
  state.counters["pending"] = static_cast<double>(bench.database("system")->memtable().pending_count("t"));
}
BENCHMARK(BM_W7_SelectByKeyWithPending);

// COUNT(*) with the marks of the statements above pending, then with them flushed into deleted positions.
void BM_W7_CountStarWithMarks(benchmark::State& state) {
  run_scan(state, changed_table(), parse("SELECT COUNT(*) FROM t"));
  state.SetLabel(answer_text(changed_table().run(parse("SELECT COUNT(*) FROM t"))));
}
BENCHMARK(BM_W7_CountStarWithMarks)->Unit(benchmark::kMillisecond);

void BM_W7_CountStarWithDeletedPositions(benchmark::State& state) {
  changed_table().engine().for_test_flush_pass();
  run_scan(state, changed_table(), parse("SELECT COUNT(*) FROM t"));
  state.SetLabel(answer_text(changed_table().run(parse("SELECT COUNT(*) FROM t"))));
}
BENCHMARK(BM_W7_CountStarWithDeletedPositions)->Unit(benchmark::kMillisecond);

}  // namespace
