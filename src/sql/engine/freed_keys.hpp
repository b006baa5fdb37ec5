#pragma once
// FreedKeys: the primary keys that one transaction's DELETE or UPDATE took away from their rows. They stay in
// the table's index, still naming the old row, until the transaction ends, and leave the index in the same
// step, under the index's lock. Were a key freed at once, an INSERT of it could end while the deleting
// transaction still runs, and a snapshot taken then would count the deletion as running but see the new row
// beside the old one: two rows with one key. Held back, such an INSERT answers "Duplicate PK" (for every
// other transaction the deletion has not happened yet), and an INSERT after the end finds the key free.
// (SET takes literals only, so no row of the same statement can want a key that another row gave up.)
//
// One statement changes one table, so the keys are those of one index. Used by one thread.
// Lock order: end_with() holds the index's lock while it ends the transaction; TxnManager takes only its own
// leaf mutexes and calls out to nothing, so this nests like every other lock taken under the index's.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "sql/engine/table_data.hpp"
#include "storage/txn_manager.hpp"

namespace vorn::sql {

class FreedKeys {
 public:
  // Holds back `key`, whose index entry names the row this transaction deleted or moved off the key.
  void add(const std::shared_ptr<LockedIndex>& index, std::string key);
  // add() when the index entry of `key` names row `row_id` (read under the index's shared lock, which it
  // takes itself: see engine.hpp's lock order).
  void add_if_named(const std::shared_ptr<LockedIndex>& index, std::string key, std::uint64_t row_id);
  // Ends transaction `txid` and, in the same step, drops each held-back key from the index.
  void end_with(TxnManager& txn, std::uint64_t txid);

 private:
  std::shared_ptr<LockedIndex> index_;
  std::unordered_set<std::string> keys_;
};

}  // namespace vorn::sql
