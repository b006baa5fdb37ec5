// Column-file throughput: write_batch and read_column of 1,000,000 INT or TEXT values, in MB/s of file bytes.
// Each write starts from committed length 0, so the file is cut back and rewritten every iteration.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/column_file.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::DataType;
using vorn::Row;
using vorn::Value;

constexpr int kRows = 1'000'000;

// mkdtemp fills in the X's in place, so the pattern has to be a writable string, and each
// benchmark call gets a directory of its own. The object is declared first there, so it is
// destroyed last and takes the column file with it.
struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "vorn-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Scratch() { fs::remove_all(path); }
  fs::path path;
};

// The text values run from customer-0 to customer-999999, so they are 10 to 15 characters long.
std::vector<Row> rows_of(DataType type) {
  std::vector<Row> rows(kRows);
  for (int i = 0; i < kRows; ++i) {
    rows[i].values.push_back(type == DataType::Int ? Value::make_int(i * 7919)
                                                   : Value::make_text("customer-" + std::to_string(i)));
  }
  return rows;
}

// The column is named c, as BM_ReadColumn asks for it; the 0 is the committed length.
std::vector<vorn::storage::BatchColumn> columns_of(DataType type) { return {{"c", type, 0}}; }

void BM_WriteBatch(benchmark::State& state, DataType type) {
  Scratch dir;
  const std::vector<Row> rows = rows_of(type);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto lengths = vorn::storage::write_batch(dir.path, "t", columns_of(type), rows);
    if (!lengths) state.SkipWithError(lengths.error().c_str());
    // Each pass writes the same rows from the start, so the last file length times the iterations
    // gives the total bytes.
    bytes = (*lengths)[0];
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void BM_ReadColumn(benchmark::State& state, DataType type) {
  Scratch dir;
  auto lengths = vorn::storage::write_batch(dir.path, "t", columns_of(type), rows_of(type));
  if (!lengths) std::abort();
  for (auto _ : state) {
    std::vector<Value> values = vorn::storage::read_column(dir.path, "t", "c", type);
    // The byte rate below uses the length written during set-up, not what was read, so a short
    // result would otherwise pass for a faster read.
    if (values.size() != kRows) state.SkipWithError("short read");
    benchmark::DoNotOptimize(values.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>((*lengths)[0] * state.iterations()));
}

BENCHMARK_CAPTURE(BM_WriteBatch, Int, DataType::Int)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteBatch, Text, DataType::Text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadColumn, Int, DataType::Int)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadColumn, Text, DataType::Text)->Unit(benchmark::kMillisecond);

}  // namespace
