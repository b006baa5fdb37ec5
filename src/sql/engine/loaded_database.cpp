/*
 * Opens a database from its folder and hands out its per-table data by name. Callers get shared
 * pointers, so data erased from the map lives on while a caller still holds it. data_mutex_ covers
 * the map alone, not what its entries point to.
 */
#include "sql/engine/loaded_database.hpp"

namespace vorn::sql {

// folder_ is declared before tables_ and wal_, so both open from the member, not from the
// moved-from parameter.
LoadedDatabase::LoadedDatabase(std::string name, std::filesystem::path folder)
    : name_(std::move(name)),
      folder_(std::move(folder)),
      tables_(TableCatalog::open(folder_ / "catalog.bin")),
      wal_(folder_) {}

std::shared_ptr<TableData> LoadedDatabase::table_data(std::string_view table) {
  std::lock_guard lock(data_mutex_);
  auto entry = data_.find(table);
  if (entry == data_.end()) entry = data_.emplace(std::string(table), std::make_shared<TableData>()).first;
  return entry->second;
}

std::shared_ptr<TableData> LoadedDatabase::find_table_data(std::string_view table) const {
  std::lock_guard lock(data_mutex_);
  auto entry = data_.find(table);
  return entry == data_.end() ? nullptr : entry->second;
}

std::vector<std::pair<std::string, std::shared_ptr<TableData>>> LoadedDatabase::all_table_data() const {
  std::lock_guard lock(data_mutex_);
  return {data_.begin(), data_.end()};
}

void LoadedDatabase::erase_table_data(const MapExclusive&, std::string_view table) {
  std::lock_guard lock(data_mutex_);
  auto entry = data_.find(table);
  if (entry != data_.end()) data_.erase(entry);
}

}  // namespace vorn::sql
