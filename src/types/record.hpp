#pragma once
// The record encoding: the primitives every stored record except a column file is built from (wal.log,
// catalog.bin, system.cat, primary.idx, table state). Layout and a worked example:
// docs/formats/record_encoding.md.
//
// A record has no header, version or checksum: it is its fields in declaration order. Integers are fixed
// width and little-endian, floats are their IEEE bits little-endian, a boolean is one byte 0 or 1, a text is
// a u64 byte length and the UTF-8 bytes, a list or map is a u64 count and its elements (a map: key then
// value), an enumeration is a u32 variant index and the variant's fields, an optional is one byte 0 (absent)
// or 1 followed by the value.
//
// RecordWriter appends to a caller's std::string and cannot fail. RecordReader decodes from the first byte of
// a borrowed byte view; it never throws. Its first failure is sticky: the failed read and every later read
// give a zero / empty value, ok() turns false and status() carries the first failure's text. A caller can
// therefore read a whole record field by field and look at ok() once at the end, or after any field.
// Bytes left after a record are not an error; a caller that wants them gone checks remaining().
//
// Each type's own layout lives with the type: Value::serialize (value.hpp), write_data_type
// (data_type.hpp), ColumnDef::serialize (column_def.hpp), Row::serialize (row.hpp).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "types/status.hpp"
#include "types/utf8.hpp"  // text readers refuse invalid UTF-8; their callers use its helpers too

namespace vorn {

class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) {}

  void write_u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void write_u16(std::uint16_t v) { write_le(v); }
  void write_u32(std::uint32_t v) { write_le(v); }
  void write_u64(std::uint64_t v) { write_le(v); }
  void write_i8(std::int8_t v) { write_u8(static_cast<std::uint8_t>(v)); }
  void write_i16(std::int16_t v) { write_u16(static_cast<std::uint16_t>(v)); }
  void write_i32(std::int32_t v) { write_u32(static_cast<std::uint32_t>(v)); }
  void write_i64(std::int64_t v) { write_u64(static_cast<std::uint64_t>(v)); }
  void write_f32(float v) { write_u32(std::bit_cast<std::uint32_t>(v)); }
  void write_f64(double v) { write_u64(std::bit_cast<std::uint64_t>(v)); }
  void write_bool(bool v) { write_u8(v ? 1 : 0); }
  // u64 byte length, then the bytes. The caller hands UTF-8; readers refuse anything else.
  void write_text(std::string_view text) {
    write_u64(text.size());
    out_.append(text);
  }
  // Element count of a list or entry count of a map; the elements follow.
  void write_count(std::uint64_t count) { write_u64(count); }
  // Variant index of an enumeration; the variant's fields follow.
  void write_variant(std::uint32_t index) { write_u32(index); }
  // Presence byte of an optional; when present the value follows.
  void write_presence(bool present) { write_u8(present ? 1 : 0); }
  // Raw bytes with no length in front, for a caller that frames them itself.
  void write_raw(std::string_view bytes) { out_.append(bytes); }

  std::string& out() { return out_; }

 private:
  // Inline, as one append of the little-endian bytes: records are written a field at a time, and the log
  // append of a small row is mostly these calls.
  template <typename T>
  void write_le(T v) {
    char bytes[sizeof(T)];
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(bytes, &v, sizeof(T));
    } else {
      for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>(v >> (8 * i));
    }
    out_.append(bytes, sizeof(T));
  }
  std::string& out_;
};

class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : bytes_(bytes) {}

  std::uint8_t read_u8() { return read_le<std::uint8_t>("u8"); }
  std::uint16_t read_u16() { return read_le<std::uint16_t>("u16"); }
  std::uint32_t read_u32() { return read_le<std::uint32_t>("u32"); }
  std::uint64_t read_u64() { return read_le<std::uint64_t>("u64"); }
  std::int8_t read_i8() { return static_cast<std::int8_t>(read_u8()); }
  std::int16_t read_i16() { return static_cast<std::int16_t>(read_u16()); }
  std::int32_t read_i32() { return static_cast<std::int32_t>(read_u32()); }
  std::int64_t read_i64() { return static_cast<std::int64_t>(read_u64()); }
  float read_f32();
  double read_f64();
  // Refuses a byte other than 0 and 1.
  bool read_bool();
  // Refuses a length past the end (before reserving anything) and bytes that are not valid UTF-8.
  std::string read_text();
  // A list or map count. Every element takes at least min_element_size bytes (>= 1), so a count that cannot
  // fit in the bytes left is refused here and the caller may reserve `count` elements safely.
  std::uint64_t read_count(std::size_t min_element_size = 1);
  // A variant index; refuses one >= variant_count.
  std::uint32_t read_variant(std::uint32_t variant_count);
  // Presence byte of an optional; refuses a byte other than 0 and 1.
  bool read_presence();
  // `size` raw bytes as a view into the input (empty view on failure).
  std::string_view read_raw(std::size_t size);

  // Marks the reader failed with `message` unless it failed already; for callers' own checks (for example a
  // text that must parse). The offset of the failure is added to the text.
  void fail(std::string_view message);

  bool ok() const { return !failed_; }
  Status status() const { return failed_ ? Status::error(error_) : Status::ok(); }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  // Inline, as one load of the little-endian bytes: a log replay decodes millions of these fields.
  template <typename T>
  T read_le(const char* what) {
    if (failed_ || sizeof(T) > remaining()) {
      fail_inside(what);
      return 0;
    }
    T v;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
    } else {
      v = 0;
      for (std::size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i));
    }
    pos_ += sizeof(T);
    return v;
  }
  // "record ends inside {what}", unless the reader failed already.
  void fail_inside(const char* what);
  bool take(std::size_t size, const char* what);

  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  std::string error_;
};

}  // namespace vorn
