#include "storage/txn_manager.hpp"

#include <algorithm>
#include <thread>

namespace vorn {

namespace {

constexpr std::size_t kInitialRunning = 256;

}  // namespace

TxnManager::TxnManager() {
  lists_.push_back(std::make_unique<RunningList>(kInitialRunning));
  list_.store(lists_.back().get());
  horizons_.reserve(kInitialRunning);
}

// The running list is a sequence lock: a change makes sequence_ odd, stores, and makes it even again; a
// snapshot copies the list and keeps the copy only when sequence_ was even and unchanged around it. The two
// standalone fences order the list's relaxed stores and loads against sequence_. ThreadSanitizer does not
// model standalone fences (g++ warns with -Wtsan in the TSan build); it cannot miss a race here, since every
// access to the list is atomic, which TSan never reports.
void TxnManager::begin_change(const std::lock_guard<std::mutex>&) {
  sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}

void TxnManager::end_change(const std::lock_guard<std::mutex>&) {
  sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void TxnManager::grow_list(const std::lock_guard<std::mutex>&) {
  const RunningList& old = *list_.load(std::memory_order_relaxed);
  auto grown = std::make_unique<RunningList>(old.capacity * 2);
  const std::size_t count = running_count_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    grown->numbers[i].store(old.numbers[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  list_.store(grown.get(), std::memory_order_release);
  lists_.push_back(std::move(grown));
}

std::uint64_t TxnManager::begin() {
  std::lock_guard lock(running_mutex_);
  const std::uint64_t txid = next_txid_.fetch_add(1, std::memory_order_relaxed);
  const std::size_t count = running_count_.load(std::memory_order_relaxed);
  begin_change(lock);
  if (count == list_.load(std::memory_order_relaxed)->capacity) grow_list(lock);
  RunningList& list = *list_.load(std::memory_order_relaxed);
  const std::uint64_t oldest_running = count == 0 ? txid : list.numbers[0].load(std::memory_order_relaxed);
  list.numbers[count].store(txid, std::memory_order_relaxed);
  running_count_.store(count + 1, std::memory_order_relaxed);
  horizons_.push_back(oldest_running);
  end_change(lock);
  return txid;
}

Snapshot TxnManager::take_snapshot(std::uint64_t txid) const {
  Snapshot snapshot;
  snapshot.txid = txid;
  for (int attempt = 1;; ++attempt) {
    // A change that is running ends after a few stores, unless its thread was descheduled meanwhile.
    if (attempt % 64 == 0) std::this_thread::yield();
    const std::uint64_t before = sequence_.load(std::memory_order_acquire);
    if ((before & 1) != 0) continue;
    const RunningList& list = *list_.load(std::memory_order_acquire);
    const std::size_t count = running_count_.load(std::memory_order_relaxed);
    if (count <= list.capacity) {
      snapshot.active.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        snapshot.active[i] = list.numbers[i].load(std::memory_order_relaxed);
      }
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == before && count <= list.capacity) return snapshot;
  }
}

void TxnManager::end_txn(std::uint64_t txid) {
  {
    std::lock_guard lock(running_mutex_);
    RunningList& list = *list_.load(std::memory_order_relaxed);
    const std::size_t count = running_count_.load(std::memory_order_relaxed);
    auto number = [&](std::size_t i) { return list.numbers[i].load(std::memory_order_relaxed); };
    // Numbers enter in increasing order, so the list is sorted; the newest ones usually end first.
    std::size_t at = count;
    while (at > 0 && number(at - 1) > txid) --at;
    if (at > 0 && number(at - 1) == txid) {
      --at;
      begin_change(lock);
      for (std::size_t i = at; i + 1 < count; ++i) {
        list.numbers[i].store(number(i + 1), std::memory_order_relaxed);
      }
      running_count_.store(count - 1, std::memory_order_relaxed);
      horizons_.erase(horizons_.begin() + static_cast<std::ptrdiff_t>(at));
      end_change(lock);
    }
  }
  // Only this transaction's own lock_row() adds its entry, and only this call removes it: with no owner at
  // all it certainly holds none.
  if (lock_owners_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lock(row_locks_mutex_);
  auto owned = locks_by_owner_.find(txid);
  if (owned == locks_by_owner_.end()) return;
  for (const RowKey& row : owned->second) row_locks_.erase(row);
  locks_by_owner_.erase(owned);
  lock_owners_.store(locks_by_owner_.size(), std::memory_order_release);
}

bool TxnManager::lock_row(std::string_view table, std::uint64_t row_id, std::uint64_t txid) {
  RowKey row(std::string(table), row_id);
  std::lock_guard lock(row_locks_mutex_);
  auto [entry, inserted] = row_locks_.try_emplace(row, txid);
  if (!inserted) return entry->second == txid;
  locks_by_owner_[txid].push_back(std::move(row));
  lock_owners_.store(locks_by_owner_.size(), std::memory_order_release);
  return true;
}

std::uint64_t TxnManager::oldest_active() const {
  std::lock_guard lock(running_mutex_);
  if (horizons_.empty()) return next_txid_.load(std::memory_order_relaxed);
  return horizons_.front();
}

}  // namespace vorn
