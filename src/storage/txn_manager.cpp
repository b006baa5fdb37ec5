#include "storage/txn_manager.hpp"

namespace vorn {

std::uint64_t TxnManager::begin() {
  std::unique_lock lock(active_mutex_);
  std::uint64_t txid = next_txid_.fetch_add(1);
  std::uint64_t oldest_running = active_.empty() ? txid : active_.begin()->first;
  active_.emplace(txid, oldest_running);
  return txid;
}

Snapshot TxnManager::take_snapshot(std::uint64_t txid) const {
  Snapshot snapshot;
  snapshot.txid = txid;
  std::shared_lock lock(active_mutex_);
  snapshot.active.reserve(active_.size());
  for (const auto& entry : active_) snapshot.active.push_back(entry.first);  // already sorted
  return snapshot;
}

void TxnManager::end_txn(std::uint64_t txid) {
  {
    std::unique_lock lock(active_mutex_);
    active_.erase(txid);
  }
  std::lock_guard lock(row_locks_mutex_);
  auto owned = locks_by_owner_.find(txid);
  if (owned == locks_by_owner_.end()) return;
  for (const RowKey& row : owned->second) row_locks_.erase(row);
  locks_by_owner_.erase(owned);
}

bool TxnManager::lock_row(std::string_view table, std::uint64_t row_id, std::uint64_t txid) {
  RowKey row(std::string(table), row_id);
  std::lock_guard lock(row_locks_mutex_);
  auto [entry, inserted] = row_locks_.try_emplace(row, txid);
  if (!inserted) return entry->second == txid;
  locks_by_owner_[txid].push_back(std::move(row));
  return true;
}

std::uint64_t TxnManager::oldest_active() const {
  std::shared_lock lock(active_mutex_);
  if (active_.empty()) return next_txid_.load();
  return active_.begin()->second;
}

}  // namespace vorn
