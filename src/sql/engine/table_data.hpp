#pragma once
// TableData: what the engine keeps of one table of a loaded database besides its pending versions (those are
// in the database's MemoryStore): the stored state (the table's state.bin as the flusher last wrote it, and
// the positions hidden from every snapshot), its primary-key index and its cached columns.
//
// Thread safety, field by field:
//  - stored(): the database's commit lock (LoadedDatabase::commit_lock): read with its shared guard,
//    changed with its exclusive one (the flusher's commit step). The one thread that changes them while
//    statements run reads them without the lock, through a StoredStateWriter: the flusher, or DROP TABLE
//    holding the map exclusively (which keeps the flusher out). The loader uses its LoadingDatabase.
//  - index: its own reader-writer lock, reached through its guards (locked_index.hpp); the pointer never
//    changes.
//  - cached columns: a small mutex held only to read or swap the pointer to the set of lists; the set and its
//    lists are immutable (a change makes a new set), so a view takes the whole set once and reads it without
//    a lock. Reading a column from its file is done under that column's load mutex, taken while holding
//    no other lock of the table data (columns_mutex_ is taken inside it).
#include <cassert>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/engine/column_chunks.hpp"
#include "sql/engine/locked_index.hpp"
#include "sql/engine/map_lock.hpp"
#include "sql/engine/writer_preferring_mutex.hpp"
#include "storage/table_state.hpp"

namespace vorn::sql {

using DeletedPositions = std::shared_ptr<const storage::PositionSet>;

// A table's stored state as the engine keeps it.
struct StoredState {
  // The table's stored state; stored_rows positions of every column file are rows.
  storage::TableState state;
  // Stored positions hidden from every snapshot (deletions that every running transaction sees). It can lag
  // behind state.deleted_positions: a deletion that the flusher made durable while its transaction may still
  // be unseen by some snapshot stays a marked copy in the memory store until it settles.
  DeletedPositions deleted;
  // The state differs from state.bin (replayed tombstones, a recovered state): the flusher saves it before
  // it may empty the log.
  bool needs_save = false;
};

class Flusher;
class LoadingDatabase;

// The proof that this thread is the one that changes stored states while statements run, so it may read
// them without the commit lock: the flusher's pass, or a holder of the map exclusively.
class StoredStateWriter {
 public:
  explicit StoredStateWriter(const MapExclusive&) {}
  StoredStateWriter(const StoredStateWriter&) = delete;
  StoredStateWriter& operator=(const StoredStateWriter&) = delete;

 private:
  friend class Flusher;
  StoredStateWriter() = default;
};

using CommitShared = std::shared_lock<WriterPreferringMutex>;
using CommitExclusive = std::unique_lock<WriterPreferringMutex>;

// The cached lists of a table's columns at one moment, by column name.
using ColumnSet = std::map<std::string, ColumnChunksPtr, std::less<>>;
using ColumnSetPtr = std::shared_ptr<const ColumnSet>;

class TableData {
 public:
  TableData();

  // The stored state, under the database's commit lock (`commit` holds it) or for its one writer.
  const StoredState& stored(const CommitShared& commit) const {
    assert(commit.owns_lock());
    (void)commit;
    return stored_;
  }
  StoredState& stored(const CommitExclusive& commit) {
    assert(commit.owns_lock());
    (void)commit;
    return stored_;
  }
  const StoredState& stored(const StoredStateWriter&) const { return stored_; }
  StoredState& stored(const LoadingDatabase&) { return stored_; }

  const std::shared_ptr<LockedIndex> index;

  // The cached list of a column, or null.
  ColumnChunksPtr cached_column(std::string_view column) const;
  // Every cached list as it is now (never null).
  ColumnSetPtr cached_columns() const;
  // Caches `list` unless the cached one covers at least as many rows.
  void offer_column(std::string_view column, ColumnChunksPtr list);
  // For the flusher, in two steps so that the copying happens before its commit step: prepare_extension
  // makes the cached list with `values` appended when the list ends exactly at `old_end` (none otherwise:
  // a list that ends elsewhere is left for readers to extend from the file); apply_extension, in the
  // commit step, puts it in place when the column still holds the list it was made from. A list that
  // cannot hold one of the values is dropped instead.
  struct ColumnExtension {
    std::string column;
    ColumnChunksPtr from;
    ColumnChunksPtr to;  // null: drop the column's list
  };
  std::optional<ColumnExtension> prepare_extension(std::string_view column, std::uint64_t old_end,
                                                   const std::vector<Value>& values,
                                                   std::uint64_t new_end) const;
  void apply_extension(ColumnExtension extension);
  void clear_cached_columns();
  // Held by the one statement that reads `column` from its file; a thread holds at most one at a time.
  [[nodiscard]] std::unique_lock<std::mutex> lock_column_load(std::string_view column);

 private:
  StoredState stored_;
  mutable std::mutex columns_mutex_;
  ColumnSetPtr columns_;  // guarded by columns_mutex_; replaced, never changed in place
  // One per column ever read from its file; guarded by columns_mutex_ (the mutexes themselves are not).
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> load_mutexes_;
};

}  // namespace vorn::sql
