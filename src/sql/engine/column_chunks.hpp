#pragma once
// ColumnChunks: the cached stored values of one column of one table, as an immutable list of immutable
// chunks in position order. Each chunk holds its cells as the column's type holds them
// (storage::ColumnCells), so the cache costs about the size of the values and a scan reads plain arrays; at()
// and the cursor make a Value for the one cell asked for. A statement's view holds the list it saw; the
// flusher publishes a new list with one more chunk for the rows it stored (no re-read, no re-decipher), and
// readers that need more rows than a list covers read only the missing byte range of the file. Small trailing
// chunks are merged as they come (a chunk is merged into the one before it while that one is not larger), so
// a list holds O(log n) chunks and every cell is copied O(log n) times over the life of a table.
//
// Thread safety: immutable once made; shared freely between threads.
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/column_cells.hpp"
#include "types/data_type.hpp"
#include "types/value.hpp"

namespace vorn::sql {

class ColumnChunks;
using ColumnChunksPtr = std::shared_ptr<const ColumnChunks>;

class ColumnChunks {
 public:
  using Chunk = std::shared_ptr<const storage::ColumnCells>;

  // Cells of positions 0 .. cells.size() - 1, ending at byte `end_bytes` of the column file.
  static ColumnChunksPtr make(storage::ColumnCells cells, std::uint64_t end_bytes);
  // The same from values; null when a value is neither NULL nor of the variant `type` holds.
  static ColumnChunksPtr make(DataType type, const std::vector<Value>& values, std::uint64_t end_bytes);
  // This list followed by `cells` (the next positions, of this list's type), now ending at byte `end_bytes`.
  ColumnChunksPtr extended(storage::ColumnCells cells, std::uint64_t end_bytes) const;
  // The same from values; null when a value is neither NULL nor of the variant the type holds.
  ColumnChunksPtr extended(const std::vector<Value>& values, std::uint64_t end_bytes) const;

  DataType type() const { return type_; }
  std::uint64_t size() const { return size_; }
  // The byte of the column file just after the last covered row's block.
  std::uint64_t end_bytes() const { return end_bytes_; }
  // position < size().
  Value at(std::uint64_t position) const;
  const std::vector<Chunk>& chunks() const { return chunks_; }
  // The first position of each chunk.
  const std::vector<std::uint64_t>& starts() const { return starts_; }
  // Heap bytes of the cells.
  std::size_t memory_bytes() const;

  // Reads positions in non-decreasing order without searching: the cursor walks the chunks.
  class Cursor {
   public:
    explicit Cursor(const ColumnChunks& list) : list_(&list) {}
    // position < size(), at or above the position of the previous call.
    Value at(std::uint64_t position) {
      const storage::ColumnCells& cells = locate(position);
      return cells.value(position - list_->starts_[chunk_]);
    }
    // The chunk that holds `position` (same rule), and the position's index in it through `index`.
    const storage::ColumnCells& locate(std::uint64_t position, std::size_t* index = nullptr) {
      while (position >= list_->starts_[chunk_] + list_->chunks_[chunk_]->size()) ++chunk_;
      if (index != nullptr) *index = position - list_->starts_[chunk_];
      return *list_->chunks_[chunk_];
    }

   private:
    const ColumnChunks* list_;
    std::size_t chunk_ = 0;
  };

  // fn(position, value) for every position below min(end, size()), in order.
  template <typename Fn>
  void for_each(std::uint64_t end, Fn&& fn) const {
    std::uint64_t position = 0;
    for (const Chunk& chunk : chunks_) {
      for (std::size_t i = 0; i < chunk->size(); ++i) {
        if (position >= end) return;
        fn(position, chunk->value(i));
        ++position;
      }
    }
  }

 private:
  DataType type_ = DataType::Int;
  std::vector<Chunk> chunks_;
  std::vector<std::uint64_t> starts_;  // first position of each chunk
  std::uint64_t size_ = 0;
  std::uint64_t end_bytes_ = 0;
};

}  // namespace vorn::sql
