#pragma once
// ColumnChunks: the cached stored values of one column of one table, as an immutable list of immutable
// chunks in position order. A statement's view holds the list it saw; the flusher publishes a new list with
// one more chunk for the rows it stored (no re-read, no re-decipher), and readers that need more rows than a
// list covers read only the missing byte range of the file. Small trailing chunks are merged as they come
// (a chunk is merged into the one before it while that one is not larger), so a list holds O(log n) chunks
// and every value is copied O(log n) times over the life of a table.
//
// Thread safety: immutable once made; shared freely between threads.
#include <cstdint>
#include <memory>
#include <vector>

#include "types/value.hpp"

namespace vorn::sql {

class ColumnChunks;
using ColumnChunksPtr = std::shared_ptr<const ColumnChunks>;

class ColumnChunks {
 public:
  using Chunk = std::shared_ptr<const std::vector<Value>>;

  // Values of positions 0 .. values.size() - 1, ending at byte `end_bytes` of the column file.
  static ColumnChunksPtr make(std::vector<Value> values, std::uint64_t end_bytes);
  // This list followed by `values` (the next positions), now ending at byte `end_bytes`.
  ColumnChunksPtr extended(std::vector<Value> values, std::uint64_t end_bytes) const;

  std::uint64_t size() const { return size_; }
  // The byte of the column file just after the last covered row's block.
  std::uint64_t end_bytes() const { return end_bytes_; }
  // position < size().
  const Value& at(std::uint64_t position) const;
  const std::vector<Chunk>& chunks() const { return chunks_; }

  // Reads positions in non-decreasing order without searching: the cursor walks the chunks.
  class Cursor {
   public:
    explicit Cursor(const ColumnChunks& list) : list_(&list) {}
    // position < size(), at or above the position of the previous call.
    const Value& at(std::uint64_t position) {
      while (position >= list_->starts_[chunk_] + list_->chunks_[chunk_]->size()) ++chunk_;
      return (*list_->chunks_[chunk_])[position - list_->starts_[chunk_]];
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
      for (const Value& value : *chunk) {
        if (position >= end) return;
        fn(position, value);
        ++position;
      }
    }
  }

 private:
  std::vector<Chunk> chunks_;
  std::vector<std::uint64_t> starts_;  // first position of each chunk
  std::uint64_t size_ = 0;
  std::uint64_t end_bytes_ = 0;
};

}  // namespace vorn::sql
