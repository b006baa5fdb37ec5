#include "sql/engine/key_reservation.hpp"

#include <cassert>
#include <mutex>
#include <utility>

namespace vorn::sql {

std::optional<KeyReservation> KeyReservation::try_take(const std::unique_lock<std::shared_mutex>& held,
                                                       LockedIndex& index, std::string key) {
  assert(held.owns_lock() && held.mutex() == &index.mutex);
  (void)held;
  if (!index.index.map.emplace(key, storage::kKeyBeingWritten).second) return std::nullopt;
  return KeyReservation(index, std::move(key));
}

KeyReservation::KeyReservation(KeyReservation&& other) noexcept
    : index_(std::exchange(other.index_, nullptr)), key_(std::move(other.key_)) {}

KeyReservation::~KeyReservation() {
  if (index_ == nullptr) return;
  std::unique_lock lock(index_->mutex);
  // Only this reservation takes a key away while it names kKeyBeingWritten, so the entry is still there.
  auto entry = index_->index.map.find(key_);
  if (entry != index_->index.map.end() && (*entry).second == storage::kKeyBeingWritten)
    index_->index.map.erase(entry);
}

void KeyReservation::publish(std::uint64_t id) {
  std::unique_lock lock(index_->mutex);
  // Other keys taken meanwhile may have moved the entry, so it is looked up again.
  index_->index.map[key_] = id;
  index_ = nullptr;
}

}  // namespace vorn::sql
