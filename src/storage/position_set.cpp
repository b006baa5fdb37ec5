/*
 * Keeps a table of bitmap blocks sorted by number, plus a running total in size_. A position
 * splits into a block number (its high bits) and an offset (its low 16 bits); a look-up finds the
 * block, then tests one bit. insert() merges into a new table that replaces the old one, while
 * append_block() extends the end. Both keep numbers strictly increasing, blocks non-empty and
 * size_ equal to the sum of the block counts, which the searches and count_below() rely on.
 */
#include "storage/position_set.hpp"

#include <algorithm>
#include <iterator>

namespace vorn::storage {

bool PositionSet::Block::add(std::uint64_t offset) {
  std::uint64_t& word = words[offset / 64];
  const std::uint64_t bit = std::uint64_t{1} << (offset % 64);
  // Returning early for a bit already set keeps count, and through insert() also size_, from
  // growing on a repeat.
  if (word & bit) return false;
  word |= bit;
  ++count;
  return true;
}

PositionSet::PositionSet(std::initializer_list<std::uint64_t> positions) {
  insert(std::span<const std::uint64_t>(positions.begin(), positions.size()));
}

const PositionSet::Block* PositionSet::find_block(std::uint64_t number) const {
  // Numbers increase without repeats, so entry k has a number of at least k: in a table whose deletions
  // reach every block (the usual case), block n is entry n.
  if (number < blocks_.size() && blocks_[number].number == number) return blocks_[number].block.get();
  // Needed once numbers have gaps: with blocks 0, 2 and 5, number 2 misses at entry 2 (block 5)
  // and is found here at entry 1.
  auto it = std::lower_bound(blocks_.begin(), blocks_.end(), number,
                             [](const Entry& entry, std::uint64_t n) { return entry.number < n; });
  return it != blocks_.end() && it->number == number ? it->block.get() : nullptr;
}

bool PositionSet::contains(std::uint64_t position) const {
  const Block* block = find_block(position >> kBlockBits);
  return block != nullptr && block->holds(position & (kBlockPositions - 1));
}

std::uint64_t PositionSet::count_below(std::uint64_t end) const {
  if (blocks_.empty() || (end >> kBlockBits) > blocks_.back().number) return size_;
  std::uint64_t below = 0;
  for (const Entry& entry : blocks_) {
    const std::uint64_t first = entry.number << kBlockBits;
    // Also keeps the unsigned end - first below from wrapping around.
    if (first >= end) break;
    if (end - first >= kBlockPositions) {
      below += entry.block->count;
      continue;
    }
    // The block that end cuts through: for end = 65,636, block 0 was added whole, and here offset
    // is 100, so word 0 counts in full and word 1 through a mask of its low 36 bits.
    const std::uint64_t offset = end - first;
    for (std::size_t w = 0; w < offset / 64; ++w) below += std::popcount(entry.block->words[w]);
    if (offset % 64 != 0) {
      below += std::popcount(entry.block->words[offset / 64] & ((std::uint64_t{1} << (offset % 64)) - 1));
    }
    break;
  }
  return below;
}

void PositionSet::insert(std::uint64_t position) { insert(std::span<const std::uint64_t>(&position, 1)); }

void PositionSet::insert(std::span<const std::uint64_t> positions) {
  if (positions.empty()) return;
  std::vector<std::uint64_t> sorted(positions.begin(), positions.end());
  // Sorting brings the positions of one block together, so a single forward pass over both lists
  // copies each touched block once.
  std::sort(sorted.begin(), sorted.end());
  std::vector<Entry> merged;
  merged.reserve(blocks_.size() + 1);
  auto old = blocks_.begin();
  for (std::size_t i = 0; i < sorted.size();) {
    const std::uint64_t number = sorted[i] >> kBlockBits;
    while (old != blocks_.end() && old->number < number) merged.push_back(std::move(*old++));
    std::shared_ptr<Block> block;
    if (old != blocks_.end() && old->number == number) {
      block = std::make_shared<Block>(*old->block);  // other copies keep the block as it was
      ++old;
    } else {
      block = std::make_shared<Block>();
    }
    for (; i < sorted.size() && (sorted[i] >> kBlockBits) == number; ++i) {
      if (block->add(sorted[i] & (kBlockPositions - 1))) ++size_;
    }
    merged.push_back({number, std::move(block)});
  }
  std::move(old, blocks_.end(), std::back_inserter(merged));
  // Untouched entries were moved out of blocks_ during the merge, so the table is whole again only
  // after this assignment.
  blocks_ = std::move(merged);
}

std::vector<std::uint64_t> PositionSet::to_vector() const {
  std::vector<std::uint64_t> positions;
  positions.reserve(size_);
  for_each([&](std::uint64_t position) { positions.push_back(position); });
  return positions;
}

bool PositionSet::append_block(std::uint64_t number, std::shared_ptr<const Block> block) {
  if (!blocks_.empty() && number <= blocks_.back().number) return false;
  std::uint64_t bits = 0;
  for (std::uint64_t word : block->words) bits += std::popcount(word);
  // count_below() and size_ take count on trust, so a block whose count disagrees with its bits
  // must not get in.
  if (bits == 0 || bits != block->count) return false;
  size_ += bits;
  blocks_.push_back({number, std::move(block)});
  return true;
}

bool operator==(const PositionSet& a, const PositionSet& b) {
  return a.size_ == b.size_ &&
         std::equal(a.blocks_.begin(), a.blocks_.end(), b.blocks_.begin(), b.blocks_.end(),
                    [](const PositionSet::Entry& x, const PositionSet::Entry& y) {
                      // Copies of a set share blocks, so equal pointers settle most such
                      // comparisons without reading the 8 KiB of words.
                      return x.number == y.number && (x.block == y.block || *x.block == *y.block);
                    });
}

}  // namespace vorn::storage
