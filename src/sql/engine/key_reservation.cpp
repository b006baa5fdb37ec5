#include "sql/engine/key_reservation.hpp"

#include <cassert>
#include <utility>

namespace vorn::sql {

std::optional<KeyReservation> KeyReservation::try_take(LockedIndex::Exclusive& held, LockedIndex& index,
                                                       std::string key) {
  assert(held.holds(index));
  if (!held->map.emplace(key, storage::kKeyBeingWritten).second) return std::nullopt;
  return KeyReservation(index, std::move(key));
}

KeyReservation::KeyReservation(KeyReservation&& other) noexcept
    : index_(std::exchange(other.index_, nullptr)), key_(std::move(other.key_)) {}

KeyReservation::~KeyReservation() {
  if (index_ == nullptr) return;
  LockedIndex::Exclusive held = index_->write();
  // Only this reservation takes a key away while it names kKeyBeingWritten, so the entry is still there.
  auto entry = held->map.find(key_);
  if (entry != held->map.end() && (*entry).second == storage::kKeyBeingWritten) held->map.erase(entry);
}

void KeyReservation::publish(std::uint64_t id) {
  LockedIndex::Exclusive held = index_->write();
  // Other keys taken meanwhile may have moved the entry, so it is looked up again.
  held->map[key_] = id;
  index_ = nullptr;
}

}  // namespace vorn::sql
