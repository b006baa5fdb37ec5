#pragma once
// FaultBench: the fixture of the I/O-fault suites. A data folder is built once per program: a database
// "shop" whose tables hold stored rows, deleted stored rows, pending inserts, updates and deletions (in the
// log), and a backup "shop_bk". Every trial copies that folder, opens an engine on the copy (without the
// background flusher), runs one statement while the Nth file operation fails, then reopens the engine on the
// same folder and compares what it shows with what the engine showed right after the statement.
//
// A picture is what a new statement sees in "shop": each table with its columns, then its rows sorted (so a
// doubled row shows twice and a lost one not at all). Cells longer than 64 bytes show as their length and
// hash, so a filler row stays readable in a failure message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/system_catalog.hpp"
#include "sql/engine/engine.hpp"
#include "sql/parser/parser.hpp"
#include "storage/file_io.hpp"
#include "storage/wal.hpp"
#include "support/temp_dir.hpp"

namespace vorn::sql::faults {

namespace fs = std::filesystem;

using Picture = std::vector<std::string>;

// The highest SERIAL number the template folder has handed out in items (the row was deleted again).
inline constexpr std::int32_t kTemplateHighestSerial = 7;

inline std::string cell_text(const Value& value) {
  std::string text = value.to_string();
  if (text.size() <= 64) return text;
  return "<" + std::to_string(text.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(text)) +
         ">";
}

using FlushHook = std::function<void(FlushPoint, std::string_view db, std::string_view table)>;

class FaultBench {
 public:
  // An engine on a fresh copy of `source`; "shop" is loaded. `flush_hook` runs at each point of a pass.
  explicit FaultBench(const fs::path& source, bool load_shop = true, FlushHook flush_hook = nullptr)
      : flush_hook_(std::move(flush_hook)) {
    fs::copy(source, dir_.path(), fs::copy_options::recursive);
    open(load_shop);
  }
  // An engine on an empty folder (builds the template).
  FaultBench() { open(false); }
  ~FaultBench() {
    io::for_test_reset_faults();
    release_transaction();
    engine_.reset();
  }
  FaultBench(const FaultBench&) = delete;
  FaultBench& operator=(const FaultBench&) = delete;

  Engine& engine() { return *engine_; }
  const fs::path& data_dir() const { return dir_.path(); }

  // Runs one statement as admin in "shop"; gives the message, or "table" for a table answer.
  std::string sql(std::string_view text) {
    QueryResult result = run(text);
    return result.is_message() ? result.text() : "table";
  }

  QueryResult run(std::string_view text) {
    Session session;
    session.user = "admin";
    session.current_db = "shop";
    auto statement = Parser(text).parse_statement();
    if (!statement) return QueryResult::message("Syntax Err: " + statement.error());
    return engine_->execute(std::move(statement).value(), session);
  }

  Picture picture() {
    Picture lines;
    QueryResult use = run("USE shop");
    if (!use.is_message() || use.text() != "Database changed to 'shop'.")
      return {"USE shop: " + text_of(use)};
    QueryResult tables = run("SHOW TABLES");
    if (!tables.is_table()) return {"SHOW TABLES: " + text_of(tables)};
    for (const Row& entry : tables.as_table().rows) {
      const std::string table = entry.values.at(0).to_string();
      QueryResult columns = run("DESCRIBE " + table);
      std::string head = "table " + table + ":";
      if (columns.is_table()) {
        for (const Row& column : columns.as_table().rows) {
          head += " " + column.values.at(0).to_string() + " " + column.values.at(1).to_string();
        }
      } else {
        head += " " + text_of(columns);
      }
      lines.push_back(head);
      QueryResult rows = run("SELECT * FROM " + table);
      if (!rows.is_table()) {
        lines.push_back(table + " SELECT: " + text_of(rows));
        continue;
      }
      std::vector<std::string> row_lines;
      for (const Row& row : rows.as_table().rows) {
        std::string line = table;
        for (const Value& value : row.values) line += "|" + cell_text(value);
        row_lines.push_back(std::move(line));
      }
      std::sort(row_lines.begin(), row_lines.end());
      lines.insert(lines.end(), row_lines.begin(), row_lines.end());
    }
    return lines;
  }

