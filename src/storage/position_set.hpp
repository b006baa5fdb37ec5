#pragma once
// PositionSet: a set of stored-row positions (a table's deleted positions), kept as bitmaps of 65,536
// positions each, for the blocks of positions that hold at least one. A block never changes once a set holds
// it: copies share blocks, and insert() makes a changed copy of each block it touches, once per call. So the
// flusher's "copy the set and add this pass's deletions" costs the blocks the pass touches (8 KiB each), not
// one entry per deleted position, and a copy handed to readers stays as it was without a lock.
//
// Thread safety: a plain value; copies may be read and changed from different threads.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace vorn::storage {

class PositionSet {
 public:
  static constexpr unsigned kBlockBits = 16;
  static constexpr std::uint64_t kBlockPositions = std::uint64_t{1} << kBlockBits;
  static constexpr std::size_t kBlockWords = kBlockPositions / 64;

  // Bit i % 64 of words[i / 64] stands for position number * kBlockPositions + i.
  struct Block {
    std::array<std::uint64_t, kBlockWords> words{};
    std::uint32_t count = 0;  // bits set

    bool holds(std::uint64_t offset) const { return (words[offset / 64] >> (offset % 64)) & 1; }
    // Gives whether the bit was clear; keeps count.
    bool add(std::uint64_t offset);
    friend bool operator==(const Block&, const Block&) = default;
  };

  PositionSet() = default;
  PositionSet(std::initializer_list<std::uint64_t> positions);

  bool empty() const { return size_ == 0; }
  std::uint64_t size() const { return size_; }
  bool contains(std::uint64_t position) const;

  // contains() for a scan, which asks for positions in increasing order: a block is looked up once for all
  // the positions it holds (any order gives the right answers, only slower).
  class Probe {
   public:
    explicit Probe(const PositionSet& set) : set_(set) {}
    bool contains(std::uint64_t position) {
      const std::uint64_t number = position >> kBlockBits;
      if (number != number_) {
        number_ = number;
        block_ = set_.find_block(number);
      }
      return block_ != nullptr && block_->holds(position & (kBlockPositions - 1));
    }

   private:
    const PositionSet& set_;
    std::uint64_t number_ = ~std::uint64_t{0};  // no block has it
    const Block* block_ = nullptr;
  };
  // How many positions are below `end`.
  std::uint64_t count_below(std::uint64_t end) const;

  void insert(std::uint64_t position);
  // Any order; repeats and positions already there are fine.
  void insert(std::span<const std::uint64_t> positions);

  // Calls visit(position) in increasing order.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (const Entry& entry : blocks_) {
      const std::uint64_t first = entry.number << kBlockBits;
      for (std::size_t w = 0; w < kBlockWords; ++w) {
        for (std::uint64_t bits = entry.block->words[w]; bits != 0; bits &= bits - 1) {
          visit(first + w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits)));
        }
      }
    }
  }
  std::vector<std::uint64_t> to_vector() const;

  // For encoders: how many blocks hold a position, and visit(number, block) for each, by increasing number.
  std::size_t block_count() const { return blocks_.size(); }
  template <typename Visit>
  void for_each_block(Visit&& visit) const {
    for (const Entry& entry : blocks_) visit(entry.number, *entry.block);
  }
  // For decoders: adds a block above every block held so far (count must match its bits). Refuses, and
  // changes nothing, for an empty block, a wrong count or a number not above the last one.
  bool append_block(std::uint64_t number, std::shared_ptr<const Block> block);

  friend bool operator==(const PositionSet& a, const PositionSet& b);

 private:
  struct Entry {
    std::uint64_t number;  // positions number * kBlockPositions ..
    std::shared_ptr<const Block> block;
  };

  const Block* find_block(std::uint64_t number) const;

  std::vector<Entry> blocks_;  // by increasing number, non-empty blocks only
  std::uint64_t size_ = 0;
};

}  // namespace vorn::storage
