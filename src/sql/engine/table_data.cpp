/*
 * Keeps a table's cached column lists behind a pointer to an immutable set. A change copies the
 * set, edits the copy and swaps the pointer under columns_mutex_, so a reader that took the old
 * set keeps a consistent view. offer_column puts in a list made elsewhere, while prepare_extension
 * and apply_extension grow a cached one in two steps, with no lock held between them.
 */
#include "sql/engine/table_data.hpp"

#include <algorithm>

namespace vorn::sql {

TableData::TableData()
    : index(std::make_shared<LockedIndex>()),
      stored_{storage::TableState{}, std::make_shared<const storage::PositionSet>(), false},
      columns_(std::make_shared<const ColumnSet>()) {}

ColumnChunksPtr TableData::cached_column(std::string_view column) const {
  std::lock_guard lock(columns_mutex_);
  auto entry = columns_->find(column);
  return entry == columns_->end() ? nullptr : entry->second;
}

ColumnSetPtr TableData::cached_columns() const {
  std::lock_guard lock(columns_mutex_);
  return columns_;
}

void TableData::offer_column(std::string_view column, ColumnChunksPtr list) {
  std::lock_guard lock(columns_mutex_);
  auto entry = columns_->find(column);
  // When two lists of one column are offered, the longer stays; at equal size the one already
  // cached does.
  if (entry != columns_->end() && entry->second != nullptr && entry->second->size() >= list->size()) return;
  auto next = std::make_shared<ColumnSet>(*columns_);
  (*next)[std::string(column)] = std::move(list);
  columns_ = std::move(next);
}

std::optional<TableData::ColumnExtension> TableData::prepare_extension(std::string_view column,
                                                                       std::uint64_t old_end,
                                                                       const std::vector<Value>& values,
                                                                       std::uint64_t new_end) const {
  ColumnChunksPtr from = cached_column(column);
  if (from == nullptr || from->end_bytes() != old_end) return std::nullopt;
  // A value the column's type cannot hold is never stored; should one come, readers take the file instead.
  ColumnChunksPtr to = from->extended(values, new_end);
  return ColumnExtension{std::string(column), std::move(from), std::move(to)};
}

void TableData::apply_extension(ColumnExtension extension) {
  std::lock_guard lock(columns_mutex_);
  auto entry = columns_->find(extension.column);
  // The pointers are compared, not the contents: if the list was replaced or cleared since
  // prepare_extension, the extension is discarded. Holding from keeps its address from being
  // reused by a newer list.
  if (entry == columns_->end() || entry->second != extension.from) return;
  auto next = std::make_shared<ColumnSet>(*columns_);
  if (extension.to) {
    (*next)[extension.column] = std::move(extension.to);
  } else {
    next->erase(extension.column);
  }
  columns_ = std::move(next);
}

void TableData::clear_cached_columns() {
  std::lock_guard lock(columns_mutex_);
  columns_ = std::make_shared<const ColumnSet>();
}

std::unique_lock<std::mutex> TableData::lock_column_load(std::string_view column) {
  // The load mutex is locked after columns_mutex_ is released, so waiting for a load does not
  // block readers of the cache. Entries are never removed from load_mutexes_, so the raw pointer
  // stays valid as long as the TableData.
  std::mutex* load_mutex = nullptr;
  {
    std::lock_guard lock(columns_mutex_);
    auto entry = load_mutexes_.find(column);
    if (entry == load_mutexes_.end()) {
      entry = load_mutexes_.emplace(std::string(column), std::make_unique<std::mutex>()).first;
    }
    load_mutex = entry->second.get();
  }
  return std::unique_lock<std::mutex>(*load_mutex);
}

}  // namespace vorn::sql
