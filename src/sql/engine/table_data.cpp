#include "sql/engine/table_data.hpp"

#include <algorithm>

namespace vorn::sql {

TableData::TableData()
    : deleted(std::make_shared<const std::vector<std::uint64_t>>()), index(std::make_shared<LockedIndex>()) {}

ColumnChunksPtr TableData::cached_column(std::string_view column) const {
  std::lock_guard lock(columns_mutex_);
  auto entry = columns_.find(column);
  return entry == columns_.end() ? nullptr : entry->second;
}

void TableData::offer_column(std::string_view column, ColumnChunksPtr list) {
  std::lock_guard lock(columns_mutex_);
  auto entry = columns_.find(column);
  if (entry == columns_.end()) {
    columns_.emplace(std::string(column), std::move(list));
  } else if (entry->second == nullptr || entry->second->size() < list->size()) {
    entry->second = std::move(list);
  }
}

void TableData::extend_cached_column(std::string_view column, std::uint64_t old_end,
                                     std::vector<Value> values, std::uint64_t new_end) {
  std::lock_guard lock(columns_mutex_);
  auto entry = columns_.find(column);
  if (entry == columns_.end() || entry->second == nullptr || entry->second->end_bytes() != old_end) return;
  ColumnChunksPtr list = entry->second->extended(values, new_end);
  // A value the column's type cannot hold is never stored; should one come, readers take the file instead.
  if (list) {
    entry->second = std::move(list);
  } else {
    columns_.erase(entry);
  }
}

void TableData::clear_cached_columns() {
  std::lock_guard lock(columns_mutex_);
  columns_.clear();
}

bool TableData::is_deleted(std::uint64_t position) const {
  return std::binary_search(deleted->begin(), deleted->end(), position);
}

}  // namespace vorn::sql
