#pragma once
// TableView: one statement's consistent view of a table. Every executor reads a table through one: it sees
// every row of the table exactly once, as a stored row (column files) or as a pending version (memory
// store), also while the flusher runs.
//
// Opening a view takes, in one short step under the database's commit lock (shared), the stored row count,
// the committed column-file lengths, the deleted positions and the memory store's list of the table; with a
// key it also looks the key up in the primary-key index under the index's lock (shared), in the same step
// as the list copy, so a key's id and the versions agree. A key-only view (ViewOptions::key_only) takes,
// in place of the whole list, just what that key needs: the pending version the index names, or the
// marked copy of the stored position it names. Its cost does not grow with the table or its pending list.
// Columns are read afterwards, through the table's column cache: a cached list is used as it is, a list that
// covers fewer rows is extended by reading only the missing byte range of the file, and a missing one is read
// once (nothing of the engine is locked while a file is read). A view of an unchanged, cached table does no
// file I/O.
//
// Visibility (snapshot = the statement's Snapshot):
//  - a stored row at position p < stored_rows() is visible unless p is a deleted position or versions()
//    holds a marked copy of p (id = p, created_by 0) whose mark the snapshot sees: is_stored_visible();
//  - a version of versions() is a row only when is_row_version() (marked copies of stored rows are deletion
//    marks, never rows); it is visible when snapshot.is_visible(version).
//  - a key-only view has no versions() and knows the marks of the key's stored position alone: ask it
//    is_stored_visible() / mark_of() for that position only, and open a full view for anything else.
//
// Rules for callers:
//  - Hold the engine's map of loaded databases shared for the whole life of the view (the LoadedDatabase
//    must stay loaded and its tables unchanged).
//  - UPDATE and DELETE hold the database's mark_lock() shared from before opening the view to their last
//    mark, so no version they found moves between "found" and "marked".
//  - Changes of a table with a primary key put a row's version into the memory store before the index
//    names it, and change the index before their transaction ends: a key that is taken while its row is
//    still being logged names kKeyBeingWritten (seen as absent), a key whose row is being replaced names
//    the old version (marked by the running transaction) until the new one is in the store, and a freed key
//    names the old row until the transaction ends (KeyReservation, FreedKeys). So a keyed view meets either
//    a version its snapshot can judge or no row, never an id the store does not hold yet.
//  - A view is used by one thread, except that column() may run for different columns on several threads at
//    once (a statement reads the files of the columns it needs side by side).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/table_catalog.hpp"
#include "catalog/table_schema.hpp"
#include "sql/engine/column_chunks.hpp"
#include "sql/engine/map_lock.hpp"
#include "sql/engine/table_data.hpp"
#include "storage/row_id_generator.hpp"
#include "storage/row_version.hpp"
#include "storage/snapshot.hpp"
#include "types/row.hpp"
#include "types/status.hpp"

namespace vorn::sql {

class LoadedDatabase;
class LoadingDatabase;

struct ViewOptions {
  // The display text of a primary-key value to look up in the index while the view is taken.
  std::optional<std::string> key;
  // With `key`: take only what the key needs instead of the table's whole pending list (see above).
  bool key_only = false;
};

// The stored values of one column, positions 0 .. size() - 1 (the view's stored rows). Valid while the
// TableView that gave it lives (the view keeps the list).
class ColumnView {
 public:
  ColumnView() = default;
  ColumnView(const ColumnChunks* chunks, std::uint64_t rows) : chunks_(chunks), rows_(rows) {}
  std::uint64_t size() const { return rows_; }
  Value at(std::uint64_t position) const { return chunks_->at(position); }
  // The cached list itself, for scans that read the typed cells (null when size() is 0 and nothing cached).
  const ColumnChunks* chunks() const { return chunks_; }
  // For reading positions in non-decreasing order (size() > 0).
  ColumnChunks::Cursor cursor() const { return ColumnChunks::Cursor(*chunks_); }
  // fn(position, value) in position order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    if (chunks_) chunks_->for_each(rows_, fn);
  }

 private:
  const ColumnChunks* chunks_ = nullptr;
  std::uint64_t rows_ = 0;
};

class TableView {
 public:
  // Fails with "Table '{table}' does not exist" when the catalog has no such table. The map held (or the
  // load) keeps the table's schema unchanged while the view is used.
  static Result<TableView> open(const MapAccess& map, LoadedDatabase& db, std::string_view table,
                                const ViewOptions& options = {});
  static Result<TableView> open(const LoadingDatabase& loading, LoadedDatabase& db, std::string_view table,
                                const ViewOptions& options = {});

  const TableSchema& schema() const { return *schema_; }
  const std::string& table() const { return schema_->name; }
  std::uint64_t stored_rows() const { return stored_rows_; }
  // The table's memory-store list as it was when the view was taken (rows and marked copies).
  const VersionList& versions() const { return versions_; }
  static bool is_row_version(const RowVersion& version) { return !is_stored_position(version.id); }