  void flush() { engine_->for_test_flush_pass(); }

  // A clean stop (the log is synced) and a new engine on the same folder.
  void reopen(bool load_shop = true) {
    release_transaction();
    engine_.reset();
    open(load_shop);
  }

  // A clean stop without a new engine (the folder can then be copied).
  void close() {
    release_transaction();
    engine_.reset();
  }

  // Reads every stored row of "shop" once, so that the column cache holds them.
  void warm_cache() { (void)picture(); }

  // Leaves the log's buffer 16 bytes short of full, so that the next record the statement appends makes the
  // log write its buffer out (the first file operation of an INSERT, UPDATE or DELETE). The filler is one
  // row of the table pad.
  void fill_log_buffer() {
    std::shared_ptr<LoadedDatabase> db = shop();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(engine_->sync_wal(*db));
    std::string empty_record;
    Wal::encode_record(empty_record, "pad", Row{0, 0, 0, {Value::make_text("")}});
    const std::size_t fill = Wal::kBufferSize - 16 - empty_record.size();
    ASSERT_EQ(sql("INSERT INTO pad VALUES ('" + std::string(fill, 'f') + "')"), "Inserted 1 rows");
  }

  // Keeps a transaction running, so that versions made after it stay pending through a flush pass.
  void hold_transaction() { held_ = engine_->txn().begin(); }
  void release_transaction() {
    if (held_ && engine_) engine_->txn().end_txn(*held_);
    held_.reset();
  }

  std::shared_ptr<LoadedDatabase> shop() {
    const auto lock = engine_->lock_map_shared();
    return engine_->find_database(lock, "shop");
  }

 private:
  static std::string text_of(const QueryResult& result) {
    return result.is_message() ? result.text() : "table";
  }

  void open(bool load_shop) {
    auto catalog = std::make_shared<GuardedCatalog>(SystemCatalog::open(dir_.path(), "admin").value());
    EngineOptions options;
    options.run_flusher = false;
    options.log_rewrite_bytes = 0;  // every pass that leaves something pending rewrites the log
    options.flush_hook = flush_hook_;
    engine_ = std::make_unique<Engine>(std::move(catalog), dir_.path(), std::move(options));
    if (load_shop && io::exists(dir_.path() / "shop")) {
      Status loaded = engine_->load_database("shop");
      ASSERT_TRUE(loaded) << loaded.message();
    }
  }

  vorn::test::TempDir dir_;
  FlushHook flush_hook_;
  std::unique_ptr<Engine> engine_;
  std::optional<std::uint64_t> held_;
};

// The ids of items in a picture.
inline std::vector<std::int32_t> item_ids(const Picture& picture) {
  std::vector<std::int32_t> ids;
  for (const std::string& line : picture) {
    if (line.rfind("items|", 0) != 0) continue;
    ids.push_back(std::stoi(line.substr(6, line.find('|', 6) - 6)));
  }
  return ids;
}

inline std::int32_t highest_id(const Picture& picture, std::int32_t floor) {
  for (std::int32_t id : item_ids(picture)) floor = std::max(floor, id);
  return floor;
}

// Keys stay unique and the SERIAL counter goes on above every number it handed out (adds a row to items).
inline void expect_keys_hold(FaultBench& bench, const Picture& shown, std::int32_t highest_serial) {
  std::vector<std::int32_t> ids = item_ids(shown);
  std::set<std::int32_t> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size()) << "a key shows twice";
  for (std::int32_t id : unique) {
    const std::string key = std::to_string(id);
    EXPECT_EQ(bench.sql("INSERT INTO items (id, name, qty) VALUES (" + key + ", 'dup', 0)"),
              "Duplicate PK: " + key);
  }
  ASSERT_EQ(bench.sql("INSERT INTO items (name, qty) VALUES ('probe', 0)"), "Inserted 1 rows");
  QueryResult probe = bench.run("SELECT id FROM items WHERE name = 'probe'");
  ASSERT_TRUE(probe.is_table());
  ASSERT_EQ(probe.as_table().rows.size(), 1u);
  EXPECT_GT(probe.as_table().rows[0].values.at(0).as_int(), highest_serial) << "a SERIAL number came again";
}

