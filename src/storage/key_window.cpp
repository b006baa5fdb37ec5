/*
 * Keeps ids in a flat array indexed by the key's distance from a base, with a bitmap that tells
 * held slots from free ones. A key must be covered, by widen_to if need be, before its slot is
 * taken; widen_to picks the new range and move_to copies the held slots into it. Slot numbers
 * shift when the base moves down, so none may be kept across a widening.
 */
#include "storage/key_window.hpp"

#include <algorithm>
#include <limits>

namespace vorn::storage {

namespace {

using Wide = __int128;

// No window grows beyond this many slots (32 GiB of ids), so its arithmetic stays in range.
constexpr Wide kMostSlots = Wide{1} << 32;

std::size_t words_for(std::size_t slots) { return (slots + 63) / 64; }

}  // namespace

std::size_t KeyWindow::memory_bytes() const {
  return ids_.capacity() * sizeof(std::uint64_t) + present_.capacity() * sizeof(std::uint64_t);
}

bool KeyWindow::take(std::size_t slot) {
  std::uint64_t& word = present_[slot / 64];
  const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
  if (word & bit) return false;
  word |= bit;
  // release leaves the old id in place, so a slot taken again has to be zeroed here.
  ids_[slot] = 0;
  ++size_;
  return true;
}

// The slot must be held: size_ drops even if the bit was already clear.
void KeyWindow::release(std::size_t slot) {
  present_[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
  --size_;
}

bool KeyWindow::widen_to(std::int64_t key) {
  if (covers(key)) return true;
  if (ids_.empty()) {
    move_to(key, kFirstCapacity);
    return true;
  }
  // 128-bit arithmetic, since key + 1 or the distance between two keys can overflow int64.
  const Wide low = std::min<Wide>(key, base_);
  const Wide high = std::max<Wide>(Wide{key} + 1, Wide{base_} + static_cast<Wide>(ids_.size()));
  const Wide capacity = std::max<Wide>(high - low, Wide{2} * static_cast<Wide>(ids_.size()));
  const Wide allowed = std::max<Wide>(kAlwaysAllowed, Wide{3} * static_cast<Wide>(size_ + 1));
  // With 1024 slots from base 0, key 1024 asks for 2048: 681 held keys allow 3 * 682 = 2046 and
  // are refused, 682 allow 2049.
  if (capacity > allowed || capacity > kMostSlots) return false;
  // Growing downwards keeps the top end; near the bottom of int64 the window starts at its lowest value.
  Wide base = key < base_ ? high - capacity : Wide{base_};
  base = std::max<Wide>(base, std::numeric_limits<std::int64_t>::min());
  move_to(static_cast<std::int64_t>(base), static_cast<std::size_t>(capacity));
  return true;
}

void KeyWindow::move_to(std::int64_t base, std::size_t capacity) {
  std::vector<std::uint64_t, SlotAllocator<std::uint64_t>> ids(capacity);
  std::vector<std::uint64_t> present(words_for(capacity));
  // The new base is never above the old one while slots exist, so the unsigned difference is the
  // distance each slot moves up.
  const std::size_t shift =
      static_cast<std::size_t>(static_cast<std::uint64_t>(base_) - static_cast<std::uint64_t>(base));
  for (std::size_t slot = 0; slot < ids_.size(); ++slot) {
    if (!holds(slot)) continue;
    const std::size_t moved = slot + shift;
    ids[moved] = ids_[slot];
    present[moved / 64] |= std::uint64_t{1} << (moved % 64);
  }
  base_ = base;
  ids_.swap(ids);
  present_.swap(present);
}

void KeyWindow::clear() {
  base_ = 0;
  ids_ = {};
  present_ = {};
  size_ = 0;
}

}  // namespace vorn::storage
