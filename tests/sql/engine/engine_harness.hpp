#pragma once
// A small harness for engine tests: an engine on a temporary data folder (flusher off unless asked), tables
// made directly in a database's catalog, and row changes made the way the write executors make them (id,
// log record and memory-store change in one step under the log's mutex; marks under the mark lock).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "catalog/system_catalog.hpp"
#include "sql/engine/engine.hpp"
#include "sql/parser/parser.hpp"
#include "storage/column_file.hpp"
#include "storage/row_id_generator.hpp"
#include "support/temp_dir.hpp"

namespace vorn::sql::test {

inline TableSchema make_schema(std::string name, std::vector<ColumnDef> columns) {
  TableSchema schema(std::move(name));
  schema.columns = std::move(columns);
  return schema;
}

inline ColumnDef column(std::string name, DataType type, bool primary = false) {
  return ColumnDef{std::move(name), type, primary, std::nullopt};
}

class EngineHarness {
 public:
  explicit EngineHarness(EngineOptions options = no_flusher()) : options_(std::move(options)) { open(); }
  // An engine on an existing folder (kept when the harness goes).
  EngineHarness(EngineOptions options, std::filesystem::path folder)
      : folder_(std::move(folder)), options_(std::move(options)) {
    open();
  }
  ~EngineHarness() { engine_.reset(); }

  static EngineOptions no_flusher() {
    EngineOptions options;
    options.run_flusher = false;
    return options;
  }

  Engine& engine() { return *engine_; }
  const std::filesystem::path& data_dir() const { return folder_.empty() ? dir_.path() : folder_; }
  EngineOptions& options() { return options_; }

  void open() {
    auto catalog = std::make_shared<GuardedCatalog>(SystemCatalog::open(data_dir(), "admin").value());
    engine_ = std::make_unique<Engine>(std::move(catalog), data_dir(), options_);
  }
  // A clean stop (the log is synced) and a fresh engine on the same folder.
  void restart() {
    engine_.reset();
    open();
  }

  std::shared_ptr<LoadedDatabase> db(const std::string& name = "system") {
    const auto lock = engine_->lock_map_shared();
    return engine_->find_database(lock, name);
  }

  // A copy of the table's schema, or none.
  std::optional<TableSchema> table_schema(const std::string& table, const std::string& db_name = "system") {
    const auto lock = engine_->lock_map_shared();
    const TableSchema* schema = engine_->find_database(lock, db_name)->tables(lock).get_table(table);
    return schema ? std::optional<TableSchema>(*schema) : std::nullopt;
  }

  // The table's primary-key index (the caller locks it).
  std::shared_ptr<LockedIndex> index(const std::string& table, const std::string& db_name = "system") {
    const auto lock = engine_->lock_map_shared();
    return engine_->index_for(lock, *engine_->find_database(lock, db_name), table);
  }

  void create_table(TableSchema schema, const std::string& db_name = "system") {
    const auto lock = engine_->lock_map_exclusive();
    auto database = engine_->find_database(lock, db_name);
    ASSERT_NE(database, nullptr);
    std::filesystem::create_directories(storage::table_folder_path(database->folder(), schema.name));
    database->tables(lock).add_table(std::move(schema));
  }

  // Inserts a row as one transaction; gives its id.
  std::uint64_t insert(const std::string& table, std::vector<Value> values,
                       const std::string& db_name = "system") {
    std::uint64_t txid = engine_->txn().begin();
    std::uint64_t id = insert_in(txid, table, std::move(values), db_name);
    engine_->txn().end_txn(txid);
    return id;
  }

  std::uint64_t insert_in(std::uint64_t txid, const std::string& table, std::vector<Value> values,
                          const std::string& db_name = "system") {
    const auto map = engine_->lock_map_shared();
    auto database = engine_->find_database(map, db_name);
    const TableSchema* schema = database->tables(map).get_table(table);
    auto index = engine_->index_for(map, *database, table);
    LockedIndex::Exclusive held = index->write();
    std::uint64_t id = 0;
    {
      Wal::Locked log = database->wal().lock();
      id = log.next_row_id();
      EXPECT_TRUE(log.append(table, Row{id, txid, 0, values}));
      database->memtable().insert(table, Row{id, 0, 0, values}, txid);
    }
    if (auto key = schema->primary_key_index()) held->map[values[*key].to_string()] = id;
    return id;
  }

  // Deletes the visible row whose key column `column` holds `key` (display text), as one transaction.
  // Gives false when no such row is visible or the mark conflicts.
  bool remove(const std::string& table, std::size_t column, const std::string& key,
              const std::string& db_name = "system") {
    std::uint64_t txid = engine_->txn().begin();
    bool removed = remove_in(txid, table, column, key, db_name);
    engine_->txn().end_txn(txid);
    return removed;
  }

  bool remove_in(std::uint64_t txid, const std::string& table, std::size_t column, const std::string& key,
                 const std::string& db_name = "system") {
    const auto map = engine_->lock_map_shared();
    auto database = engine_->find_database(map, db_name);
    std::shared_lock marks(database->mark_lock());
    auto view = engine_->open_view(map, *database, table);
    EXPECT_TRUE(view.is_ok());
    Snapshot snapshot = engine_->txn().take_snapshot(txid);
    std::optional<Row> target;
    view->for_each_visible_row(snapshot, [&](const Row& row) {
      if (!target && row.values[column].to_string() == key) target = row;
    });
    if (!target) return false;
    auto index = engine_->index_for(map, *database, table);
    LockedIndex::Exclusive held = index->write();
    MarkResult marked;
    {
      Wal::Locked log = database->wal().lock();
      EXPECT_TRUE(log.append_tombstone(table, target->id, txid));
      marked = is_stored_position(target->id)
                   ? database->memtable().mark_stored_row(table, target->id, target->values, txid)
                   : database->memtable().mark_deleted(table, target->id, txid);
    }
    if (marked != MarkResult::kMarked) return false;
    const TableSchema* schema = database->tables(map).get_table(table);
    if (auto key_column = schema->primary_key_index()) {
      auto entry = held->map.find(target->values[*key_column].to_string());
      if (entry != held->map.end() && entry->second == target->id) held->map.erase(entry);
    }
    return true;
  }

  QueryResult sql(const std::string& text, const std::string& db_name = "system") {
    Session session;
    session.user = "admin";
    session.current_db = db_name;
    auto statement = Parser(text).parse_statement();
    if (!statement) return QueryResult::message("Syntax Err: " + statement.error());
    return engine_->execute(std::move(statement).value(), session);
  }

  // The rows of a SELECT as display texts, one "a|b|c" line per row.
  std::vector<std::string> rows(const std::string& text, const std::string& db_name = "system") {
    QueryResult result = sql(text, db_name);
    if (!result.is_table()) return {"message: " + result.text()};
    std::vector<std::string> lines;
    for (const Row& row : result.as_table().rows) {
      std::string line;
      for (std::size_t i = 0; i < row.values.size(); ++i) line += (i ? "|" : "") + row.values[i].to_string();
      lines.push_back(line);
    }
    return lines;
  }

  std::vector<std::string> sorted_rows(const std::string& text, const std::string& db_name = "system") {
    auto lines = rows(text, db_name);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  void flush() { engine_->for_test_flush_pass(); }

 private:
  vorn::test::TempDir dir_;
  std::filesystem::path folder_;
  EngineOptions options_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace vorn::sql::test
