/*
 * Builds and grows the chunk list of a cached column. Plain values are first packed into typed
 * cells, and one value that does not fit yields null instead of a list. Growing works on a copy
 * that shares the existing chunks, so holders of the older list keep what they had. starts_,
 * chunks_ and size_ change together, which lets at() find a chunk by binary search.
 */
#include "sql/engine/column_chunks.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>

namespace vorn::sql {

namespace {

std::optional<storage::ColumnCells> cells_of(DataType type, const std::vector<Value>& values) {
  storage::ColumnCells cells(type);
  cells.reserve(values.size());
  for (const Value& value : values) {
    if (!cells.append(value)) return std::nullopt;
  }
  return cells;
}

}  // namespace

ColumnChunksPtr ColumnChunks::make(storage::ColumnCells cells, std::uint64_t end_bytes) {
  auto list = std::make_shared<ColumnChunks>();
  list->type_ = cells.type();
  list->end_bytes_ = end_bytes;
  // No empty chunk is stored, so starts_ stays strictly increasing.
  if (cells.size() != 0) {
    list->size_ = cells.size();
    list->starts_.push_back(0);
    list->chunks_.push_back(std::make_shared<const storage::ColumnCells>(std::move(cells)));
  }
  return list;
}

ColumnChunksPtr ColumnChunks::make(DataType type, const std::vector<Value>& values, std::uint64_t end_bytes) {
  std::optional<storage::ColumnCells> cells = cells_of(type, values);
  return cells ? make(std::move(*cells), end_bytes) : nullptr;
}

ColumnChunksPtr ColumnChunks::extended(storage::ColumnCells cells, std::uint64_t end_bytes) const {
  assert(cells.type() == type_);
  auto list = std::make_shared<ColumnChunks>(*this);
  list->end_bytes_ = end_bytes;
  // end_bytes_ has already moved, even when no cells follow.
  if (cells.size() == 0) return list;
  list->size_ += cells.size();
  // Chunks of 4, 2 and 1 cells extended by 1 collapse into one of 8; 5 and 2 extended by 1 stay
  // apart.
  storage::ColumnCells tail = std::move(cells);
  // Merge while the chunk before the tail is not larger than it, so sizes fall off geometrically.
  while (!list->chunks_.empty() && list->chunks_.back()->size() <= tail.size()) {
    // Copied because older lists may still share this const chunk.
    storage::ColumnCells merged = *list->chunks_.back();
    merged.append_cells(tail);
    tail = std::move(merged);
    list->chunks_.pop_back();
    list->starts_.pop_back();
  }
  // size_ already counts the new cells, so this is the merged tail's first position.
  list->starts_.push_back(list->size_ - tail.size());
  list->chunks_.push_back(std::make_shared<const storage::ColumnCells>(std::move(tail)));
  return list;
}

ColumnChunksPtr ColumnChunks::extended(const std::vector<Value>& values, std::uint64_t end_bytes) const {
  std::optional<storage::ColumnCells> cells = cells_of(type_, values);
  return cells ? extended(std::move(*cells), end_bytes) : nullptr;
}

Value ColumnChunks::at(std::uint64_t position) const {
  assert(position < size_);
  auto next = std::upper_bound(starts_.begin(), starts_.end(), position);
  // With starts 0, 5, 7, position 5 finds the 7 and steps back to chunk 1, offset 0. An empty list
  // would wrap below zero here, hence the precondition.
  std::size_t chunk = static_cast<std::size_t>(std::distance(starts_.begin(), next)) - 1;
  return chunks_[chunk]->value(position - starts_[chunk]);
}

std::size_t ColumnChunks::memory_bytes() const {
  std::size_t bytes = 0;
  // A chunk shared by several lists counts in full for each.
  for (const Chunk& chunk : chunks_) bytes += chunk->memory_bytes();
  return bytes;
}

}  // namespace vorn::sql
