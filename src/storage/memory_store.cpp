/*
 * Keeps each table's versions in a deque and finds them by id through binary search or a hash map,
 * depending on the kind of id and the state of the list. Public calls take the lock and hand the
 * shared_lock or Locked to private helpers as proof, so single calls and multi-step changes run
 * the same code. A flush copies a prefix with settled_prefix and removes it later with
 * remove_prefix, which compares pointers because the list can change in between.
 */
#include "storage/memory_store.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "storage/row_id_generator.hpp"

namespace vorn {

// The deleter is read once, so both tests judge the same value even if a marker sets it meanwhile.
// With oldest_active 10, creator 4 and deleter 12 are not settled; deleter 0 (no mark) or 7 would
// be.
bool is_settled(const RowVersion& version, std::uint64_t oldest_active) {
  std::uint64_t deleter = version.deleter();
  return version.created_by < oldest_active && (deleter == 0 || deleter < oldest_active);
}

// A marked copy has created_by 0, so the creator test alone would let it go while its deletion is
// still undecided; it needs the full test.
bool may_leave_store(const RowVersion& version, std::uint64_t oldest_active) {
  return is_stored_position(version.id) ? is_settled(version, oldest_active)
                                        : version.created_by < oldest_active;
}

// --- TableList ---

void MemoryStore::TableList::append(RowVersionPtr version) {
  const std::uint64_t id = version->id;
  if (is_stored_position(id)) {
    // try_emplace keeps the earlier copy, so look-ups go on giving the first in list order; the
    // flag records that a later one is hidden behind it.
    if (!marks.try_emplace(id, version).second) repeated_marks = true;
  } else if (id > last_pending_id && !out_of_order) {
    last_pending_id = id;
  } else {
    // The first id that is not above the last one ends binary search for this list. After pending
    // ids 5 and 8 (counted from kFirstPendingId), a 6 gets here: rebuild_maps puts 5 and 8 into
    // by_id, then 6 is added below.
    if (!out_of_order) {
      out_of_order = true;
      rebuild_maps();
    }
    by_id.try_emplace(id, version);
    last_pending_id = std::max(last_pending_id, id);
  }
  // A marked copy takes over the last pending id as its order, which keeps the sequence
  // non-decreasing for the binary search.
  entries.push_back(Entry{std::move(version), last_pending_id});
}

const RowVersionPtr* MemoryStore::TableList::find(std::uint64_t id) const {
  if (is_stored_position(id) || out_of_order) {
    const auto& map = is_stored_position(id) ? marks : by_id;
    auto found = map.find(id);
    return found == map.end() ? nullptr : &found->second;
  }
  // The first entry whose order reaches `id` is the version with that id, when the list holds it.
  auto entry = std::lower_bound(entries.begin(), entries.end(), id,
                                [](const Entry& e, std::uint64_t wanted) { return e.order < wanted; });
  // The id must be compared: a search for a missing id lands on the next higher one, or on a
  // marked copy that kept the order of a pending version already removed.
  return entry != entries.end() && entry->version->id == id ? &entry->version : nullptr;
}

// Compares versions by pointer, not by id, so a list that was erased and filled again under the
// same name loses nothing that is not in `prefix`.
std::size_t MemoryStore::TableList::remove_prefix(const VersionList& prefix) {
  std::size_t removed = 0;
  while (removed < prefix.size() && !entries.empty() && entries.front().version == prefix[removed]) {
    RowVersion* version = entries.front().version.get();
    auto& map = is_stored_position(version->id) ? marks : by_id;
    auto entry = map.find(version->id);
    // The map is touched only if it points at this very version; an entry for another version with
    // the same id stays.
    if (entry != map.end() && entry->second.get() == version) map.erase(entry);
    entries.pop_front();
    ++removed;
  }
  // An empty list starts afresh: binary search is possible again, and any pending id counts as in
  // order.
  if (entries.empty()) {
    marks.clear();
    by_id.clear();
    out_of_order = repeated_marks = false;
    last_pending_id = 0;
  } else if (removed > 0 && (repeated_marks || out_of_order)) {
    // A later version with a removed id is now the first one with it.
    rebuild_maps();
  }
  return removed;
}

// Walks the list in order, so the first version with an id wins. by_id is filled only when
// out_of_order is set, so append sets the flag before calling. repeated_marks is worked out anew
// and falls back to false once no repeats are left.
void MemoryStore::TableList::rebuild_maps() {
  marks.clear();
  by_id.clear();
  repeated_marks = false;
  for (const Entry& entry : entries) {
    const std::uint64_t id = entry.version->id;
    if (is_stored_position(id)) {
      if (!marks.try_emplace(id, entry.version).second) repeated_marks = true;
    } else if (out_of_order) {
      by_id.try_emplace(id, entry.version);
    }
  }
}

// --- lookup, under the lock ---

MemoryStore::TableList* MemoryStore::find_table(const Locked&, std::string_view table) {
  auto entry = tables_.find(table);
  return entry == tables_.end() ? nullptr : &entry->second;
}

const MemoryStore::TableList* MemoryStore::find_table(const Held&, std::string_view table) const {
  auto entry = tables_.find(table);
  return entry == tables_.end() ? nullptr : &entry->second;
}

// Creates the list when missing, so it suits calls that add versions; the others use find_table,
// which leaves the map as it is.
MemoryStore::TableList& MemoryStore::table_list(const Locked&, std::string_view table) {
  auto entry = tables_.find(table);
  if (entry == tables_.end()) entry = tables_.emplace(std::string(table), TableList{}).first;
  return entry->second;
}

// An unknown table and an unknown id both give kNotFound; otherwise the result is that of the
// version's own mark.
MarkResult MemoryStore::mark_first(const Held& held, std::string_view table, std::uint64_t id,
                                   std::uint64_t txid) const {
  const TableList* list = find_table(held, table);
  const RowVersionPtr* version = list == nullptr ? nullptr : list->find(id);
  return version == nullptr ? MarkResult::kNotFound : (*version)->mark(txid);
}

// Copies the references, not the versions, so the time under the lock grows with the length of the
// list.
VersionList MemoryStore::versions_of(const Held& held, std::string_view table) const {
  const TableList* list = find_table(held, table);
  if (list == nullptr) return {};
  VersionList versions;
  versions.reserve(list->entries.size());
  for (const Entry& entry : list->entries) versions.push_back(entry.version);
  return versions;
}

bool MemoryStore::any_pending(const Held&) const {
  for (const auto& [name, list] : tables_) {
    // A table whose list was emptied by remove_prefix stays in the map, so the presence of a table
    // proves nothing.
    if (!list.entries.empty()) return true;
  }
  return false;
}

// --- Locked ---

void MemoryStore::Locked::insert(std::string_view table, Row row, std::uint64_t created_by) {
  store_.table_list(*this, table)
      .append(std::make_shared<RowVersion>(row.id, created_by, std::move(row.values)));
}

void MemoryStore::Locked::insert(std::string_view table, RowVersionPtr version) {
  store_.table_list(*this, table).append(std::move(version));
}

MarkResult MemoryStore::Locked::mark_deleted(std::string_view table, std::uint64_t id, std::uint64_t txid) {
  return store_.mark_first(*this, table, id, txid);
}

MarkResult MemoryStore::Locked::mark_stored_row(std::string_view table, std::uint64_t position,
                                                std::vector<Value> values, std::uint64_t txid) {
  TableList& list = store_.table_list(*this, table);
  // Two transactions that delete the same stored row must meet at one copy, whose mark decides
  // between them; a second copy would let both succeed. `values` is dropped in this case.
  if (const RowVersionPtr* copy = list.find(position)) return (*copy)->mark(txid);
  list.append(std::make_shared<RowVersion>(position, 0, std::move(values), txid));
  return MarkResult::kMarked;
}

std::size_t MemoryStore::Locked::remove_prefix(std::string_view table, const VersionList& prefix) {
  TableList* list = store_.find_table(*this, table);
  return list == nullptr ? 0 : list->remove_prefix(prefix);
}

void MemoryStore::Locked::erase_table(std::string_view table) {
  // Erases by iterator, because std::map::erase accepts no string_view before C++23.
  auto entry = store_.tables_.find(table);
  if (entry != store_.tables_.end()) store_.tables_.erase(entry);
}

void MemoryStore::Locked::clear() { store_.tables_.clear(); }

VersionList MemoryStore::Locked::snapshot(std::string_view table) const {
  return store_.versions_of(*this, table);
}

bool MemoryStore::Locked::has_pending() const { return store_.any_pending(*this); }

// --- MemoryStore: each call takes the lock itself ---

void MemoryStore::insert(std::string_view table, Row row, std::uint64_t created_by) {
  with_write_lock([&](Locked& store) { store.insert(table, std::move(row), created_by); });
}

void MemoryStore::insert(std::string_view table, RowVersionPtr version) {
  with_write_lock([&](Locked& store) { store.insert(table, std::move(version)); });
}

MarkResult MemoryStore::mark_deleted(std::string_view table, std::uint64_t id, std::uint64_t txid) {
  const std::shared_lock lock(mutex_);
  return mark_first(lock, table, id, txid);
}

MarkResult MemoryStore::mark_stored_row(std::string_view table, std::uint64_t position,
                                        std::vector<Value> values, std::uint64_t txid) {
  // Takes the exclusive lock although it may only mark: the look-up and the append have to be one
  // step, or two callers could each append a copy.
  return with_write_lock(
      [&](Locked& store) { return store.mark_stored_row(table, position, std::move(values), txid); });
}

VersionList MemoryStore::snapshot(std::string_view table) const {
  const std::shared_lock lock(mutex_);
  return versions_of(lock, table);
}

RowVersionPtr MemoryStore::find_version(std::string_view table, std::uint64_t id) const {
  const std::shared_lock lock(mutex_);
  const TableList* list = find_table(lock, table);
  if (list == nullptr) return nullptr;
  const RowVersionPtr* version = list->find(id);
  // The reference is copied before the lock is released, so the version outlives its removal from
  // the list.
  return version == nullptr ? nullptr : *version;
}

VersionList MemoryStore::settled_prefix(std::string_view table, std::uint64_t oldest_active) const {
  VersionList prefix;
  const std::shared_lock lock(mutex_);
  const TableList* list = find_table(lock, table);
  if (list == nullptr) return prefix;
  for (const Entry& entry : list->entries) {
    // Stops at the first version that has to stay, even if later ones could go, because removal
    // works from the front only. With oldest_active 10 and unmarked pending versions created by 3,
    // 12 and 5, the prefix is just the first.
    if (!may_leave_store(*entry.version, oldest_active)) break;
    prefix.push_back(entry.version);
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
  const std::shared_lock lock(mutex_);
  return any_pending(lock);
}

// Marked copies of stored rows count too, so this is the length of the list, not a number of new
// rows.
std::size_t MemoryStore::pending_count(std::string_view table) const {
  const std::shared_lock lock(mutex_);
  const TableList* list = find_table(lock, table);
  return list == nullptr ? 0 : list->entries.size();
}

std::vector<std::string> MemoryStore::pending_tables() const {
  std::vector<std::string> names;
  const std::shared_lock lock(mutex_);
  for (const auto& [name, list] : tables_) {
    if (!list.entries.empty()) names.push_back(name);
  }
  return names;
}

}  // namespace vorn
