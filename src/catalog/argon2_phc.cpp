/*
 * Converts between the text of a stored Argon2id hash and its parameters, salt and hash bytes.
 * Parsing walks the text once from front to back with a `PhcReader`: each step consumes what it
 * recognizes, and the first mismatch ends the parse with nothing. The numeric and size limits are
 * tested at the end, on the complete set of values, by the same `within_bounds` that formatting
 * asserts.
 */
#include "catalog/argon2_phc.hpp"

#include <algorithm>
#include <cassert>

namespace vorn {

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Collects bytes in `bits` and emits a character for every six bits; higher bits already used may
// overflow out of the word harmlessly. The single byte 0xff gives '/' from its upper six bits, and
// the two left over, shifted up by 4, give 48, which is 'w': "/w".
std::string encode_base64_unpadded(const std::vector<unsigned char>& bytes) {
  std::string text;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    bit_count += 8;
    while (bit_count >= 6) {
      bit_count -= 6;
      text += kBase64Alphabet[(bits >> bit_count) & 0x3f];
    }
  }
  if (bit_count > 0) text += kBase64Alphabet[(bits << (6 - bit_count)) & 0x3f];
  return text;
}

// Unpadded standard Base64 whose unused trailing bits are zero; anything else gives nothing.
std::optional<std::vector<unsigned char>> decode_base64_unpadded(std::string_view text) {
  // One character beyond a group of four carries only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (char c : text) {
    const int digit = base64_digit(c);
    if (digit < 0) return std::nullopt;
    // At most 6 bits wait from earlier characters, so 12 bits hold all that is still needed.
    bits = ((bits << 6) | static_cast<std::uint32_t>(digit)) & 0xfff;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<unsigned char>(bits >> bit_count));
    }
  }
  // "/w" leaves four zero bits and passes; "/x" would give the same byte 0xff but leaves 0001, so
  // it is refused.
  if ((bits & ((1u << bit_count) - 1)) != 0) return std::nullopt;
  return bytes;
}

// Reads the text from the front: fixed words, decimal numbers and Base64 fields.
class PhcReader {
 public:
  explicit PhcReader(std::string_view text) : rest_(text) {}

  bool at_end() const { return rest_.empty(); }

  bool take(std::string_view word) {
    if (!rest_.starts_with(word)) return false;
    rest_.remove_prefix(word.size());
    return true;
  }

  // A decimal without sign or leading zeros that fits 32 bits.
  std::optional<std::uint32_t> take_decimal() {
    std::size_t length = 0;
    while (length < rest_.size() && rest_[length] >= '0' && rest_[length] <= '9') ++length;
    // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum below. A lone "0"
    // passes here; the bounds refuse it later.
    if (length == 0 || length > 10 || (length > 1 && rest_[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) value = value * 10 + static_cast<std::uint64_t>(rest_[i] - '0');
    if (value > UINT32_MAX) return std::nullopt;
    rest_.remove_prefix(length);
    return static_cast<std::uint32_t>(value);
  }

  // The Base64 field up to the next '$' or the end.
  std::optional<std::vector<unsigned char>> take_base64_field() {
    // `find` gives npos when no '$' follows, and `min` turns that into the rest of the text. The
    // '$' itself stays for the caller to take.
    const std::size_t length = std::min(rest_.find('$'), rest_.size());
    std::optional<std::vector<unsigned char>> bytes = decode_base64_unpadded(rest_.substr(0, length));
    rest_.remove_prefix(length);
    return bytes;
  }

 private:
  std::string_view rest_;
};

// Parallelism is tested first, so 8 times it is at most 512 and cannot wrap around.
bool within_bounds(const Argon2Phc& phc) {
  return phc.parallelism >= 1 && phc.parallelism <= kArgon2PhcMaxParallelism &&
         phc.memory_kib >= 8 * phc.parallelism && phc.memory_kib <= kArgon2PhcMaxMemoryKib &&
         phc.iterations >= 1 && phc.iterations <= kArgon2PhcMaxIterations &&
         phc.salt.size() >= kArgon2PhcMinSaltBytes && phc.salt.size() <= kArgon2PhcMaxSaltBytes &&
         phc.hash.size() >= kArgon2PhcMinHashBytes && phc.hash.size() <= kArgon2PhcMaxHashBytes;
}

}  // namespace

std::optional<Argon2Phc> parse_argon2id_phc(std::string_view text) {
  PhcReader reader(text);
  if (!reader.take("$argon2id$v=19$m=")) return std::nullopt;
  std::optional<std::uint32_t> memory = reader.take_decimal();
  if (!memory || !reader.take(",t=")) return std::nullopt;
  std::optional<std::uint32_t> iterations = reader.take_decimal();
  if (!iterations || !reader.take(",p=")) return std::nullopt;
  std::optional<std::uint32_t> parallelism = reader.take_decimal();
  if (!parallelism || !reader.take("$")) return std::nullopt;
  std::optional<std::vector<unsigned char>> salt = reader.take_base64_field();
  if (!salt || !reader.take("$")) return std::nullopt;
  std::optional<std::vector<unsigned char>> hash = reader.take_base64_field();
  // A further '$' would end the hash field early, so this also refuses texts with extra fields.
  if (!hash || !reader.at_end()) return std::nullopt;
  Argon2Phc phc{*memory, *iterations, *parallelism, std::move(*salt), std::move(*hash)};
  if (!within_bounds(phc)) return std::nullopt;
  return phc;
}

std::string format_argon2id_phc(const Argon2Phc& phc) {
  assert(within_bounds(phc));
  return "$argon2id$v=19$m=" + std::to_string(phc.memory_kib) + ",t=" + std::to_string(phc.iterations) +
         ",p=" + std::to_string(phc.parallelism) + "$" + encode_base64_unpadded(phc.salt) + "$" +
         encode_base64_unpadded(phc.hash);
}

}  // namespace vorn
