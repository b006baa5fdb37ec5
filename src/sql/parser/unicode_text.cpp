/*
 * Converts between UTF-8 bytes and code points, and asks ICU for character classes and
 * upper-casing. Decoding and repair share one sequence-length check, so both turn ill-formed input
 * into one replacement character a byte. The quoted debug form decodes each character, then either
 * escapes it or encodes it again.
 */
#include "sql/parser/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace vorn::sql {
namespace {

void append_hex_escape(std::string& out, char32_t code_point) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buffer[8];
  int n = 0;
  do {
    buffer[n++] = kDigits[code_point & 0xF];
    code_point >>= 4;
  } while (code_point != 0);
  out += "\\u{";
  while (n > 0) out += buffer[--n];
  out += '}';
}

// Characters of these general categories are shown escaped; the blank U+0020 is the one exception.
bool is_printable(char32_t code_point) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(code_point));
  constexpr auto kHidden = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK |
                           U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_ZS_MASK;
  return (mask & kHidden) == 0;
}

}  // namespace

DecodedChar decode_utf8(std::string_view text, std::size_t pos) {
  std::size_t invalid_length = 0;
  const std::size_t length = utf8_sequence_length(text, pos, invalid_length);
  // A length of 1 even on ill-formed input keeps a caller that steps by the length moving forward.
  if (length == 0) return {kReplacementChar, 1};
  const auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i]));
  };
  // The payload bits of the lead byte, indexed by sequence length. For C3 A9 the length is 2: 0xC3
  // & 0x1F is 3, shifted by 6 it is 0xC0, and the 0x29 of the second byte makes U+00E9.
  static constexpr char32_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code_point = byte(0) & kLeadBits[length];
  for (std::size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (byte(i) & 0x3F);
  return {code_point, length};
}

// Picks the shortest form for the value, so U+00E9 becomes C3 A9. It checks nothing: the caller
// must pass a code point that UTF-8 can encode.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Copy runs of ASCII at once; they are the common case.
    std::size_t run = pos;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    out.append(text.substr(pos, run - pos));
    pos = run;
    if (pos == text.size()) break;
    std::size_t invalid_length = 0;
    const std::size_t length = utf8_sequence_length(text, pos, invalid_length);
    if (length == 0) {
      append_utf8(out, kReplacementChar);  // one for each ill-formed byte
      // Only one byte is skipped, so the next one is judged afresh: a three-byte character cut
      // after two bytes gives two replacements.
      pos += 1;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

// An underscore is not alphabetic, so a caller that admits it has to test for it separately.
bool is_identifier_start(char32_t code_point) {
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_ALPHABETIC);
}

// The number mask takes in letter-like and other numerals as well as decimal digits, so "²" counts
// as a part.
bool is_identifier_part(char32_t code_point) {
  return is_identifier_start(code_point) ||
         (U_GET_GC_MASK(static_cast<UChar32>(code_point)) & U_GC_N_MASK) != 0;
}

// The full mapping can lengthen the text ("ß" becomes "SS"). The root locale keeps the result
// independent of the machine's language settings.
std::string to_upper_full(std::string_view utf8) {
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  text.toUpper(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

void append_debug_quoted(std::string& out, std::string_view utf8) {
  out += '"';
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const DecodedChar c = decode_utf8(utf8, pos);
    const char32_t cp = c.code_point;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (cp >= 0x20 && cp < 0x7F) {
          out += static_cast<char>(cp);
        } else if (cp < 0x80 || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND) ||
                   !is_printable(cp)) {
          append_hex_escape(out, cp);
        } else {
          append_utf8(out, cp);
        }
    }
    // Steps by the bytes read, not by the length of what was written.
    pos += c.length;
  }
  out += '"';
}

}  // namespace vorn::sql
