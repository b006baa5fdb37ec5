/*
 * Maps text keys to 64-bit ids, keeping plain decimal integers apart from other texts. An integer
 * lies in the window when the window covers it, else in an open-addressing hash table; other keys
 * go to texts_. Positions number the window's slots first and the table's after them, and
 * integer_positions() stands for no integer entry. Lookups go through find_position and inserts
 * through position_for, which may widen the window and must then move newly covered keys out of
 * the table, since a covered key is looked for in the window alone.
 */
#include "storage/key_map.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace vorn::storage {

namespace {

// The table grows when it would be fuller than 4/5: linear probing stays short below that.
constexpr std::size_t kMinCapacity = 16;
// 12 keys fit in 16 slots (12 + 3 + 1), while a 13th asks for 17. At least one slot stays empty,
// which is what ends a probe for an absent key.
std::size_t capacity_for(std::size_t keys) { return std::max(kMinCapacity, keys + keys / 4 + 1); }

}  // namespace

// Accepts one spelling per number, so no two texts share an integer entry: "7" is a number, while
// "+7" and "07" stay texts.
std::optional<std::int64_t> KeyMap::integer_key(std::string_view text) {
  const std::size_t sign = !text.empty() && text.front() == '-' ? 1 : 0;
  // The longest 64-bit value, a sign and 19 digits, has 20 characters.
  if (text.size() == sign || text.size() > 20) return std::nullopt;
  if (text[sign] == '0') {
    if (text.size() == 1) return 0;
    return std::nullopt;  // "-0", "007"
  }
  for (std::size_t i = sign; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  std::int64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars reports overflow; kEmpty marks a free slot and so cannot be a hashed key.
  if (error != std::errc() || end != text.data() + text.size() || number == kEmpty) return std::nullopt;
  return number;
}

// Needs at least one empty slot to end the search; gives the key's slot or the one where it would
// be inserted.
std::size_t KeyMap::probe(std::int64_t key) const {
  std::size_t slot = home_of(key);
  while (slots_[slot].key != key && slots_[slot].key != kEmpty) slot = next_slot(slot);
  return slot;
}

std::size_t KeyMap::find_slot(std::int64_t key) const {
  if (hashed_ == 0) return slots_.size();
  const std::size_t slot = probe(key);
  return slots_[slot].key == key ? slot : slots_.size();
}

std::pair<std::size_t, bool> KeyMap::slot_for(std::int64_t key) {
  if (slots_.empty()) grow_to(kMinCapacity);
  std::size_t slot = probe(key);
  if (slots_[slot].key == key) return {slot, false};
  if (capacity_for(hashed_ + 1) > slots_.size()) {
    // The 13th key takes 16 slots to 32. A remembered reservation counts for one growth, then is
    // cleared.
    std::size_t capacity = std::max(capacity_for(hashed_ + 1), slots_.size() * 2);
    if (hashed_ >= kReserveFrom) capacity = std::max(capacity, capacity_for(std::exchange(reserved_, 0)));
    grow_to(capacity);
    // Growing placed every entry anew, so the slot found before is stale.
    slot = probe(key);
  }
  slots_[slot] = Slot{key, 0};
  ++hashed_;
  return {slot, true};
}

void KeyMap::grow_to(std::size_t capacity) {
  std::vector<Slot, SlotAllocator<Slot>> old(capacity);
  old.swap(slots_);
  for (const Slot& entry : old) {
    if (entry.key != kEmpty) slots_[probe(entry.key)] = entry;
  }
}

void KeyMap::erase_slot(std::size_t slot) {
  // Backward shift: each later entry of the run moves into the hole unless its home lies cyclically after
  // the hole (then it is already as near its home as it may be).
  std::size_t hole = slot;
  for (std::size_t next = next_slot(hole); slots_[next].key != kEmpty; next = next_slot(next)) {
    const std::size_t home = home_of(slots_[next].key);
    // From hole 3, an entry at 5 with home 4 stays and one with home 2 moves. Wrapped, with hole
    // 14 and next 1 of 16 slots, homes 15, 0 and 1 stay.
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = Slot{};
  --hashed_;
}

// Rebuilds the table at the same size instead of deleting keys singly, so the remaining probe runs
// have no gaps.
void KeyMap::move_covered_keys_to_window() {
  if (hashed_ == 0) return;
  std::vector<Slot, SlotAllocator<Slot>> old;
  old.swap(slots_);
  slots_.resize(old.size());
  hashed_ = 0;
  for (const Slot& entry : old) {
    if (entry.key == kEmpty) continue;
    if (window_.covers(entry.key)) {
      const std::size_t slot = window_.slot_of(entry.key);
      window_.take(slot);
      window_.id_at(slot) = entry.id;
    } else {
      slots_[probe(entry.key)] = entry;
      ++hashed_;
    }
  }
}

bool KeyMap::holds_position(std::size_t position) const {
  if (position < window_.capacity()) return window_.holds(position);
  return slots_[position - window_.capacity()].key != kEmpty;
}

std::int64_t KeyMap::key_at_position(std::size_t position) const {
  if (position < window_.capacity()) return window_.key_at(position);
  return slots_[position - window_.capacity()].key;
}

std::uint64_t& KeyMap::id_at_position(std::size_t position) {
  if (position < window_.capacity()) return window_.id_at(position);
  return slots_[position - window_.capacity()].id;
}

const std::uint64_t& KeyMap::id_at_position(std::size_t position) const {
  return const_cast<KeyMap&>(*this).id_at_position(position);
}

// Past this limit new keys no longer widen the window, so a large table is not rebuilt for the
// sake of a smaller window.
bool KeyMap::may_widen_window() const { return hashed_ <= std::max(window_.size(), kSmallHashTable); }

std::pair<std::size_t, bool> KeyMap::position_for(std::int64_t key) {
  if (!window_.covers(key) && may_widen_window() && window_.widen_to(key)) move_covered_keys_to_window();
  if (window_.covers(key)) {
    const std::size_t slot = window_.slot_of(key);
    return {slot, window_.take(slot)};
  }
  auto [slot, made] = slot_for(key);
  return {window_.capacity() + slot, made};
}

std::size_t KeyMap::find_position(std::int64_t key) const {
  if (window_.covers(key)) {
    const std::size_t slot = window_.slot_of(key);
    return window_.holds(slot) ? slot : integer_positions();
  }
  return window_.capacity() + find_slot(key);
}

void KeyMap::clear() {
  window_.clear();
  slots_ = {};
  hashed_ = 0;
  reserved_ = 0;
  texts_ = {};
}

// Below kReserveFrom only the count is kept; slot_for applies it when the table grows at or past
// that size.
void KeyMap::reserve(std::size_t integer_keys) {
  if (hashed_ < kReserveFrom) {
    reserved_ = hashed_ + integer_keys;
    return;
  }
  const std::size_t capacity = capacity_for(hashed_ + integer_keys);
  if (capacity > slots_.size()) grow_to(capacity);
}

KeyMap::iterator KeyMap::find(std::string_view key) {
  if (auto number = integer_key(key)) {
    const std::size_t position = find_position(*number);
    return position == integer_positions() ? end() : iterator(this, position, texts_.end());
  }
  auto entry = texts_.find(key);
  return entry == texts_.end() ? end() : iterator(this, integer_positions(), entry);
}

KeyMap::const_iterator KeyMap::find(std::string_view key) const {
  return const_cast<KeyMap&>(*this).find(key);
}

std::uint64_t& KeyMap::at(std::string_view key) {
  auto entry = find(key);
  if (entry == end()) throw std::out_of_range("KeyMap::at: no such key");
  return entry->second;
}

const std::uint64_t& KeyMap::at(std::string_view key) const { return const_cast<KeyMap&>(*this).at(key); }

std::uint64_t& KeyMap::operator[](std::string_view key) { return emplace(key, 0).first->second; }

std::pair<KeyMap::iterator, bool> KeyMap::emplace(std::string_view key, std::uint64_t id) {
  if (auto number = integer_key(key)) {
    auto [position, made] = position_for(*number);
    if (made) id_at_position(position) = id;
    return {iterator(this, position, texts_.end()), made};
  }
  auto [entry, made] = texts_.emplace(std::string(key), id);
  return {iterator(this, integer_positions(), entry), made};
}

void KeyMap::assign_integer(std::int64_t key, std::uint64_t id) {
  // integer_key refuses kEmpty, so find looks for it among the texts.
  if (key == kEmpty) {
    texts_.insert_or_assign(std::to_string(key), id);
    return;
  }
  id_at_position(position_for(key).first) = id;
}

void KeyMap::erase(const_iterator entry) {
  if (entry.slot_ >= integer_positions()) {
    texts_.erase(entry.text_);
  } else if (entry.slot_ < window_.capacity()) {
    window_.release(entry.slot_);
  } else {
    // Later entries may shift back, so iterators to them may no longer point at the same key.
    erase_slot(entry.slot_ - window_.capacity());
  }
}

// Positions depend on capacity and insertion order, so each integer key is looked up in b; equal
// sizes make one direction enough.
bool operator==(const KeyMap& a, const KeyMap& b) {
  if (a.size() != b.size() || a.texts_ != b.texts_) return false;
  for (std::size_t position = 0; position < a.integer_positions(); ++position) {
    if (!a.holds_position(position)) continue;
    const std::size_t other = b.find_position(a.key_at_position(position));
    if (other == b.integer_positions() || b.id_at_position(other) != a.id_at_position(position)) return false;
  }
  return true;
}

}  // namespace vorn::storage
