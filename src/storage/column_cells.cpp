/*
 * Stores a column's cells in the one typed array that fits its type, with a shared cell count and
 * optional NULL flags beside it. Each single append first puts an entry in the typed array, a
 * default one for NULL, and then calls mark_null, which records the flag and counts the cell. This
 * keeps cell i at index i in the array and in the flags. Reading a cell checks the flag first and
 * only then builds a Value from the array.
 */
#include "storage/column_cells.hpp"

#include <bit>

#include "types/record.hpp"
#include "types/utf8.hpp"

namespace vorn::storage {

namespace {

// Big-endian: the bytes 00 00 01 02 give 258. Beyond eight bytes the leading ones would be shifted
// out.
std::uint64_t read_be(std::string_view bytes) {
  std::uint64_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

bool is_text_type(DataType type) { return type == DataType::Text || type == DataType::UUID; }

}  // namespace

// For text this makes room for the cell ends only; the bytes themselves are reserved through
// reserve_text.
void ColumnCells::reserve(std::size_t cells) {
  switch (type_) {
    case DataType::Serial:
    case DataType::Int:
      ints_.reserve(cells);
      break;
    case DataType::Float:
      floats_.reserve(cells);
      break;
    case DataType::Double:
      doubles_.reserve(cells);
      break;
    case DataType::Bool:
      bools_.reserve(cells);
      break;
    case DataType::Timestamp:
      timestamps_.reserve(cells);
      break;
    case DataType::Text:
    case DataType::UUID:
      text_ends_.reserve(cells);
      break;
  }
}

// Call this after the cell's entry is pushed, once per cell, while size_ still counts only the
// earlier cells. With three present cells, a first NULL makes the flags 0, 0, 0, 1; a column
// without NULLs never allocates them.
void ColumnCells::mark_null(bool null) {
  // The flags start with the first NULL: every earlier cell is present.
  if (null && nulls_.empty()) nulls_.assign(size_, 0);
  if (null || !nulls_.empty()) nulls_.push_back(null ? 1 : 0);
  ++size_;
}

// A NULL takes a slot too, or later cells would shift down by one. For text, repeating the current
// end gives an empty cell and leaves the next cell's start right.
void ColumnCells::push_default() {
  switch (type_) {
    case DataType::Serial:
    case DataType::Int:
      ints_.push_back(0);
      break;
    case DataType::Float:
      floats_.push_back(0);
      break;
    case DataType::Double:
      doubles_.push_back(0);
      break;
    case DataType::Bool:
      bools_.push_back(0);
      break;
    case DataType::Timestamp:
      timestamps_.emplace_back();
      break;
    case DataType::Text:
    case DataType::UUID:
      text_ends_.push_back(text_.size());
      break;
  }
}

void ColumnCells::append_null() {
  push_default();
  mark_null(true);
}

bool ColumnCells::append(const Value& value) {
  if (value.is_null()) {
    append_null();
    return true;
  }
  // Checked before anything is pushed, so a refused value leaves the arrays and the count as they
  // were. NULL is handled above because it is accepted for every column type.
  if (value.kind() != value_kind_for(type_)) return false;
  switch (value.kind()) {
    case ValueKind::Int:
      ints_.push_back(value.as_int());
      break;
    case ValueKind::Float:
      floats_.push_back(value.as_float());
      break;
    case ValueKind::Double:
      doubles_.push_back(value.as_double());
      break;
    case ValueKind::Bool:
      bools_.push_back(value.as_bool() ? 1 : 0);
      break;
    case ValueKind::Timestamp:
      timestamps_.push_back(value.as_timestamp());
      break;
    case ValueKind::Text:
    case ValueKind::UUID:
      text_ += value.as_text();
      text_ends_.push_back(text_.size());
      break;
    case ValueKind::Null:
      break;
  }
  mark_null(false);
  return true;
}

void ColumnCells::append_from_bytes(std::string_view bytes) {
  // A fixed-size cell of the wrong length becomes NULL, so the branches below can rely on the
  // exact byte count.
  if (auto fixed = fixed_cell_size(type_); fixed && bytes.size() != *fixed) return append_null();
  switch (type_) {
    case DataType::Serial:
    case DataType::Int:
      // Narrowing through the unsigned type keeps the bit pattern: FF FF FF FE is 4294967294
      // unsigned and becomes -2.
      ints_.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(read_be(bytes))));
      break;
    case DataType::Float:
      floats_.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(read_be(bytes))));
      break;
    case DataType::Double:
      doubles_.push_back(std::bit_cast<double>(read_be(bytes)));
      break;
    case DataType::Bool:
      bools_.push_back(bytes[0] == 1 ? 1 : 0);
      break;
    case DataType::Text:
    case DataType::UUID:
      if (is_valid_utf8(bytes)) {
        text_.append(bytes);
      } else {
        text_ += utf8_lossy(bytes);
      }
      // The end comes from text_ and not from bytes.size(), since replacing ill-formed bytes can
      // change the length.
      text_ends_.push_back(text_.size());
      break;
    case DataType::Timestamp: {
      auto ts = Timestamp::parse_cell(bytes);
      // Parsed before any push, so text that is no timestamp adds exactly one NULL cell.
      if (!ts) return append_null();
      timestamps_.push_back(*ts);
      break;
    }
  }
  mark_null(false);
}

