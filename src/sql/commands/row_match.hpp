#pragma once
// What UPDATE and DELETE share: finding the rows they change, and the checks and marks of one change.
//
// Their single condition is tested by SELECT's WHERE rule (sql/commands/where_clause.hpp), so they change
// exactly the rows that a SELECT with the same WHERE returns. Without a condition every row matches.
//
// TargetTable holds, for the whole statement, the map of loaded databases shared and the database's mark
// lock shared (so the flusher cannot move a version between "found" and "marked"), and the table's view.
// The rows are fixed before the first change, so versions the statement adds are never matched again. A
// condition `primary key = literal` finds its row through the index and a key-only view instead of scanning
// the table, where the key's text settles the equality (a full view is opened only when the snapshot does
// not see the version the index names).
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/table_schema.hpp"
#include "sql/commands/where_clause.hpp"
#include "sql/engine/map_lock.hpp"
#include "sql/engine/table_view.hpp"
#include "sql/engine/writer_preferring_mutex.hpp"
#include "sql/parser/statement.hpp"
#include "storage/memory_store.hpp"
#include "storage/row_version.hpp"
#include "storage/snapshot.hpp"
#include "storage/wal.hpp"
#include "types/status.hpp"
#include "types/value.hpp"

namespace vorn::sql {

class Engine;
class LoadedDatabase;

// One row found for a change: a stored row (its position, its values read from the view) or a pending
// version (shared with the memory store).
struct MatchedRow {
  std::uint64_t id = 0;
  std::vector<Value> stored_values;  // stored rows only
  RowVersionPtr version;             // pending versions only

  bool is_stored() const { return version == nullptr; }
  const std::vector<Value>& values() const { return version ? version->values : stored_values; }
};

// The row the view's key look-up named, when the condition holds for it (none found: empty). Gives none when
// the snapshot does not see that version: a transaction still running changed the row, and the version this
// statement sees (if any) is found by scan_matching_rows on a full view. Works on key-only views.
std::optional<std::vector<MatchedRow>> find_by_key(const TableView& view, const WhereClause& where,
                                                   const Snapshot& snapshot);
// The rows of `view` that `snapshot` sees and `where` accepts, every stored row and pending version tested:
// stored rows by position, then pending versions in list order.
std::vector<MatchedRow> scan_matching_rows(const TableView& view, const WhereClause& where,
                                           const Snapshot& snapshot);

// The table an UPDATE or DELETE changes, with the locks it holds until it is destroyed (see above).
// The name of a table in the row-lock table: database and table, which no name can forge (names hold no NUL).
std::string row_lock_table(const LoadedDatabase& db, std::string_view table);

class TargetTable {
 public:
  // Answers, in this order: "Error: No database selected.", "Error: Database '{db}' not loaded.",
  // "Error: Table '{table}' does not exist.". Takes the statement's own snapshot, then the view, then finds
  // the matching rows.
  static Result<std::unique_ptr<TargetTable>> open(Engine& engine,
                                                   const std::optional<std::string>& current_db,
                                                   const std::string& table,
                                                   const std::optional<Condition>& condition,
                                                   std::uint64_t txid);

  LoadedDatabase& db() { return *db_; }
  const TableSchema& schema() const { return view_->schema(); }
  const std::string& table() const { return view_->table(); }
  std::vector<MatchedRow>& rows() { return rows_; }
  // The table's primary-key index (lock it exclusively to change keys).
  std::shared_ptr<LockedIndex> index();
  // The row id the index named for the condition's key when the view was taken, if it named one. While the
  // statement holds the row's lock and the mark lock, that entry keeps naming the row.
  std::optional<std::uint64_t> key_id() const { return view_->key_id(); }

  // Takes the row lock and makes sure no other transaction has marked the row since it was found; the
  // answer "Error: Row {id} is locked by another transaction." otherwise. While the row lock is held no
  // other statement can mark the row, so a mark made after this check cannot fail.
  Status claim(const MatchedRow& row, std::uint64_t txid);

 private:
  explicit TargetTable(Engine& engine);

  Engine& engine_;
  const MapShared map_;
  std::shared_ptr<LoadedDatabase> db_;
  std::shared_lock<WriterPreferringMutex> mark_lock_;
  std::optional<TableView> view_;
  std::vector<MatchedRow> rows_;
};

// Puts the deletion mark of `txid` on the row in the memory store: marks the pending version, or adds the
// marked copy of the stored row. Runs under the database's log mutex (`log`: the tombstone is logged in the
// same step) after the row was claimed.
void mark_matched_row(const Wal::Locked& log, MemoryStore::Locked& store, const std::string& table,
                      const MatchedRow& row, std::uint64_t txid);

}  // namespace vorn::sql
