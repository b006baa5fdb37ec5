#include "sql/engine/freed_keys.hpp"

#include <utility>

namespace vorn::sql {

void FreedKeys::add(const std::shared_ptr<LockedIndex>& index, std::string key) {
  if (!index_) index_ = index;
  keys_.insert(std::move(key));
}

void FreedKeys::add_if_named(const std::shared_ptr<LockedIndex>& index, std::string key,
                             std::uint64_t row_id) {
  {
    const LockedIndex::Shared held = index->read();
    auto entry = held->map.find(key);
    if (entry == held->map.end() || storage::load_entry_id(entry->second) != row_id) return;
  }
  add(index, std::move(key));
}

void FreedKeys::end_with(TxnManager& txn, std::uint64_t txid) {
  if (!index_) {
    txn.end_txn(txid);
    return;
  }
  LockedIndex::Exclusive held = index_->write();
  txn.end_txn(txid);
  // Until now every other transaction saw the old row alive, so no statement could give its key to another
  // row: the entry still names the old row, by its version's id or, when a flush pass stored the version
  // with this transaction's mark meanwhile, by its stored position. Either way it goes.
  auto& map = held->map;
  for (const std::string& key : keys_) {
    auto entry = map.find(key);
    if (entry != map.end()) map.erase(entry);
  }
}

}  // namespace vorn::sql
