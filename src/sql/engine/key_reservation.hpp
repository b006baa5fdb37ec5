#pragma once
// KeyReservation: a primary key taken in a table's index for a row that is still being logged and added to
// the memory store. The key's entry names kKeyBeingWritten meanwhile: a second INSERT of the key, or an
// UPDATE moving a row onto it, answers "Duplicate PK", and look-ups treat the key as absent (the row's
// transaction has not ended, so no snapshot could see the row yet). publish() points the key at the row
// once it is in the memory store; a reservation that goes unpublished (the log failed, an exception) drops
// the key again.
//
// The index's lock is held only to take, publish or drop the key, never while the row is logged, so
// statements that change other keys of the table do not wait for this one's log append.
//
// Lock order: try_take runs under the index's lock held exclusively (its guard is a parameter); publish()
// and the destructor take it themselves (lock 4 of engine.hpp, whose lock order says what their caller
// may hold).
#include <cstdint>
#include <optional>
#include <string>

#include "sql/engine/table_data.hpp"

namespace vorn::sql {

class KeyReservation {
 public:
  // Takes `key` when the index does not hold it; none when it does. `held` is index's exclusive guard.
  static std::optional<KeyReservation> try_take(LockedIndex::Exclusive& held, LockedIndex& index,
                                                std::string key);

  KeyReservation(KeyReservation&& other) noexcept;
  KeyReservation& operator=(KeyReservation&&) = delete;
  KeyReservation(const KeyReservation&) = delete;
  KeyReservation& operator=(const KeyReservation&) = delete;
  ~KeyReservation();

  // Points the key at row `id`, which is in the memory store now.
  void publish(std::uint64_t id);

 private:
  KeyReservation(LockedIndex& index, std::string key) : index_(&index), key_(std::move(key)) {}

  LockedIndex* index_;  // null once published or moved from
  std::string key_;
};

}  // namespace vorn::sql
