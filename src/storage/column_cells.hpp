#pragma once
// ColumnCells: the cells of consecutive rows of one column, kept as the column's type holds them (32-bit
// integers, floats, doubles, one byte per Bool, Timestamps, or the bytes of every text one after the other
// with the end of each), so a cached column costs about the size of its values and a scan reads plain
// arrays. A Value is made only when a caller asks for one cell.
//
// Every appended cell must be NULL or of the variant the column's type holds (value_kind_for); append()
// refuses anything else. Cells decoded from column-file bytes follow Value::from_bytes exactly.
//
// Thread safety: none of its own; the column cache shares cells only once they are complete (immutable).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/data_type.hpp"
#include "types/value.hpp"

namespace vorn::storage {

class ColumnCells {
 public:
  explicit ColumnCells(DataType type = DataType::Int) : type_(type) {}

  DataType type() const { return type_; }
  std::size_t size() const { return size_; }
  void reserve(std::size_t cells);
  // Room for `bytes` of text cells in all.
  void reserve_text(std::size_t bytes) { text_.reserve(bytes); }

  // False (and nothing appended) for a value of another variant than the type's.
  bool append(const Value& value);
  void append_null();
  // The cell that Value::from_bytes(type(), bytes) gives, without making the Value.
  void append_from_bytes(std::string_view bytes);
  // Appends every cell of `other` (of the same type).
  void append_cells(const ColumnCells& other);

  bool has_nulls() const { return !nulls_.empty(); }
  bool is_null(std::size_t i) const { return !nulls_.empty() && nulls_[i] != 0; }
  Value value(std::size_t i) const;

  // The typed cells of a column of that type; a NULL cell holds 0 (or an empty text) there.
  std::span<const std::int32_t> ints() const { return ints_; }
  std::span<const float> floats() const { return floats_; }
  std::span<const double> doubles() const { return doubles_; }
  std::span<const std::uint8_t> bools() const { return bools_; }
  std::span<const Timestamp> timestamps() const { return timestamps_; }
  std::string_view text(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : text_ends_[i - 1];
    return std::string_view(text_).substr(begin, text_ends_[i] - begin);
  }

  // Heap bytes held (capacity included).
  std::size_t memory_bytes() const;

 private:
  void mark_null(bool null);
  void push_default();

  DataType type_;
  std::size_t size_ = 0;
  std::vector<std::int32_t> ints_;  // Int, Serial
  std::vector<float> floats_;
  std::vector<double> doubles_;
  std::vector<std::uint8_t> bools_;
  std::vector<Timestamp> timestamps_;
  std::string text_;                      // Text, UUID: every cell's bytes in order
  std::vector<std::uint64_t> text_ends_;  // the end of each cell in text_
  std::vector<std::uint8_t> nulls_;       // one per cell once any cell is NULL, else empty
};

}  // namespace vorn::storage
