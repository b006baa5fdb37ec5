#pragma once
// MemoryStore: one database's pending row versions, a list per table in insertion order. New and changed
// rows wait here (and in the database's log) until the flusher stores them in the column files.
//
// Row ids are normally unique in a list (see row_id_generator.hpp); where one repeats, the operations that
// look for an id take the first version in list order.
//
// Deletion marks on stored rows: deleting or replacing a row of the column files puts a copy of it (id = its
// position, created_by 0) into the list, already marked (mark_stored_row). Such a copy is a mark, not a row.
//
// Thread safety: one reader-writer lock guards the whole map. insert(), mark_stored_row() and the direct
// changes take it exclusively; mark_deleted(), snapshot() and the read-only look-ups take it shared (two
// markers of one version are kept apart by the version's compare-and-swap: the first one wins). Readers get
// shared references and evaluate versions outside the lock. No other lock is taken while this one is held,
// so a caller may hold the log's mutex (Wal::Locked) or the map of loaded databases around any call.
#include <cassert>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/adaptive_shared_mutex.hpp"
#include "storage/row_version.hpp"
#include "types/row.hpp"

namespace vorn {

// A settled version: its creator and, when it is marked, its deleter are below `oldest_active`
// (TxnManager::oldest_active), so every present and future snapshot sees it alike.
bool is_settled(const RowVersion& version, std::uint64_t oldest_active);
// A version the flusher may move out of the store: a settled one, or a new version whose creator is settled
// and whose deletion mark is not yet. The flusher stores the latter as a row and turns its mark into a
// marked copy of the new position, as for a mark that lands during a pass, so snapshots that do not see the
// deletion still see the row. (Waiting for such marks instead lets one mark on an old pending version hold
// back every version after it: under a steady load of UPDATEs the pending list then grows without end.)
bool may_leave_store(const RowVersion& version, std::uint64_t oldest_active);

class MemoryStore {
 public:
  // The store's operations under its write lock, for changes that must happen in one step that no reader or
  // marker can interleave with. Only with_write_lock makes one, holding the lock exclusively for as long as
  // the Locked exists.
  class Locked {
   public:
    void insert(std::string_view table, Row row, std::uint64_t created_by);
    void insert(std::string_view table, RowVersionPtr version);
    MarkResult mark_deleted(std::string_view table, std::uint64_t id, std::uint64_t txid);
    MarkResult mark_stored_row(std::string_view table, std::uint64_t position, std::vector<Value> values,
                               std::uint64_t txid);
    // Removes the versions of `prefix` from the front of the table's list, stopping at the first one that
    // is not there (another change removed the list meanwhile); gives how many it removed.
    std::size_t remove_prefix(std::string_view table, const VersionList& prefix);
    void erase_table(std::string_view table);
    void clear();
    VersionList snapshot(std::string_view table) const;
    bool has_pending() const;

   private:
    friend class MemoryStore;
    explicit Locked(MemoryStore& store) : store_(store) {}
    MemoryStore& store_;
  };

  // Appends a live version with the row's id and values, created by `created_by`; the row's own numbers
  // are not used.
  void insert(std::string_view table, Row row, std::uint64_t created_by);
  // Appends `version` as it is (made by a VersionAllocator, say).
  void insert(std::string_view table, RowVersionPtr version);
  // Marks the first version with `id` as deleted by `txid`. kMarkedByOther is a write conflict.
  MarkResult mark_deleted(std::string_view table, std::uint64_t id, std::uint64_t txid);
  // Marks the stored row at `position` as deleted by `txid`: marks its copy when the list holds one, else
  // appends a copy (created_by 0, `values`) that carries the mark from the start, so the flusher never sees
  // an unmarked copy of a stored row.
  MarkResult mark_stored_row(std::string_view table, std::uint64_t position, std::vector<Value> values,
                             std::uint64_t txid);
  // Shared references to the table's versions in list order; empty for an unknown table.
  VersionList snapshot(std::string_view table) const;
  // The first version with `id` in the table's list (a pending version, or the marked copy of a stored
  // position), or null. It costs a binary search over the list (a hash look-up for a marked copy).
  RowVersionPtr find_version(std::string_view table, std::uint64_t id) const;

  // For the flusher: a copy of the longest prefix of the table's list whose versions may all leave the
  // store (may_leave_store). The list is left as it is; remove exactly this prefix later with
  // Locked::remove_prefix.
  VersionList settled_prefix(std::string_view table, std::uint64_t oldest_active) const;
  std::size_t remove_prefix(std::string_view table, const VersionList& prefix);
  void erase_table(std::string_view table);  // DROP TABLE
  void clear();                              // RESTORE
  // True when some table's list holds a version.
  bool has_pending() const;
  std::size_t pending_count(std::string_view table) const;
  // Names of the tables whose list holds a version, in name order.
  std::vector<std::string> pending_tables() const;

  template <typename Fn>
  decltype(auto) with_write_lock(Fn&& fn) {
    std::unique_lock lock(mutex_);
    Locked locked(*this);
    return std::forward<Fn>(fn)(locked);
  }

 private:
  // One table's versions in list order. Pending ids come from the database's generator in increasing order,
  // so a pending version is found by binary search over `order` (the highest pending id up to and including
  // each entry, non-decreasing along the list) without a map entry per version. Marked copies of stored rows
  // (ids below kFirstPendingId) are found through `marks`. Should a pending id ever repeat or arrive out of
  // order (a log replayed out of order), the list keeps every pending id in `by_id` instead until it empties.
  struct Entry {
    RowVersionPtr version;
    std::uint64_t order;
  };
  struct TableList {
    std::deque<Entry> entries;
    std::uint64_t last_pending_id = 0;
    std::unordered_map<std::uint64_t, RowVersionPtr> marks;  // first marked copy by position
    std::unordered_map<std::uint64_t, RowVersionPtr> by_id;  // first pending version by id, once out of order
    bool out_of_order = false;
    bool repeated_marks = false;

    void append(RowVersionPtr version);
    const RowVersionPtr* find(std::uint64_t id) const;
    std::size_t remove_prefix(const VersionList& prefix);
    void rebuild_maps();
  };

  // What the helpers below that only read the map take: the lock held shared (a shared_lock of mutex_) or
  // exclusively (a Locked), either of which converts to it. It holds nothing and costs nothing.
  class Held {
   public:
    Held(const std::shared_lock<AdaptiveSharedMutex>& lock) {
      assert(lock.owns_lock());
      (void)lock;
    }
    Held(const Locked& locked) { (void)locked; }
  };

  TableList* find_table(const Locked& held, std::string_view table);
  const TableList* find_table(const Held& held, std::string_view table) const;
  TableList& table_list(const Locked& held, std::string_view table);
  // Marking needs only the shared lock: the version's compare-and-swap settles a race between markers.
  MarkResult mark_first(const Held& held, std::string_view table, std::uint64_t id, std::uint64_t txid) const;
  VersionList versions_of(const Held& held, std::string_view table) const;
  bool any_pending(const Held& held) const;

  mutable AdaptiveSharedMutex mutex_;
  std::map<std::string, TableList, std::less<>> tables_;
};

}  // namespace vorn
