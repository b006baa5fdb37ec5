#pragma once
// Transaction numbers, the set of running transactions and the row-lock table. One TxnManager serves the
// whole server. There is no rollback: ending a transaction only drops its number from the running set and
// releases its row locks.
//
// Thread safety: every member function may be called from any thread.
// - next_txid_ is atomic; it is advanced under active_mutex_ held exclusively, so a number is in the running
//   set from the moment it is handed out, and oldest_active() never misses a transaction that has begun.
// - active_mutex_ (reader-writer) guards active_: begin() and end_txn() take it for writing,
//   take_snapshot() and oldest_active() for reading.
// - row_locks_mutex_ guards the row-lock table.
// Lock order: the two mutexes are never held together (end_txn releases active_mutex_ before it takes
// row_locks_mutex_). Neither is held while calling out, so callers may hold their own locks (the map of
// loaded databases, a memory store) while they take a snapshot or lock a row; begin() and end_txn() are
// meant to run while the statement holds no other lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/snapshot.hpp"

namespace vorn {

class TxnManager {
 public:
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
  std::atomic<std::uint64_t> next_txid_{1};

  mutable std::shared_mutex active_mutex_;
  // Running number -> the smallest number running when it began. Ordered, so the first entry is the oldest.
  std::map<std::uint64_t, std::uint64_t> active_;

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
};

}  // namespace vorn
