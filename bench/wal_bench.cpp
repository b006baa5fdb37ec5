// Write-ahead log throughput: Wal::append of small and wide rows (items/s and MB/s of log bytes), the locked
// step that INSERT uses (id, append, memory-store insert), and Wal::sync after a batch. The log is emptied
// now and then so the file does not grow without bound; that time is not measured.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/memory_store.hpp"
#include "storage/wal.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::Row;
using vorn::Value;

struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "vorn-wal-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Scratch() { fs::remove_all(path); }
  fs::path path;
};

Row small_row(std::uint64_t id) {
  return Row{id, 7, 0, {Value::make_int(42), Value::make_text("customer-12345"), Value::make_double(19.99)}};
}

Row wide_row(std::uint64_t id) {
  Row row{id, 7, 0, {}};
  for (int c = 0; c < 20; ++c) row.values.push_back(Value::make_text(std::string(40, 'a' + c % 26)));
  return row;
}

constexpr std::int64_t kEmptyEvery = 200'000;

void maybe_empty(benchmark::State& state, vorn::Wal& wal, std::int64_t appended) {
  if (appended % kEmptyEvery != 0) return;
  state.PauseTiming();
  if (!wal.truncate()) state.SkipWithError("truncate failed");
  state.ResumeTiming();
}

void run_append(benchmark::State& state, Row (*make)(std::uint64_t)) {
  Scratch dir;
  vorn::Wal wal(dir.path);
  const Row row = make(vorn::kFirstPendingId);
  std::string encoded;
  vorn::Wal::encode_record(encoded, "orders", row);
  std::int64_t appended = 0;
  for (auto _ : state) {
    if (!wal.append("orders", row)) state.SkipWithError("append failed");
    maybe_empty(state, wal, ++appended);
  }
  state.SetItemsProcessed(appended);
  state.SetBytesProcessed(appended * static_cast<std::int64_t>(encoded.size()));
}

void BM_AppendSmallRow(benchmark::State& state) { run_append(state, &small_row); }
void BM_AppendWideRow(benchmark::State& state) { run_append(state, &wide_row); }

// What one INSERT row costs inside the log's mutex: a fresh id, the record, the memory-store version.
void BM_LockedInsertStep(benchmark::State& state) {
  Scratch dir;
  vorn::Wal wal(dir.path);
  vorn::MemoryStore store;
  std::int64_t appended = 0;
  for (auto _ : state) {
    auto log = wal.lock();
    Row row = small_row(log.next_row_id());
    if (!log.append("orders", row)) state.SkipWithError("append failed");
    store.insert("orders", std::move(row), 7);
    ++appended;
  }
  state.SetItemsProcessed(appended);
}

// A flusher sync after `range(0)` appended rows: write-out plus fdatasync.
void BM_SyncAfterBatch(benchmark::State& state) {
  Scratch dir;
  vorn::Wal wal(dir.path);
  const Row row = small_row(vorn::kFirstPendingId);
  for (auto _ : state) {
    state.PauseTiming();
    if (!wal.truncate()) state.SkipWithError("truncate failed");
    for (std::int64_t i = 0; i < state.range(0); ++i) (void)wal.append("orders", row);
    state.ResumeTiming();
    if (!wal.sync()) state.SkipWithError("sync failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_AppendSmallRow);
BENCHMARK(BM_AppendWideRow);
BENCHMARK(BM_LockedInsertStep);
BENCHMARK(BM_SyncAfterBatch)->Arg(1)->Arg(1000)->Arg(10000);

}  // namespace
