#include "sql/engine/freed_keys.hpp"

#include <mutex>
#include <utility>

namespace vorn::sql {

void FreedKeys::add(const std::shared_ptr<LockedIndex>& index, std::string key, std::uint64_t row_id) {
  if (!index_) index_ = index;
  keys_.insert_or_assign(std::move(key), row_id);
}

void FreedKeys::end_with(TxnManager& txn, std::uint64_t txid) {
  if (!index_) {
    txn.end_txn(txid);
    return;
  }
  std::unique_lock lock(index_->mutex);
  txn.end_txn(txid);
  auto& map = index_->index.map;
  for (const auto& [key, row_id] : keys_) {
    auto entry = map.find(key);
    if (entry != map.end() && entry->second == row_id) map.erase(entry);
  }
}

}  // namespace vorn::sql
