#include "sql/engine/table_view.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "sql/engine/loaded_database.hpp"
#include "storage/column_file.hpp"

namespace vorn::sql {

Result<TableView> TableView::open(LoadedDatabase& db, std::string_view table, const ViewOptions& options) {
  const TableSchema* schema = db.tables().get_table(table);
  if (schema == nullptr) return make_error("Table '" + std::string(table) + "' does not exist");
  TableView view;
  view.schema_ = *schema;
  view.table_folder_ = storage::table_folder_path(db.folder(), table);
  view.data_ = db.table_data(table);
  view.columns_.resize(schema->columns.size());
  view.committed_lengths_.reserve(schema->columns.size());
  {
    std::shared_lock commit(db.commit_lock());
    const TableData& data = *view.data_;
    view.stored_rows_ = data.state.stored_rows;
    for (const ColumnDef& column : schema->columns) {
      view.committed_lengths_.push_back(data.state.committed_length(column.name));
    }
    view.deleted_ = data.deleted;
    if (options.key) {
      std::shared_lock index(data.index->mutex);
      const auto& map = data.index->index.map;
      auto entry = map.find(*options.key);
      if (entry != map.end()) view.key_id_ = entry->second;
      view.versions_ = db.memtable().snapshot(table);
    } else {
      view.versions_ = db.memtable().snapshot(table);
    }
  }
  for (const auto& version : view.versions_) {
    if (!is_row_version(*version)) view.marks_.emplace(version->id, version->deleter());
  }
  return view;
}

bool TableView::is_deleted(std::uint64_t position) const {
  return std::binary_search(deleted_->begin(), deleted_->end(), position);
}

std::uint64_t TableView::mark_of(std::uint64_t position) const {
  if (marks_.empty()) return 0;
  auto entry = marks_.find(position);
  return entry == marks_.end() ? 0 : entry->second;
}

bool TableView::is_stored_visible(std::uint64_t position, const Snapshot& snapshot) const {
  if (position >= stored_rows_ || is_deleted(position)) return false;
  std::uint64_t mark = mark_of(position);
  return mark == 0 || snapshot.is_visible(0, mark);
}

ColumnView TableView::column(std::size_t column) const {
  if (columns_[column]) return ColumnView(columns_[column], stored_rows_);
  const ColumnDef& def = schema_.columns[column];
  const std::uint64_t committed = committed_lengths_[column];
  ColumnChunksPtr list = data_->cached_column(def.name);
  // A cached list may cover more rows than this view (the flusher extended it since); one that covers
  // fewer is extended from its end when that lies inside the committed part of the file, else re-read.
  if (list && list->size() < stored_rows_ && list->end_bytes() > committed) list = nullptr;
  if (!list || list->size() < stored_rows_) {
    const std::uint64_t base_rows = list ? list->size() : 0;
    const std::uint64_t begin = list ? list->end_bytes() : 0;
    std::vector<Value> values;
    std::uint64_t end = begin;
    if (committed > begin) {
      storage::ColumnValues read = storage::read_column_range(
          storage::column_file_path(table_folder_, def.name), def.data_type, {begin, committed});
      values = std::move(read.values);
      end = read.end;
    }
    if (base_rows + values.size() != stored_rows_) {
      // A damaged or short file: keep positions aligned (missing cells read as NULL, extra ones are dropped).
      std::fprintf(stderr, "WARNING: column file %s holds %llu rows where %llu are stored\n",
                   storage::column_file_path(table_folder_, def.name).string().c_str(),
                   static_cast<unsigned long long>(base_rows + values.size()),
                   static_cast<unsigned long long>(stored_rows_));
      values.resize(stored_rows_ - base_rows);
      end = committed;
    }
    list = list ? list->extended(std::move(values), end) : ColumnChunks::make(std::move(values), end);
    data_->offer_column(def.name, list);
  }
  columns_[column] = list;
  return ColumnView(list, stored_rows_);
}

Row TableView::stored_row(std::uint64_t position, const std::vector<bool>& needed) const {
  Row row;
  row.id = position;
  row.values.resize(schema_.columns.size());
  for (std::size_t i = 0; i < schema_.columns.size(); ++i) {
    if (!needed.empty() && !needed[i]) continue;
    row.values[i] = column(i).at(position);
  }
  return row;
}

}  // namespace vorn::sql
