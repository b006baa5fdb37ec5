#pragma once
// KeyMap: the primary-key index's map from a key's display text to a row id, shaped like the
// unordered_map<string, uint64_t> it replaces (find / end / count / at / operator[] / emplace / erase /
// iteration), but compact for the common key: text that is a canonical decimal integer ("0", "42", "-7"; no
// "+", no leading zeros, no "-0", within int64) is held as that integer: in the KeyWindow when the window
// covers it (every key it covers lives there; widening it moves the keys it comes to cover out of the hash
// table), otherwise in an open-addressing table of 16-byte slots (linear probing, erasure by backward shift,
// no tombstones). Every other text ("007", "-0", "NULL", huge numbers, names) is held as a string. Each text
// has exactly one place, so the answers are those of a map of strings.
//
// Iteration visits the integer keys first (the window's, then the hash table's), then the strings, in no
// fixed order. Dereferencing gives a pair of the key's text (made on the spot for an integer key) and a
// reference to the id. Any insertion may move entries and so invalidates every iterator; erase(it)
// invalidates iterators too.
//
// Thread safety: none of its own (the index's lock guards it).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/key_window.hpp"
#include "storage/slot_memory.hpp"

namespace vorn::storage {

class KeyMap {
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using TextMap = std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>>;

 public:
  // The integer a key's text stands for when the key is held as one.
  static std::optional<std::int64_t> integer_key(std::string_view text);

  template <bool Const>
  class Iterator {
    using Map = std::conditional_t<Const, const KeyMap, KeyMap>;
    using Id = std::conditional_t<Const, const std::uint64_t, std::uint64_t>;
    using TextIterator = std::conditional_t<Const, TextMap::const_iterator, TextMap::iterator>;

   public:
    using value_type = std::pair<std::string, std::uint64_t>;
    using reference = std::pair<std::string, Id&>;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    struct Arrow {
      reference entry;
      reference* operator->() { return &entry; }
    };

    Iterator() = default;
    Iterator(Map* map, std::size_t slot, TextIterator text) : map_(map), slot_(slot), text_(text) {
      skip_empty_slots();
    }
    operator Iterator<true>() const requires(!Const) { return Iterator<true>(map_, slot_, text_); }

