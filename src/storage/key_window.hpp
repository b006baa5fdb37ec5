#pragma once
// KeyWindow: the dense part of KeyMap. It holds the ids of integer keys in one range
// [base, base + capacity), one 8-byte slot per number of the range and one bit per slot for whether that key
// is there. A hash table needs 16 bytes per slot at 40-80 % fill, so for keys that are mostly consecutive
// numbers (SERIAL keys, with the gaps deletions leave) the window costs a third to a half as much, and a
// look-up is a bit test and one load.
//
// The window widens only while it stays at least a third full (any window up to kAlwaysAllowed slots is
// fine); KeyMap keeps the keys it cannot cover in its hash table. It never narrows until cleared. Widening
// moves every slot, so it invalidates references to ids.
//
// Thread safety: none of its own (the index's lock guards it).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/slot_memory.hpp"

namespace vorn::storage {

class KeyWindow {
 public:
  static constexpr std::size_t kFirstCapacity = 16;
  static constexpr std::size_t kAlwaysAllowed = 1024;

  std::size_t capacity() const { return ids_.size(); }
  std::size_t size() const { return size_; }
  std::size_t memory_bytes() const;

  bool covers(std::int64_t key) const { return key >= base_ && offset(key) < ids_.size(); }
  // Slots of covered keys; slot_of requires covers(key).
  std::size_t slot_of(std::int64_t key) const { return static_cast<std::size_t>(offset(key)); }
  std::int64_t key_at(std::size_t slot) const {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(base_) + slot);
  }
  bool holds(std::size_t slot) const { return (present_[slot / 64] >> (slot % 64)) & 1; }
  std::uint64_t& id_at(std::size_t slot) { return ids_[slot]; }
  const std::uint64_t& id_at(std::size_t slot) const { return ids_[slot]; }

  // Marks the slot held with id 0; gives whether it was free.
  bool take(std::size_t slot);
  void release(std::size_t slot);
  // Widens the window to cover `key` if it stays dense enough with one more key; gives whether it covers
  // `key` now. An empty window starts at `key`.
  bool widen_to(std::int64_t key);
  void clear();

  void prefetch(std::int64_t key) const {
    if (covers(key)) __builtin_prefetch(ids_.data() + slot_of(key), 1);
  }

 private:
  std::uint64_t offset(std::int64_t key) const {
    return static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(base_);
  }
  void move_to(std::int64_t base, std::size_t capacity);

  std::int64_t base_ = 0;
  std::vector<std::uint64_t, SlotAllocator<std::uint64_t>> ids_;
  std::vector<std::uint64_t> present_;  // bit slot % 64 of word slot / 64
  std::size_t size_ = 0;
};

}  // namespace vorn::storage
