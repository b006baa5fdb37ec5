#include "sql/engine/table_view.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "sql/engine/loaded_database.hpp"
#include "storage/column_file.hpp"
#include "storage/file_io.hpp"

namespace vorn::sql {

namespace {

// The values of bytes [begin, end) of a column file, all of which are committed: any shortfall is an I/O
// error or damage, and is reported instead of being read as fewer rows.
Result<storage::ColumnCellValues> read_committed_range(const std::filesystem::path& file, DataType type,
                                                       std::uint64_t begin, std::uint64_t end) {
  auto fail = [&](const std::string& why) { return make_error("IO Error " + file.string() + ": " + why); };
  Result<io::ReadFile> opened = io::ReadFile::open(file);
  if (!opened) return fail(opened.error());
  if (Status sought = opened->seek(begin); !sought) return fail(sought.message());
  std::string bytes(end - begin, '\0');
  for (std::size_t done = 0; done < bytes.size();) {
    Result<std::size_t> n = opened->read(bytes.data() + done, bytes.size() - done);
    if (!n) return fail(n.error());
    if (*n == 0) return fail("the file ends before its committed length " + std::to_string(end));
    done += *n;
  }
  storage::ColumnCellValues cells = storage::decode_column_cells(bytes, type);
  if (cells.end != bytes.size()) return fail("damaged block at byte " + std::to_string(begin + cells.end));
  cells.end = end;
  return cells;
}

}  // namespace

Result<TableView> TableView::open(const MapAccess& map, LoadedDatabase& db, std::string_view table,
                                  const ViewOptions& options) {
  return open_in(db.tables(map), db, table, options);
}

Result<TableView> TableView::open(const LoadingDatabase& loading, LoadedDatabase& db, std::string_view table,
                                  const ViewOptions& options) {
  return open_in(db.tables(loading), db, table, options);
}

Result<TableView> TableView::open_in(const TableCatalog& tables, LoadedDatabase& db, std::string_view table,
                                     const ViewOptions& options) {
  const TableSchema* schema = tables.get_table(table);
  if (schema == nullptr) return make_error("Table '" + std::string(table) + "' does not exist");
  TableView view;
  view.schema_ = schema;
  view.db_ = &db;
  view.data_ = db.table_data(table);
  view.key_only_ = options.key.has_value() && options.key_only;
  view.columns_.resize(schema->columns.size());
  view.read_columns_.resize(schema->columns.size());
  view.committed_lengths_.reserve(schema->columns.size());
  {
    std::shared_lock commit(db.commit_lock());
    const TableData& data = *view.data_;
    const StoredState& stored = data.stored(commit);
    view.stored_rows_ = stored.state.stored_rows;
    for (const ColumnDef& column : schema->columns) {
      view.committed_lengths_.push_back(stored.state.committed_length(column.name));
    }
    view.deleted_ = stored.deleted;
    view.column_set_ = data.cached_columns();
    if (options.key) {
      const LockedIndex::Shared index = data.index->read();
      const auto& map = index->map;
      auto entry = map.find(*options.key);
      if (entry != map.end()) {
        const std::uint64_t id = storage::load_entry_id(entry->second);
        if (id != storage::kKeyBeingWritten) view.key_id_ = id;
      }
      if (view.key_only_) {
        // A stored position's marked copy and a pending version both carry the id the index names.
        if (view.key_id_) view.key_version_ = db.memtable().find_version(table, *view.key_id_);
      } else {
        view.versions_ = db.memtable().snapshot(table);
      }
    } else {
      view.versions_ = db.memtable().snapshot(table);
    }
  }
  if (view.key_version_ && !is_row_version(*view.key_version_)) {
    view.marks_.emplace(view.key_version_->id, view.key_version_->deleter());
    view.key_version_ = nullptr;
  }
  for (const auto& version : view.versions_) {
    if (!is_row_version(*version)) view.marks_.emplace(version->id, version->deleter());
  }
  return view;
}

bool TableView::is_deleted(std::uint64_t position) const { return deleted_->contains(position); }

std::uint64_t TableView::visible_stored_count(const Snapshot& snapshot) const {
  std::uint64_t hidden = deleted_->count_below(stored_rows_);
  // Each position has at most one entry in marks_; a deleted position is hidden already.
  for (const auto& [position, mark] : marks_) {
    if (position < stored_rows_ && !is_deleted(position) && !snapshot.is_visible(0, mark)) ++hidden;
  }
  return stored_rows_ - hidden;
}

std::uint64_t TableView::mark_of(std::uint64_t position) const {
  if (marks_.empty()) return 0;
  auto entry = marks_.find(position);
  return entry == marks_.end() ? 0 : entry->second;
}

bool TableView::is_stored_visible(std::uint64_t position, const Snapshot& snapshot) const {
  return position < stored_rows_ && !is_deleted(position) && mark_visible(position, snapshot);
}

const ColumnChunks* TableView::set_list(std::size_t column) const {
  const ColumnDef& def = schema_->columns[column];
  auto entry = column_set_->find(def.name);
  if (entry == column_set_->end() || !entry->second || entry->second->type() != def.data_type) return nullptr;
  return entry->second.get();
}

ColumnView TableView::column(std::size_t column) const {
  if (columns_[column]) return ColumnView(columns_[column], stored_rows_);
  if (const ColumnChunks* cached = set_list(column); cached && cached->size() >= stored_rows_) {
    columns_[column] = cached;
    return ColumnView(cached, stored_rows_);
  }
  const ColumnDef& def = schema_->columns[column];
  const std::uint64_t committed = committed_lengths_[column];
  // The table's list as it is now: another statement may have read the column since the view was taken.
  // A cached list may cover more rows than this view (the flusher extended it since); one that covers
  // fewer is extended from its end when that lies inside the committed part of the file, else re-read.
  auto usable_cached = [&] {
    ColumnChunksPtr cached = data_->cached_column(def.name);
    if (cached && cached->size() < stored_rows_ && cached->end_bytes() > committed) cached = nullptr;
    if (cached && cached->type() != def.data_type) cached = nullptr;
    return cached;
  };
  ColumnChunksPtr list = usable_cached();
  std::unique_lock<std::mutex> loading;
  if (!list || list->size() < stored_rows_) {
    // One statement reads a column at a time; the others wait and take what it cached. Otherwise every
    // session starting on a cold table would read and decipher each column itself, all at once, and hold a
    // copy of each at the same time.
    loading = data_->lock_column_load(def.name);
    list = usable_cached();
  }
  if (!list || list->size() < stored_rows_) {
    const std::filesystem::path table_folder = storage::table_folder_path(db_->folder(), schema_->name);
    const std::uint64_t base_rows = list ? list->size() : 0;
    const std::uint64_t begin = list ? list->end_bytes() : 0;
    storage::ColumnCells cells(def.data_type);
    if (committed > begin) {
      auto read = read_committed_range(storage::column_file_path(table_folder, def.name), def.data_type,
                                       begin, committed);
      // A statement must not take unreadable cells for NULLs (an UPDATE would write them back).
      if (!read) throw std::runtime_error(read.error());
      cells = std::move(read->cells);
    }
    if (base_rows + cells.size() != stored_rows_) {
      throw std::runtime_error("Column file " + storage::column_file_path(table_folder, def.name).string() +
                               " holds " + std::to_string(base_rows + cells.size()) + " rows where " +
                               std::to_string(stored_rows_) + " are stored");
    }
    const std::uint64_t end = committed;
    list = list ? list->extended(std::move(cells), end) : ColumnChunks::make(std::move(cells), end);
    data_->offer_column(def.name, list);
  }
  columns_[column] = list.get();
  read_columns_[column] = std::move(list);
  return ColumnView(columns_[column], stored_rows_);
}

bool TableView::column_in_memory(std::size_t column) const {
  if (columns_[column]) return true;
  const ColumnChunks* cached = set_list(column);
  if (!cached || cached->size() < stored_rows_) return false;
  columns_[column] = cached;  // what column() would take: kept, so it is not looked up again
  return true;
}

Row TableView::stored_row(std::uint64_t position, const std::vector<bool>& needed) const {
  Row row;
  row.id = position;
  row.values.resize(schema_->columns.size());
  for (std::size_t i = 0; i < schema_->columns.size(); ++i) {
    if (!needed.empty() && !needed[i]) continue;
    row.values[i] = column(i).at(position);
  }
  return row;
}

}  // namespace vorn::sql