    reference operator*() const {
      if (slot_ < map_->integer_positions()) {
        return {std::to_string(map_->key_at_position(slot_)), map_->id_at_position(slot_)};
      }
      return {text_->first, text_->second};
    }
    Arrow operator->() const { return Arrow{**this}; }
    Iterator& operator++() {
      if (slot_ < map_->integer_positions()) {
        ++slot_;
        skip_empty_slots();
      } else {
        ++text_;
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const {
      return slot_ == other.slot_ &&
             (map_ == nullptr || slot_ < map_->integer_positions() || text_ == other.text_);
    }

   private:
    friend class KeyMap;
    void skip_empty_slots() {
      while (slot_ < map_->integer_positions() && !map_->holds_position(slot_)) ++slot_;
    }

    Map* map_ = nullptr;
    std::size_t slot_ = 0;  // a position: the window's slots, then the hash table's, then the strings
    TextIterator text_{};
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;
  using value_type = std::pair<std::string, std::uint64_t>;
  using key_type = std::string;
  using mapped_type = std::uint64_t;
  using size_type = std::size_t;

  iterator begin() { return iterator(this, 0, texts_.begin()); }
  iterator end() { return iterator(this, integer_positions(), texts_.end()); }
  const_iterator begin() const { return const_iterator(this, 0, texts_.begin()); }
  const_iterator end() const { return const_iterator(this, integer_positions(), texts_.end()); }

  std::size_t size() const { return window_.size() + hashed_ + texts_.size(); }
  bool empty() const { return size() == 0; }
  // Frees everything.
  void clear();
  // Makes room for `integer_keys` more keys held as integers in the hash table without a regrowth, once it
  // holds kReserveFrom keys: until then they may all fit the window. String keys are not counted: their room
  // grows as they come.
  void reserve(std::size_t integer_keys);
  // The bytes of the window and the hash table, for tests and figures.
  std::size_t integer_memory_bytes() const {
    return window_.memory_bytes() + slots_.capacity() * sizeof(Slot);
  }

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  std::size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
  // Throws std::out_of_range for a missing key.
  std::uint64_t& at(std::string_view key);
  const std::uint64_t& at(std::string_view key) const;
  // The id of `key`, inserted as 0 when missing.
  std::uint64_t& operator[](std::string_view key);
  // Inserts when missing; gives the entry and whether it was inserted.
  std::pair<iterator, bool> emplace(std::string_view key, std::uint64_t id);
  void insert_or_assign(std::string_view key, std::uint64_t id) { (*this)[key] = id; }
  // The same for a key known to be an integer (the rebuild from a key column), without its text.
  void assign_integer(std::int64_t key, std::uint64_t id);
  // Starts loading the slot where `key` would go, for a caller that knows its next keys: a rebuild that
  // touches slots a few keys ahead waits for one memory access at a time instead of for each in turn.
  void prefetch_integer(std::int64_t key) const {
    if (window_.covers(key)) {
      window_.prefetch(key);
    } else if (!slots_.empty()) {
      __builtin_prefetch(slots_.data() + home_of(key), 1);
    }
  }
  void erase(const_iterator entry);

  friend bool operator==(const KeyMap& a, const KeyMap& b);

 private:
  // An integer key never equal to kEmpty: its text is held as a string instead.
  static constexpr std::int64_t kEmpty = INT64_MIN;
  static constexpr std::size_t kReserveFrom = 1024;
  static constexpr std::size_t kSmallHashTable = 1024;
  struct Slot {
    std::int64_t key = kEmpty;
    std::uint64_t id = 0;
  };

  std::size_t home_of(std::int64_t key) const {
    // Fibonacci hashing spreads consecutive keys; the multiply-shift maps the hash onto any table size.
    const std::uint64_t hash = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * slots_.size()) >> 64);
  }
  std::size_t next_slot(std::size_t slot) const { return slot + 1 == slots_.size() ? 0 : slot + 1; }
  // The slot holding `key`, or the empty slot where it would go; slots_ must not be empty.
  std::size_t probe(std::int64_t key) const;
  std::size_t find_slot(std::int64_t key) const;  // slots_.size() when missing
  // The slot of `key` in the hash table, made (id 0) when missing; gives whether it was made.
  std::pair<std::size_t, bool> slot_for(std::int64_t key);
  void grow_to(std::size_t capacity);
  void erase_slot(std::size_t slot);
  // Moves the hash table's keys that the window now covers into it.
  void move_covered_keys_to_window();
  // Widening the window costs a pass over the hash table (its covered keys move into the window), so it is
  // tried only while the table holds no more keys than the window (or few): then the passes cost no more
  // than the window's own copies. Keys that come in no useful order (the rebuild of a table whose updated
  // rows were stored at its end in random order) stay in the hash table instead of paying a pass at every
  // doubling.
  bool may_widen_window() const;

  // Positions of integer keys, as iterators count them: the window's slots, then the hash table's.
  std::size_t integer_positions() const { return window_.capacity() + slots_.size(); }
  bool holds_position(std::size_t position) const;
  std::int64_t key_at_position(std::size_t position) const;
  std::uint64_t& id_at_position(std::size_t position);
  const std::uint64_t& id_at_position(std::size_t position) const;
  // The position of integer `key`, made (id 0) when missing; gives whether it was made.
  std::pair<std::size_t, bool> position_for(std::int64_t key);
  std::size_t find_position(std::int64_t key) const;  // integer_positions() when missing

  KeyWindow window_;
  std::vector<Slot, SlotAllocator<Slot>> slots_;
  std::size_t hashed_ = 0;    // keys in slots_
  std::size_t reserved_ = 0;  // a reserve() the hash table did not take yet
  TextMap texts_;
};

}  // namespace vorn::storage
