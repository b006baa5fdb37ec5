/*
 * Decodes record fields from a byte view by checking first and moving pos_ afterwards. Bounds
 * errors, bad tags and bad text all end in fail(), which keeps the first message and the offset
 * where it happened. Later reads then see failed_ and return empty values without moving.
 */
#include "types/record.hpp"
#include "types/utf8.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace vorn {

// The offset is pos_ at the time of the call, so a reader that wants to point at the offending
// byte must fail before it advances.
void RecordReader::fail(std::string_view message) {
  if (failed_) return;
  failed_ = true;
  error_.assign(message);
  error_ += " at offset ";
  error_ += std::to_string(pos_);
}

// Only checks the bounds; the caller reads the bytes and advances pos_ itself.
bool RecordReader::take(std::size_t size, const char* what) {
  if (failed_) return false;
  if (size > remaining()) {
    fail_inside(what);
    return false;
  }
  return true;
}

void RecordReader::fail_inside(const char* what) {
  if (!failed_) fail(std::string("record ends inside ") + what);
}

float RecordReader::read_f32() { return std::bit_cast<float>(read_u32()); }
double RecordReader::read_f64() { return std::bit_cast<double>(read_u64()); }

bool RecordReader::read_bool() {
  if (!take(1, "a boolean")) return false;
  const auto byte = static_cast<unsigned char>(bytes_[pos_]);
  if (byte > 1) {
    fail("boolean byte " + std::to_string(byte) + " is neither 0 nor 1");
    return false;
  }
  ++pos_;
  return byte == 1;
}

bool RecordReader::read_presence() {
  if (!take(1, "an optional")) return false;
  const auto byte = static_cast<unsigned char>(bytes_[pos_]);
  if (byte > 1) {
    fail("optional tag " + std::to_string(byte) + " is neither 0 nor 1");
    return false;
  }
  ++pos_;
  return byte == 1;
}

std::string RecordReader::read_text() {
  const std::uint64_t size = read_u64();
  if (failed_) return {};
  // The length is checked against what is left before anything is reserved for it.
  if (size > remaining()) {
    // pos_ is already past the eight length bytes: a text at offset 0 that claims 10 bytes with 3
    // left reports offset 8.
    fail("text length " + std::to_string(size) + " runs past the end");
    return {};
  }
  const std::string_view bytes = bytes_.substr(pos_, static_cast<std::size_t>(size));
  if (!is_valid_utf8(bytes)) {
    fail("text is not valid UTF-8");
    return {};
  }
  pos_ += bytes.size();
  return std::string(bytes);
}

std::uint64_t RecordReader::read_count(std::size_t min_element_size) {
  const std::uint64_t count = read_u64();
  if (failed_) return 0;
  if (min_element_size == 0) min_element_size = 1;
  // Dividing the bytes left avoids the overflow that multiplying a huge count could cause. With 20
  // bytes left and elements of at least 4, a count of 5 passes and 6 is refused.
  if (count > remaining() / min_element_size) {
    fail("count " + std::to_string(count) + " cannot fit in the bytes left");
    return 0;
  }
  return count;
}

std::uint32_t RecordReader::read_variant(std::uint32_t variant_count) {
  const std::size_t at = pos_;
  const std::uint32_t index = read_u32();
  if (failed_) return 0;
  if (index >= variant_count) {
    // Steps back over the four index bytes so that the error gives the offset where the index
    // starts.
    pos_ = at;
    fail("variant index " + std::to_string(index) + " is beyond the last of " +
         std::to_string(variant_count));
    return 0;
  }
  return index;
}

// The view borrows the reader's input, so it must not be used after those bytes are gone.
std::string_view RecordReader::read_raw(std::size_t size) {
  if (!take(size, "raw bytes")) return {};
  const std::string_view bytes = bytes_.substr(pos_, size);
  pos_ += size;
  return bytes;
}

}  // namespace vorn
