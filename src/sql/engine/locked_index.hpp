#pragma once
// LockedIndex: a table's primary-key index behind its reader-writer lock (lock order 4 of engine.hpp). The
// index is reached only through a guard that holds the lock: read() gives a Shared guard with const access
// (look-ups, and UPDATE repointing its own entry through store_entry_id), write() an Exclusive one with
// mutable access (keys taken, dropped or moved, the SERIAL counter). A function that needs the lock held
// takes the guard as a parameter, so a call without it does not compile. The loader, which builds the index
// of a database that no statement can reach yet, reaches it through its LoadingDatabase instead.
//
// A guard takes the lock when it is made and releases it when it goes; it cannot be copied or moved, so a
// guard that exists holds its lock. It costs what the lock costs: a reference and nothing else.
#include <cstdint>
#include <shared_mutex>
#include <string_view>

#include "storage/primary_index.hpp"

namespace vorn::sql {

class LoadingDatabase;

// key = display text of the key value, value = the row's current id (the pending version's id until the
// flusher stores it, then its position). next_row_id is the SERIAL counter. Every table has one; a table
// without a primary key leaves it empty.
class LockedIndex {
 public:
  class Shared {
   public:
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() { locked_.mutex_.unlock_shared(); }

    const storage::PrimaryIndex& operator*() const { return locked_.index_; }
    const storage::PrimaryIndex* operator->() const { return &locked_.index_; }
    // Points the entry of `key` at row `id`; false when there is none. Only for a writer that the row lock
    // keeps alone on the entry (UPDATE keeping its key): the shared lock keeps the entry in its place, and
    // readers under it load ids with load_entry_id. (No index is const: read() is const for look-ups only.)
    bool repoint_entry(std::string_view key, std::uint64_t id) const {
      storage::KeyMap& map = const_cast<LockedIndex&>(locked_).index_.map;
      auto entry = map.find(key);
      if (entry == map.end()) return false;
      storage::store_entry_id(entry->second, id);
      return true;
    }

   private:
    friend class LockedIndex;
    explicit Shared(const LockedIndex& locked) : locked_(locked) { locked_.mutex_.lock_shared(); }

    const LockedIndex& locked_;
  };

  class Exclusive {
   public:
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    ~Exclusive() { locked_.mutex_.unlock(); }

    storage::PrimaryIndex& operator*() { return locked_.index_; }
    storage::PrimaryIndex* operator->() { return &locked_.index_; }
    // Whether this guard holds `locked`'s lock (debug checks of a guard passed beside its index).
    bool holds(const LockedIndex& locked) const { return &locked_ == &locked; }

   private:
    friend class LockedIndex;
    explicit Exclusive(LockedIndex& locked) : locked_(locked) { locked_.mutex_.lock(); }

    LockedIndex& locked_;
  };

  [[nodiscard]] Shared read() const { return Shared(*this); }
  [[nodiscard]] Exclusive write() { return Exclusive(*this); }
  // The index of a database that is still loading: nothing else can see it, so no lock is needed.
  storage::PrimaryIndex& loading(const LoadingDatabase&) { return index_; }

 private:
  mutable std::shared_mutex mutex_;
  storage::PrimaryIndex index_;
};

}  // namespace vorn::sql