// The engine reopened on the bench's folder shows `shown`, also after a flush pass and another reopen, and
// its keys hold.
inline void expect_reopened_shows(FaultBench& bench, const Picture& shown, std::int32_t highest_serial) {
  bench.reopen();
  EXPECT_EQ(bench.picture(), shown) << "after a reopen";
  bench.flush();
  bench.reopen();
  EXPECT_EQ(bench.picture(), shown) << "after a flush pass and another reopen";
  expect_keys_hold(bench, shown, highest_serial);
}

// The template folder, built on first use and kept for the whole program. Visible in "shop" after it:
//   items (id SERIAL PRIMARY KEY, name TEXT, qty INT): 1 apple 1 and 4 dates 4 stored, 2 bread 20 updated
//     from a stored row, 6 figs 6 pending; 3 (stored) and 7 (pending) deleted, 5 deleted and flushed.
//   notes (body TEXT, n INT): a 1 stored, b 22 updated from a stored row, d 4 pending; c deleted, flushed.
//   pad (fill TEXT): empty.
// The backup "shop_bk" holds items 1 to 4 and 6 (6 in its log) and notes a, b 2.
inline const fs::path& template_folder() {
  static const std::unique_ptr<vorn::test::TempDir> folder = [] {
    auto kept = std::make_unique<vorn::test::TempDir>();
    {
      FaultBench bench;
      auto must = [&](std::string_view text, std::string_view answer) {
        std::string got = bench.sql(text);
        if (got != answer) throw std::runtime_error(std::string(text) + " answered " + got);
      };
      must("CREATE DATABASE shop", "Query OK. Database 'shop' created.");
      must("CREATE TABLE items (id SERIAL PRIMARY KEY, name TEXT, qty INT)",
           "Query OK. Table 'items' created.");
      must("CREATE TABLE notes (body TEXT, n INT)", "Query OK. Table 'notes' created.");
      must("CREATE TABLE pad (fill TEXT)", "Query OK. Table 'pad' created.");
      must(
          "INSERT INTO items (name, qty) VALUES ('apple', 1), ('bread', 2), ('cheese', 3), ('dates', 4), "
          "('eggs', 5)",
          "Inserted 5 rows");
      must("INSERT INTO notes VALUES ('a', 1), ('b', 2), ('c', 3)", "Inserted 3 rows");
      bench.flush();
      must("DELETE FROM items WHERE id = 5", "Query OK. 1 rows deleted.");
      must("DELETE FROM notes WHERE n = 3", "Query OK. 1 rows deleted.");
      bench.flush();
      must("INSERT INTO items (name, qty) VALUES ('figs', 6)", "Inserted 1 rows");
      must("BACKUP 'shop_bk'", "Backup Successful.\nLocation: shop_bk");
      must("INSERT INTO items (name, qty) VALUES ('grapes', 7)", "Inserted 1 rows");
      must("UPDATE items SET qty = 20 WHERE id = 2", "Query OK. 1 rows updated.");
      must("DELETE FROM items WHERE id = 7", "Query OK. 1 rows deleted.");
      must("DELETE FROM items WHERE id = 3", "Query OK. 1 rows deleted.");
      must("INSERT INTO notes VALUES ('d', 4)", "Inserted 1 rows");
      must("UPDATE notes SET n = 22 WHERE body = 'b'", "Query OK. 1 rows updated.");
      bench.close();
      fs::copy(bench.data_dir(), kept->path(), fs::copy_options::recursive);
    }
    return kept;
  }();
  return folder->path();
}

}  // namespace vorn::sql::faults
