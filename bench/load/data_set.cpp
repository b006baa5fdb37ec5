/*
 * Builds the text of the benchmark's table and rows by pure arithmetic on the row number, so the
 * same number gives the same row in any run. The INSERT builder joins the texts that row_values
 * makes for consecutive numbers.
 */
#include "data_set.hpp"

#include <cstdio>
#include <ctime>

namespace vorn::bench {

std::string create_wide_table(std::string_view name) {
  return "CREATE TABLE " + std::string(name) +
         " (id SERIAL PRIMARY KEY, name TEXT, qty INT, price DOUBLE, flag BOOL, ts TIMESTAMP)";
}

std::string row_values(std::uint64_t i) {
  const std::uint64_t qty = 1 + (i * 7919) % 1000;
  // Thousandths kept as an integer, so the three decimals are exact: i = 10 gives 1047290 mod
  // 1000003 = 47287, written 47.287.
  const std::uint64_t price_milli = (i * 104729) % 1000003;
  // 2024-01-01 00:00:00 UTC is 1704067200 s after 1970; the text has no zone, so UTC arithmetic suffices.
  const std::time_t seconds = static_cast<std::time_t>(1704067200 + i);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char ts[32];
  std::strftime(ts, sizeof(ts), "%Y-%m-%d %H:%M:%S", &parts);
  char row[128];
  std::snprintf(row, sizeof(row), "('item-%015llu', %llu, %llu.%03llu, %s, '%s')",
                static_cast<unsigned long long>(i), static_cast<unsigned long long>(qty),
                static_cast<unsigned long long>(price_milli / 1000),
                static_cast<unsigned long long>(price_milli % 1000), i % 3 == 0 ? "TRUE" : "FALSE", ts);
  return row;
}

std::string insert_rows_statement(std::string_view table, std::uint64_t first, std::uint64_t count) {
  std::string statement = "INSERT INTO " + std::string(table) + " (name, qty, price, flag, ts) VALUES ";
  // A row takes at most 70 characters while its number has up to 15 digits, plus 2 for the
  // separator.
  statement.reserve(statement.size() + count * 72);
  for (std::uint64_t i = first; i < first + count; ++i) {
    if (i != first) statement += ", ";
    statement += row_values(i);
  }
  return statement;
}

}  // namespace vorn::bench