  bool is_deleted(std::uint64_t position) const;
  // False when every stored row is visible to every snapshot (no deleted position, no marked copy).
  bool has_hidden_rows() const { return !deleted_->empty() || !marks_.empty(); }
  // How many stored rows `snapshot` sees, counted from the deleted positions and the marks alone (full
  // views only).
  std::uint64_t visible_stored_count(const Snapshot& snapshot) const;
  bool is_stored_visible(std::uint64_t position, const Snapshot& snapshot) const;

  // is_stored_visible() for a scan, which asks for positions in increasing order; the view must outlive it.
  class StoredVisibility {
   public:
    StoredVisibility(const TableView& view, const Snapshot& snapshot)
        : view_(view), snapshot_(snapshot), deleted_(*view.deleted_) {}
    bool visible(std::uint64_t position) {
      if (position >= view_.stored_rows_ || deleted_.contains(position)) return false;
      return view_.marks_.empty() || view_.mark_visible(position, snapshot_);
    }

   private:
    const TableView& view_;
    const Snapshot& snapshot_;
    storage::PositionSet::Probe deleted_;
  };
  // The deleter of the marked copy of `position` in versions(), or 0.
  std::uint64_t mark_of(std::uint64_t position) const;
  // Stored positions that a marked copy in versions() refers to, with the mark's transaction.
  const std::unordered_map<std::uint64_t, std::uint64_t>& marks() const { return marks_; }

  // With ViewOptions::key: the id the index held for the key (a stored position or a pending id), or none.
  std::optional<std::uint64_t> key_id() const { return key_id_; }
  // A key-only view whose key names a pending id: the first version with that id in the list, or null.
  const RowVersionPtr& key_version() const { return key_version_; }
  bool is_key_only() const { return key_only_; }

  // The stored values of the schema's column `column` (an index into schema().columns). Throws
  // std::runtime_error when the committed part of the file cannot be read or is damaged: a statement never
  // takes unreadable cells for NULLs (Engine::execute answers "Error: Internal error: {what}").
  ColumnView column(std::size_t column) const;
  // Whether column() can answer from memory, without reading the file. Like column(), it may not run for
  // one column on two threads at once.
  bool column_in_memory(std::size_t column) const;
  // The stored row at `position` (< stored_rows()): id = position, created_by = deleted_by = 0; the cells
  // of columns not in `needed` (when given; one flag per schema column) are NULL and their files unread.
  Row stored_row(std::uint64_t position, const std::vector<bool>& needed = {}) const;

  // Every row visible to `snapshot`: stored rows in position order, then pending versions in list order.
  // fn(const Row&) gets the row with its id (position or pending id); stored rows carry created_by 0.
  template <typename Fn>
  void for_each_visible_row(const Snapshot& snapshot, Fn&& fn, const std::vector<bool>& needed = {}) const {
    StoredVisibility visibility(*this, snapshot);
    for (std::uint64_t p = 0; p < stored_rows_; ++p) {
      if (visibility.visible(p)) fn(stored_row(p, needed));
    }
    for (const auto& version : versions_) {
      if (is_row_version(*version) && snapshot.is_visible(*version)) fn(version->to_row());
    }
  }

 private:
  TableView() = default;
  static Result<TableView> open_in(const TableCatalog& tables, LoadedDatabase& db, std::string_view table,
                                   const ViewOptions& options);

  // Whether `snapshot` sees the stored row at `position` as far as its mark goes (none, or not yet seen).
  bool mark_visible(std::uint64_t position, const Snapshot& snapshot) const {
    const std::uint64_t mark = mark_of(position);
    return mark == 0 || snapshot.is_visible(0, mark);
  }

  // The catalog's own schema: the caller keeps the map of loaded databases shared, so it stays unchanged.
  const TableSchema* schema_ = nullptr;
  const LoadedDatabase* db_ = nullptr;
  std::shared_ptr<TableData> data_;
  std::uint64_t stored_rows_ = 0;
  std::vector<std::uint64_t> committed_lengths_;  // per schema column
  DeletedPositions deleted_;
  VersionList versions_;
  std::unordered_map<std::uint64_t, std::uint64_t> marks_;
  std::optional<std::uint64_t> key_id_;
  RowVersionPtr key_version_;
  bool key_only_ = false;
  // The table's cached lists as they were when the view was taken: a column found there covering the view's
  // rows is used without a lock.
  ColumnSetPtr column_set_;
  // The cached list of a column in column_set_, when its type fits, or null.
  const ColumnChunks* set_list(std::size_t column) const;
  mutable std::vector<const ColumnChunks*> columns_;   // per schema column, found on first use
  mutable std::vector<ColumnChunksPtr> read_columns_;  // per schema column: lists this view read or extended
};

}  // namespace vorn::sql
