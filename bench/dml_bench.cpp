// Cost of the write statements through Engine::execute, parsing excluded: INSERT of one row and of 1,000
// rows per statement, and UPDATE and DELETE by primary key on a table of 1,000,000 stored rows. The engine
// runs its background flusher as the server does. Baselines to compare changes against.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "scratch_engine.hpp"

namespace {

using namespace vorn;
using namespace vorn::sql;
namespace fs = std::filesystem;

constexpr int kTableRows = 1'000'000;

class BenchEngine : public bench::ScratchEngine {
 public:
  BenchEngine() : ScratchEngine("dml") { create_table(); }

  std::string run(Statement statement) {
    QueryResult result = engine_->execute(std::move(statement), session_);
    return result.is_message() ? result.text() : "table";
  }

  std::size_t pending() {
    const auto lock = engine_->lock_map_shared();
    return engine_->find_database(lock, "system")->memtable().pending_count("orders");
  }

  // Waits until the flusher has moved everything into the column files.
  void settle() {
    for (;;) {
      {
        const auto lock = engine_->lock_map_shared();
        if (!engine_->find_database(lock, "system")->memtable().has_pending()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  void create_table() {
    TableSchema schema("orders");
    schema.add_column("id", DataType::Serial, true, std::nullopt);
    schema.add_column("customer", DataType::Text, false, std::nullopt);
    schema.add_column("amount", DataType::Double, false, std::nullopt);
    const auto lock = engine_->lock_map_exclusive();
    auto db = engine_->find_database(lock, "system");
    fs::create_directories(db->folder() / "orders");
    db->tables(lock).add_table(std::move(schema));
  }
};

stmt::Insert insert_of(int rows, int first_key) {
  insert_source::Values values;
  for (int i = 0; i < rows; ++i) {
    const int key = first_key < 0 ? 0 : first_key + i;  // 0: numbered by the SERIAL counter
    values.rows.push_back({Value::make_int(key), Value::make_text("customer " + std::to_string(i)),
                           Value::make_double(i * 1.25)});
  }
  return stmt::Insert{"orders", {}, std::move(values)};
}

void BM_InsertOneRow(benchmark::State& state) {
  BenchEngine engine;
  const stmt::Insert insert = insert_of(1, -1);
  for (auto _ : state) {
    if (engine.run(insert) != "Inserted 1 rows") state.SkipWithError("insert refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertOneRow)->UseRealTime();

void BM_Insert1000Rows(benchmark::State& state) {
  BenchEngine engine;
  const stmt::Insert insert = insert_of(1000, -1);
  for (auto _ : state) {
    state.PauseTiming();  // the statement's copy is not the executor's work
    stmt::Insert copy = insert;
    state.ResumeTiming();
    if (engine.run(std::move(copy)) != "Inserted 1000 rows") state.SkipWithError("insert refused");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Insert1000Rows)->UseRealTime();

Condition key_is(int key) { return Condition{"id", "=", Value::make_int(key), std::nullopt}; }

// One table of kTableRows stored rows, keys 1..kTableRows, shared by the UPDATE and DELETE cases.
BenchEngine& big_table() {
  static BenchEngine* engine = [] {
    auto* made = new BenchEngine();
    for (int first = 1; first <= kTableRows; first += 1000) made->run(insert_of(1000, first));
    made->settle();
    // Reads the stored columns into the column cache, as the first statement on the table would.
    made->run(stmt::Update{"orders", {{"amount", Value::make_double(1.0)}}, key_is(1)});
    return made;
  }();
  return *engine;
}

void BM_UpdateByKey(benchmark::State& state) {
  BenchEngine& engine = big_table();
  std::mt19937 random(42);
  std::uniform_int_distribution<int> keys(1, kTableRows / 2);  // the DELETE case takes the upper half
  for (auto _ : state) {
    stmt::Update update{"orders", {{"amount", Value::make_double(2.5)}}, key_is(keys(random))};
    if (engine.run(std::move(update)) != "Query OK. 1 rows updated.") state.SkipWithError("update missed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["pending_at_end"] = static_cast<double>(engine.pending());
}
BENCHMARK(BM_UpdateByKey)->UseRealTime();

void BM_DeleteByKey(benchmark::State& state) {
  BenchEngine& engine = big_table();
  static int next = kTableRows / 2;
  for (auto _ : state) {
    if (next >= kTableRows) {
      state.SkipWithError("out of rows to delete");
      break;
    }
    stmt::Delete remove{"orders", key_is(++next)};
    if (engine.run(std::move(remove)) != "Query OK. 1 rows deleted.") state.SkipWithError("delete missed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["pending_at_end"] = static_cast<double>(engine.pending());
}
BENCHMARK(BM_DeleteByKey)->UseRealTime();

}  // namespace
