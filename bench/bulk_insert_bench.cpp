// The W2 bulk load without the network: each iteration parses and runs one statement of 1,000 rows into the
// wide table `t` (rows as gen_sql.py makes them), with the background flusher running as in the server.
// One run is the whole load, 1,000 statements and 1,000,000 rows; the CPU column counts every thread of the
// process (the flusher and the column writers too), the time column the wall time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scratch_engine.hpp"
#include "sql/parser/parser.hpp"

namespace {

using namespace vorn;
using namespace vorn::sql;
namespace fs = std::filesystem;

constexpr int kStatements = 1000;
constexpr int kRowsPerStatement = 1000;

// Row i of the W2 data set, 1-based: ts is 2024-01-01 00:00:00 plus i seconds.
void append_row(std::string& text, long long i) {
  const long long price = i * 104729 % 1000003;
  const long long seconds = i % 86400, day = 1 + i / 86400;
  char row[192];
  std::snprintf(row, sizeof row,
                "('item-%015lld', %lld, %lld.%03lld, %s, '2024-01-%02lld %02lld:%02lld:%02lld')", i,
                1 + i * 7919 % 1000, price / 1000, price % 1000, i % 3 == 0 ? "TRUE" : "FALSE", day,
                seconds / 3600, seconds / 60 % 60, seconds % 60);
  text += row;
}

std::vector<std::string> w2_statements() {
  std::vector<std::string> statements;
  statements.reserve(kStatements);
  for (int s = 0; s < kStatements; ++s) {
    std::string text = "INSERT INTO t (name, qty, price, flag, ts) VALUES ";
    for (int r = 0; r < kRowsPerStatement; ++r) {
      if (r > 0) text += ", ";
      append_row(text, static_cast<long long>(s) * kRowsPerStatement + r + 1);
    }
    statements.push_back(text + ";");
  }
  return statements;
}

class BulkEngine : public bench::ScratchEngine {
 public:
  BulkEngine() : ScratchEngine("bulk") {}

  std::string run(std::string_view text) {
    Result<Statement> statement = Parser(text).parse_statement();
    if (!statement) return statement.error();
    QueryResult result = engine_->execute(std::move(statement).value(), session_);
    return result.is_message() ? result.text() : "table";
  }
};

void BM_W2BulkLoad(benchmark::State& state) {
  static const std::vector<std::string> statements = w2_statements();
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<BulkEngine>();
    engine->run("CREATE DATABASE bench");
    engine->run("USE bench");
    if (engine
            ->run("CREATE TABLE t (id SERIAL PRIMARY KEY, name TEXT, qty INT, price DOUBLE, flag BOOL, "
                  "ts TIMESTAMP)")
            .find("Error") != std::string::npos) {
      state.SkipWithError("CREATE TABLE refused");
    }
    state.ResumeTiming();
    for (const std::string& text : statements) {
      if (engine->run(text) != "Inserted 1000 rows") {
        state.SkipWithError("INSERT refused");
        break;
      }
    }
    state.PauseTiming();
    engine.reset();  // the last flush pass and the clean-up are not the load's
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kStatements * kRowsPerStatement);
}
BENCHMARK(BM_W2BulkLoad)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
