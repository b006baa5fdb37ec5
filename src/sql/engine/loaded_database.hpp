#pragma once
// LoadedDatabase: one database the engine has loaded: its table catalog, its memory store of pending row
// versions, its write-ahead log (with the database's row-id generator), the per-table stored data, and the
// two locks that keep every statement's view of a table exact while the flusher moves versions into the
// column files.
//
// Locks (see engine.hpp for the whole order):
//  - tables(): no lock of its own; guarded by the engine's map of loaded databases: read with either guard
//    of the map, changed with MapExclusive. The loader, whose database is in no map yet, uses a
//    LoadingDatabase instead.
//  - mark_lock(): UPDATE and DELETE hold it shared from collecting rows to their last mark; the flusher holds
//    it exclusively from saving a table's state to the end of its commit step, so no mark can land on
//    versions whose state is being made durable.
//  - commit_lock(): taken shared for a moment by every view (TableView::open); the flusher's commit step
//  takes
//    it exclusively to remove the settled prefix from the memory store and make it stored rows.
//  - files_lock(): a flush pass holds it shared while it works on the database (it skips the database when
//    the lock is taken); BACKUP holds it exclusively while it copies the folder, so no flush changes the
//    files under the copy. Taken under the map, before the mark lock.
//  - the table-data map: a small mutex, held only inside table_data() and friends.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/table_catalog.hpp"
#include "sql/engine/folder_claims.hpp"
#include "sql/engine/map_lock.hpp"
#include "sql/engine/table_data.hpp"
#include "sql/engine/writer_preferring_mutex.hpp"
#include "storage/memory_store.hpp"
#include "storage/wal.hpp"
#include "types/status.hpp"

namespace vorn::sql {

class LoadedDatabase;

// What the loader holds while the database it builds is in no map, so that nothing else can reach it: the
// access that a guard of the map gives everyone else. Only load_database_folder makes one.
class LoadingDatabase {
 public:
  LoadingDatabase(const LoadingDatabase&) = delete;
  LoadingDatabase& operator=(const LoadingDatabase&) = delete;

 private:
  LoadingDatabase() = default;
  friend Result<std::shared_ptr<LoadedDatabase>> load_database_folder(const FolderClaim& claim,
                                                                      const std::filesystem::path& folder);
};

class LoadedDatabase {
 public:
  // Opens folder/"catalog.bin" and the log; replays nothing (the engine's loader does that).
  LoadedDatabase(std::string name, std::filesystem::path folder);
  LoadedDatabase(const LoadedDatabase&) = delete;
  LoadedDatabase& operator=(const LoadedDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::filesystem::path& folder() const { return folder_; }

  const TableCatalog& tables(const MapAccess&) const { return tables_; }
  TableCatalog& tables(const MapExclusive&) { return tables_; }
  TableCatalog& tables(const LoadingDatabase&) { return tables_; }
  MemoryStore& memtable() { return memtable_; }
  Wal& wal() { return wal_; }

  WriterPreferringMutex& mark_lock() { return mark_lock_; }
  WriterPreferringMutex& commit_lock() { return commit_lock_; }
  std::shared_mutex& files_lock() { return files_lock_; }

  // The table's data; a table without an entry yet (created after the load) gets a fresh, empty one.
  std::shared_ptr<TableData> table_data(std::string_view table);
  // The entry, or null.
  std::shared_ptr<TableData> find_table_data(std::string_view table) const;
  // Every entry, in name order.
  std::vector<std::pair<std::string, std::shared_ptr<TableData>>> all_table_data() const;
  // DROP TABLE.
  void erase_table_data(const MapExclusive& map, std::string_view table);

 private:
  const std::string name_;
  const std::filesystem::path folder_;
  TableCatalog tables_;
  MemoryStore memtable_;
  Wal wal_;
  WriterPreferringMutex mark_lock_;
  WriterPreferringMutex commit_lock_;
  std::shared_mutex files_lock_;
  mutable std::mutex data_mutex_;
  std::map<std::string, std::shared_ptr<TableData>, std::less<>> data_;  // guarded by data_mutex_
};

}  // namespace vorn::sql
