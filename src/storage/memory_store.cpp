#include "storage/memory_store.hpp"

#include <memory>
#include <utility>

namespace vorn {

bool is_settled(const RowVersion& version, std::uint64_t oldest_active) {
  std::uint64_t deleter = version.deleter();
  return version.created_by < oldest_active && (deleter == 0 || deleter < oldest_active);
}

// --- TableList ---

void MemoryStore::TableList::append(RowVersionPtr version) {
  auto [entry, inserted] = first_by_id.try_emplace(version->id, version);
  if (!inserted) has_repeated_ids = true;
  versions.push_back(std::move(version));
}

RowVersion* MemoryStore::TableList::find(std::uint64_t id) const {
  auto entry = first_by_id.find(id);
  return entry == first_by_id.end() ? nullptr : entry->second.get();
}

std::size_t MemoryStore::TableList::remove_prefix(const VersionList& prefix) {
  std::size_t removed = 0;
  while (removed < prefix.size() && !versions.empty() && versions.front() == prefix[removed]) {
    RowVersion* version = versions.front().get();
    auto entry = first_by_id.find(version->id);
    if (entry != first_by_id.end() && entry->second.get() == version) first_by_id.erase(entry);
    versions.pop_front();
    ++removed;
  }
  // A later version with a removed id is now the first one with it.
  if (removed > 0 && has_repeated_ids) rebuild_index();
  return removed;
}

void MemoryStore::TableList::rebuild_index() {
  first_by_id.clear();
  has_repeated_ids = false;
  for (const auto& version : versions) {
    if (!first_by_id.try_emplace(version->id, version).second) has_repeated_ids = true;
  }
}

// --- lookup ---

MemoryStore::TableList* MemoryStore::find_table(std::string_view table) {
  auto entry = tables_.find(table);
  return entry == tables_.end() ? nullptr : &entry->second;
}

const MemoryStore::TableList* MemoryStore::find_table(std::string_view table) const {
  auto entry = tables_.find(table);
  return entry == tables_.end() ? nullptr : &entry->second;
}

MemoryStore::TableList& MemoryStore::table_list(std::string_view table) {
  auto entry = tables_.find(table);
  if (entry == tables_.end()) entry = tables_.emplace(std::string(table), TableList{}).first;
  return entry->second;
}

// Marking needs only the shared lock: the version's compare-and-swap settles a race between markers.
MarkResult MemoryStore::mark_unlocked(std::string_view table, std::uint64_t id, std::uint64_t txid) const {
  const TableList* list = find_table(table);
  RowVersion* version = list == nullptr ? nullptr : list->find(id);
  return version == nullptr ? MarkResult::kNotFound : version->mark(txid);
}

VersionList MemoryStore::snapshot_unlocked(std::string_view table) const {
  const TableList* list = find_table(table);
  if (list == nullptr) return {};
  return VersionList(list->versions.begin(), list->versions.end());
}

bool MemoryStore::has_pending_unlocked() const {
  for (const auto& [name, list] : tables_) {
    if (!list.versions.empty()) return true;
  }
  return false;
}

// --- Locked: the caller holds the write lock ---

void MemoryStore::Locked::insert(std::string_view table, Row row, std::uint64_t created_by) {
  store_.table_list(table).append(std::make_shared<RowVersion>(row.id, created_by, std::move(row.values)));
}

MarkResult MemoryStore::Locked::mark_deleted(std::string_view table, std::uint64_t id, std::uint64_t txid) {
  return store_.mark_unlocked(table, id, txid);
}

MarkResult MemoryStore::Locked::mark_stored_row(std::string_view table, std::uint64_t position,
                                                std::vector<Value> values, std::uint64_t txid) {
  TableList& list = store_.table_list(table);
  if (RowVersion* copy = list.find(position)) return copy->mark(txid);
  list.append(std::make_shared<RowVersion>(position, 0, std::move(values), txid));
  return MarkResult::kMarked;
}

std::size_t MemoryStore::Locked::remove_prefix(std::string_view table, const VersionList& prefix) {
  TableList* list = store_.find_table(table);
  return list == nullptr ? 0 : list->remove_prefix(prefix);
}

void MemoryStore::Locked::erase_table(std::string_view table) {
  auto entry = store_.tables_.find(table);
  if (entry != store_.tables_.end()) store_.tables_.erase(entry);
}

void MemoryStore::Locked::clear() { store_.tables_.clear(); }

VersionList MemoryStore::Locked::snapshot(std::string_view table) const {
  return store_.snapshot_unlocked(table);
}

bool MemoryStore::Locked::has_pending() const { return store_.has_pending_unlocked(); }

// --- MemoryStore: each call takes the lock itself ---

void MemoryStore::insert(std::string_view table, Row row, std::uint64_t created_by) {
  with_write_lock([&](Locked& store) { store.insert(table, std::move(row), created_by); });
}

MarkResult MemoryStore::mark_deleted(std::string_view table, std::uint64_t id, std::uint64_t txid) {
  std::shared_lock lock(mutex_);
  return mark_unlocked(table, id, txid);
}

MarkResult MemoryStore::mark_stored_row(std::string_view table, std::uint64_t position,
                                        std::vector<Value> values, std::uint64_t txid) {
  return with_write_lock(
      [&](Locked& store) { return store.mark_stored_row(table, position, std::move(values), txid); });
}

VersionList MemoryStore::snapshot(std::string_view table) const {
  std::shared_lock lock(mutex_);
  return snapshot_unlocked(table);
}

RowVersionPtr MemoryStore::find_version(std::string_view table, std::uint64_t id) const {
  std::shared_lock lock(mutex_);
  const TableList* list = find_table(table);
  if (list == nullptr) return nullptr;
  auto entry = list->first_by_id.find(id);
  return entry == list->first_by_id.end() ? nullptr : entry->second;
}

VersionList MemoryStore::settled_prefix(std::string_view table, std::uint64_t oldest_active) const {
  VersionList prefix;
  std::shared_lock lock(mutex_);
  const TableList* list = find_table(table);
  if (list == nullptr) return prefix;
  for (const auto& version : list->versions) {
    if (!is_settled(*version, oldest_active)) break;
    prefix.push_back(version);
  }
  return prefix;
}

std::size_t MemoryStore::remove_prefix(std::string_view table, const VersionList& prefix) {
  return with_write_lock([&](Locked& store) { return store.remove_prefix(table, prefix); });
}

void MemoryStore::erase_table(std::string_view table) {
  with_write_lock([&](Locked& store) { store.erase_table(table); });
}

void MemoryStore::clear() {
  with_write_lock([](Locked& store) { store.clear(); });
}

bool MemoryStore::has_pending() const {
  std::shared_lock lock(mutex_);
  return has_pending_unlocked();
}

std::size_t MemoryStore::pending_count(std::string_view table) const {
  std::shared_lock lock(mutex_);
  const TableList* list = find_table(table);
  return list == nullptr ? 0 : list->versions.size();
}

std::vector<std::string> MemoryStore::pending_tables() const {
  std::vector<std::string> names;
  std::shared_lock lock(mutex_);
  for (const auto& [name, list] : tables_) {
    if (!list.versions.empty()) names.push_back(name);
  }
  return names;
}

}  // namespace vorn
