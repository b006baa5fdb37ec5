#pragma once
// Transaction numbers, the set of running transactions and the row-lock table. One TxnManager serves the
// whole server. There is no rollback: ending a transaction only drops its number from the running set and
// releases its row locks.
//
// Thread safety: every member function may be called from any thread.
// - running_mutex_ serialises the changes of the running set (begin() and end_txn()) and guards the
//   horizons; next_txid_ is advanced under it, so a number is in the running set from the moment it is
//   handed out, and oldest_active() never misses a transaction that has begun. The critical sections are a
//   few stores: no allocation unless the list outgrows its capacity.
// - take_snapshot() takes no lock: it copies the running list optimistically and copies again when a change
//   ran meanwhile (a sequence count, odd while the list changes), so snapshots never block begins and ends,
//   nor each other. A copy that meets no change is the running set of one moment, and a number missing from
//   it had ended before that moment, with everything its transaction wrote.
// - row_locks_mutex_ guards the row-lock table; end_txn() skips it when no transaction holds a row lock.
// Lock order: the two mutexes are never held together (end_txn releases running_mutex_ before it takes
// row_locks_mutex_). Neither is held while calling out, so callers may hold their own locks (the map of
// loaded databases, a memory store) while they take a snapshot or lock a row; begin() and end_txn() are
// meant to run while the statement holds no other lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/snapshot.hpp"

namespace vorn {

class TxnManager {
 public:
  TxnManager();
  TxnManager(const TxnManager&) = delete;
  TxnManager& operator=(const TxnManager&) = delete;

  // Hands out the next number (1 for the first) and enters it as running.
  std::uint64_t begin();
  // A copy of the running set together with `txid`.
  Snapshot take_snapshot(std::uint64_t txid) const;
  // Drops `txid` from the running set, then releases every row lock it holds. Call once per begin().
  void end_txn(std::uint64_t txid);
  // Takes the lock on row `row_id` of `table` for `txid`: true when the row was free or already held by
  // `txid`, false when another transaction holds it. Locks are never waited for. `table` names the table
  // across databases (the caller builds it from the database and table names): stored rows are numbered by
  // position, so equal ids of two tables are two different rows.
  bool lock_row(std::string_view table, std::uint64_t row_id, std::uint64_t txid);

  // The lowest transaction number that a running transaction may still count as running: the smallest
  // number that was running when the oldest running transaction began (that one included), or the next
  // number when none runs. A version whose creator and deleter are both below it (0 counts) looks the same
  // to every present and future snapshot, so the flusher may store it. This is never above the smallest
  // running number; it is lower only while a transaction older than the oldest running one was still
  // running when that one began, because its snapshot may still list the older number as running.
  std::uint64_t oldest_active() const;

 private:
  // The running numbers in increasing order, in cells a snapshot may read while a change runs.
  struct RunningList {
    explicit RunningList(std::size_t capacity)
        : numbers(std::make_unique<std::atomic<std::uint64_t>[]>(capacity)), capacity(capacity) {}
    std::unique_ptr<std::atomic<std::uint64_t>[]> numbers;
    std::size_t capacity;
  };

  // Brackets a change of the running list, with running_mutex_ held as `held`: the sequence count is odd in
  // between.
  void begin_change(const std::lock_guard<std::mutex>& held);
  void end_change(const std::lock_guard<std::mutex>& held);
  void grow_list(const std::lock_guard<std::mutex>& held);

  std::atomic<std::uint64_t> next_txid_{1};

  mutable std::mutex running_mutex_;
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<RunningList*> list_{nullptr};
  std::atomic<std::size_t> running_count_{0};
  // Every list made so far: a snapshot may still be reading one that the list outgrew.
  std::vector<std::unique_ptr<RunningList>> lists_;
  // Per running number (same order): the smallest number running when it began.
  std::vector<std::uint64_t> horizons_;

  using RowKey = std::pair<std::string, std::uint64_t>;  // table, row id
  struct RowKeyHash {
    std::size_t operator()(const RowKey& key) const {
      return std::hash<std::string>()(key.first) ^
             (std::hash<std::uint64_t>()(key.second) * 0x9e3779b97f4a7c15ULL);
    }
  };
  std::mutex row_locks_mutex_;
  std::unordered_map<RowKey, std::uint64_t, RowKeyHash> row_locks_;        // row -> owner
  std::unordered_map<std::uint64_t, std::vector<RowKey>> locks_by_owner_;  // owner -> rows
  // The size of locks_by_owner_, readable without its mutex.
  std::atomic<std::size_t> lock_owners_{0};
};

}  // namespace vorn