void ColumnCells::append_cells(const ColumnCells& other) {
  if (other.size_ == 0) return;
  // Exact room first: a merged chunk of the cache lives long, and doubling would leave it half empty.
  reserve(size_ + other.size_);
  text_.reserve(text_.size() + other.text_.size());
  if (!nulls_.empty() || !other.nulls_.empty()) nulls_.reserve(size_ + other.size_);
  // Only the other side has flags so far, so the cells already here get a 0 each. This needs the
  // old size_, which is why the count is raised last.
  if (!other.nulls_.empty() && nulls_.empty()) nulls_.assign(size_, 0);
  if (!nulls_.empty()) {
    if (other.nulls_.empty()) {
      nulls_.insert(nulls_.end(), other.size_, 0);
    } else {
      nulls_.insert(nulls_.end(), other.nulls_.begin(), other.nulls_.end());
    }
  }
  ints_.insert(ints_.end(), other.ints_.begin(), other.ints_.end());
  floats_.insert(floats_.end(), other.floats_.begin(), other.floats_.end());
  doubles_.insert(doubles_.end(), other.doubles_.begin(), other.doubles_.end());
  bools_.insert(bools_.end(), other.bools_.begin(), other.bools_.end());
  timestamps_.insert(timestamps_.end(), other.timestamps_.begin(), other.timestamps_.end());
  // Taken before the bytes are joined, because the other column's ends count from its own start.
  // With 3 bytes here, its ends 2 and 5 become 5 and 8.
  const std::uint64_t base = text_.size();
  text_ += other.text_;
  for (std::uint64_t end : other.text_ends_) text_ends_.push_back(base + end);
  size_ += other.size_;
}

// The index must be below size(); it is not checked. The NULL test has to come first, as a NULL's
// slot holds a default that would read as a real 0 or empty text.
Value ColumnCells::value(std::size_t i) const {
  if (is_null(i)) return Value();
  switch (type_) {
    case DataType::Serial:
    case DataType::Int:
      return Value::make_int(ints_[i]);
    case DataType::Float:
      return Value::make_float(floats_[i]);
    case DataType::Double:
      return Value::make_double(doubles_[i]);
    case DataType::Bool:
      return Value::make_bool(bools_[i] != 0);
    case DataType::Timestamp:
      return Value::make_timestamp(timestamps_[i]);
    case DataType::Text:
      return Value::make_text(std::string(text(i)));
    case DataType::UUID:
      return Value::make_uuid(std::string(text(i)));
  }
  return Value();
}

std::size_t ColumnCells::memory_bytes() const {
  std::size_t bytes = ints_.capacity() * sizeof(std::int32_t) + floats_.capacity() * sizeof(float) +
                      doubles_.capacity() * sizeof(double) + bools_.capacity() + nulls_.capacity() +
                      timestamps_.capacity() * sizeof(Timestamp) +
                      text_ends_.capacity() * sizeof(std::uint64_t);
  // Counted for text columns alone, since an empty std::string can report a non-zero capacity for
  // its inline buffer, which is not heap memory.
  if (is_text_type(type_)) bytes += text_.capacity();
  return bytes;
}

}  // namespace vorn::storage
