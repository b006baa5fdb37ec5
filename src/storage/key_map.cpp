#include "storage/key_map.hpp"

#include <charconv>
#include <new>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vorn::storage {

namespace {

// The table grows when it would be fuller than 4/5: linear probing stays short below that.
constexpr std::size_t kMinCapacity = 16;
std::size_t capacity_for(std::size_t keys) { return std::max(kMinCapacity, keys + keys / 4 + 1); }

#if defined(__linux__)
constexpr std::size_t kHugePage = 2u << 20;
constexpr std::size_t kDirectFrom = 4u << 20;
std::size_t whole_pages(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
#endif

}  // namespace

void* SlotMemory::allocate(std::size_t bytes) {
#if defined(__linux__)
  if (bytes >= kDirectFrom) {
    // Mapped with a huge page's worth to spare, so the part used can start on a huge-page boundary.
    const std::size_t size = whole_pages(bytes);
    void* mapped =
        ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) ::munmap(mapped, aligned - start);
    if (aligned + size < start + size + kHugePage) {
      ::munmap(reinterpret_cast<void*>(aligned + size), start + size + kHugePage - (aligned + size));
    }
    (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // a hint; fine to be refused
    return reinterpret_cast<void*>(aligned);
  }
#endif
  return ::operator new(bytes);
}

void SlotMemory::deallocate(void* memory, std::size_t bytes) {
#if defined(__linux__)
  if (bytes >= kDirectFrom) {
    ::munmap(memory, whole_pages(bytes));
    return;
  }
#endif
  ::operator delete(memory);
}

std::optional<std::int64_t> KeyMap::integer_key(std::string_view text) {
  const std::size_t sign = !text.empty() && text.front() == '-' ? 1 : 0;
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
  if (error != std::errc() || end != text.data() + text.size() || number == kEmpty) return std::nullopt;
  return number;
}

std::size_t KeyMap::probe(std::int64_t key) const {
  std::size_t slot = home_of(key);
  while (slots_[slot].key != key && slots_[slot].key != kEmpty) slot = next_slot(slot);
  return slot;
}

std::size_t KeyMap::find_slot(std::int64_t key) const {
  if (integers_ == 0) return slots_.size();
  const std::size_t slot = probe(key);
  return slots_[slot].key == key ? slot : slots_.size();
}

std::pair<std::size_t, bool> KeyMap::slot_for(std::int64_t key) {
  if (slots_.empty()) grow_to(kMinCapacity);
  std::size_t slot = probe(key);
  if (slots_[slot].key == key) return {slot, false};
  if (capacity_for(integers_ + 1) > slots_.size()) {
    grow_to(std::max(capacity_for(integers_ + 1), slots_.size() * 2));
    slot = probe(key);
  }
  slots_[slot] = Slot{key, 0};
  ++integers_;
  return {slot, true};
}

void KeyMap::grow_to(std::size_t capacity) {
  std::vector<Slot, SlotAllocator<Slot>> old(capacity);
  old.swap(slots_);
  for (const Slot& entry : old) {
    if (entry.key != kEmpty) slots_[probe(entry.key)] = entry;
  }
}

void KeyMap::clear() {
  slots_ = {};
  integers_ = 0;
  texts_ = {};
}

void KeyMap::reserve(std::size_t integer_keys) {
  const std::size_t capacity = capacity_for(integers_ + integer_keys);
  if (capacity > slots_.size()) grow_to(capacity);
}

KeyMap::iterator KeyMap::find(std::string_view key) {
  if (auto number = integer_key(key)) {
    const std::size_t slot = find_slot(*number);
    return slot == slots_.size() ? end() : iterator(this, slot, texts_.end());
  }
  auto entry = texts_.find(key);
  return entry == texts_.end() ? end() : iterator(this, slots_.size(), entry);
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
    auto [slot, made] = slot_for(*number);
    if (made) slots_[slot].id = id;
    return {iterator(this, slot, texts_.end()), made};
  }
  auto [entry, made] = texts_.emplace(std::string(key), id);
  return {iterator(this, slots_.size(), entry), made};
}

void KeyMap::assign_integer(std::int64_t key, std::uint64_t id) {
  if (key == kEmpty) {
    texts_.insert_or_assign(std::to_string(key), id);
    return;
  }
  slots_[slot_for(key).first].id = id;
}

void KeyMap::erase(const_iterator entry) {
  if (entry.slot_ >= slots_.size()) {
    texts_.erase(entry.text_);
    return;
  }
  // Backward shift: each later entry of the run moves into the hole unless its home lies cyclically after
  // the hole (then it is already as near its home as it may be).
  std::size_t hole = entry.slot_;
  for (std::size_t next = next_slot(hole); slots_[next].key != kEmpty; next = next_slot(next)) {
    const std::size_t home = home_of(slots_[next].key);
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = Slot{};
  --integers_;
}

bool operator==(const KeyMap& a, const KeyMap& b) {
  if (a.integers_ != b.integers_ || a.texts_ != b.texts_) return false;
  for (const KeyMap::Slot& slot : a.slots_) {
    if (slot.key == KeyMap::kEmpty) continue;
    const std::size_t other = b.find_slot(slot.key);
    if (other == b.slots_.size() || b.slots_[other].id != slot.id) return false;
  }
  return true;
}

}  // namespace vorn::storage
