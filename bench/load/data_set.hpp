#pragma once
// The benchmark data set and statements, exactly as the baseline workloads define them (the same rows as
// gen_sql.py makes). Row i (1-based):
//   name  'item-' + i zero-padded to 15 digits
//   qty   1 + (i * 7919) mod 1000
//   price ((i * 104729) mod 1000003) / 1000, written with 3 decimals
//   flag  TRUE when i mod 3 = 0, else FALSE
//   ts    2024-01-01 00:00:00 + i seconds
// The SERIAL id is not sent: on a fresh table row i gets id i.
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::bench {

inline constexpr std::string_view kCreateW1 =
    "CREATE TABLE w1 (id SERIAL PRIMARY KEY, name TEXT, qty INT, price DOUBLE)";
// The 1,000,000-row table of W2, W3, W4 and W7, and the table of W6, which has the same columns.
std::string create_wide_table(std::string_view name);

// "('item-000000000000001', 920, 104.729, FALSE, '2024-01-01 00:00:01')" for i = 1.
std::string row_values(std::uint64_t i);

// INSERT INTO {table} (name, qty, price, flag, ts) VALUES of rows first .. first + count - 1, without
// the closing ";" (the protocol carries one statement without it).
std::string insert_rows_statement(std::string_view table, std::uint64_t first, std::uint64_t count);

}  // namespace vorn::bench
