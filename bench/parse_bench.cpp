// Lexing and parsing cost of a typical bulk INSERT: 1,000 rows of an integer, a text, a double, a boolean
// and a timestamp. A baseline to compare changes against; there is no target.
#include <benchmark/benchmark.h>

#include <cstdio>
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

// One statement of the W2 bulk load: 1,000 rows of the wide table `t`, as gen_sql.py writes them.
std::string w2_insert(int first_row) {
  std::string text = "INSERT INTO t (name, qty, price, flag, ts) VALUES ";
  char row[192];
  for (int i = first_row; i < first_row + 1000; ++i) {
    const long long price = (static_cast<long long>(i) * 104729) % 1000003;
    const int second = i % 60, minute = i / 60 % 60, hour = i / 3600 % 24;
    std::snprintf(row, sizeof row, "%s('item-%015d', %d, %lld.%03lld, %s, '2024-01-01 %02d:%02d:%02d')",
                  i == first_row ? "" : ", ", i, 1 + (i * 7919) % 1000, price / 1000, price % 1000,
                  i % 3 == 0 ? "TRUE" : "FALSE", hour, minute, second);
    text += row;
  }
  return text + ";";
}

// Parses a 1,000-row INSERT made by `make_text`.
void BM_ParseInsert(benchmark::State& state, std::string (*make_text)()) {
  const std::string text = make_text();
  for (auto _ : state) {
    vorn::Result<vorn::sql::Statement> statement = vorn::sql::Parser(text).parse_statement();
    if (!statement) state.SkipWithError(statement.error().c_str());
    benchmark::DoNotOptimize(statement);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(state.iterations() * 1000);
}
// The W2 statement itself, and the narrower bulk INSERT of earlier figures.
BENCHMARK_CAPTURE(BM_ParseInsert, W2Insert, [] { return w2_insert(1); });
BENCHMARK_CAPTURE(BM_ParseInsert, Insert1000, [] { return bulk_insert(1000); });

void BM_TokenizeInsert1000(benchmark::State& state) {
  const std::string text = bulk_insert(1000);
  for (auto _ : state) benchmark::DoNotOptimize(vorn::sql::tokenize(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizeInsert1000);

}  // namespace
