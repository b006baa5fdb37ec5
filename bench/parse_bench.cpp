// Lexing and parsing cost of a typical bulk INSERT: 1,000 rows of an integer, a text, a double, a boolean
// and a timestamp. A baseline to compare changes against; there is no target.
#include <benchmark/benchmark.h>

#include <string>

#include "sql/parser/lexer.hpp"
#include "sql/parser/parser.hpp"

namespace {

std::string bulk_insert(int rows) {
  std::string text = "INSERT INTO orders (id, customer, amount, paid, placed) VALUES ";
  for (int i = 0; i < rows; ++i) {
    if (i > 0) text += ", ";
    text += "(" + std::to_string(i) + ", 'customer number " + std::to_string(i) + "', " + std::to_string(i) +
            ".25, " + (i % 2 == 0 ? "TRUE" : "FALSE") + ", '2024-01-31 08:00:00')";
  }
  return text + ";";
}

void BM_TokenizeInsert1000(benchmark::State& state) {
  const std::string text = bulk_insert(1000);
  for (auto _ : state) benchmark::DoNotOptimize(vorn::sql::tokenize(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizeInsert1000);

void BM_ParseInsert1000(benchmark::State& state) {
  const std::string text = bulk_insert(1000);
  for (auto _ : state) {
    vorn::Result<vorn::sql::Statement> statement = vorn::sql::Parser(text).parse_statement();
    if (!statement) state.SkipWithError(statement.error().c_str());
    benchmark::DoNotOptimize(statement);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ParseInsert1000);

}  // namespace
