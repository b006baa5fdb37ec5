/*
 * Decodes, measures and cleans UTF-8 text for the terminal. decode_code_point is the base of the
 * scanning loops: it moves its offset forward even on ill-formed input, which is what lets them
 * end. Widths are built in steps, from the text to its grapheme clusters to the code points of
 * each cluster. The functions that return views point into the caller's text, which must outlive
 * them.
 */
#include "cli/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace vorn::cli {
namespace {

constexpr char32_t kVariationSelectorText = 0xFE0E;
constexpr char32_t kVariationSelectorEmoji = 0xFE0F;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One character break iterator per thread: making one loads ICU's rules, which is far dearer than using it.
icu::BreakIterator* character_breaks() {
  // A failed creation is remembered as null for the rest of the thread. The iterator stays bound
  // to the last text it was given, so each use must set its own text first.
  thread_local const std::unique_ptr<icu::BreakIterator> breaks = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
  }();
  return breaks.get();
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> points;
  for (std::size_t at = 0; at < text.size();) {
    // Ill-formed sequences are dropped, so the result can be empty for a text that is not.
    if (const auto c = decode_code_point(text, at)) points.push_back(*c);
  }
  return points;
}

bool takes_no_column(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_FORMAT_CHAR:
    case U_CONTROL_CHAR:
      return true;
    default:
      break;
  }
  // Hangul vowel and final jamo join the syllable before them.
  const auto syllable = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_HANGUL_SYLLABLE_TYPE);
  return syllable == U_HST_VOWEL_JAMO || syllable == U_HST_TRAILING_JAMO;
}

void append_hex(std::string& out, std::string_view prefix, unsigned value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.append(prefix);
  // Goes from the highest hex digit to the lowest, keeping leading zeros: 0x9b with 4 digits uses
  // shifts 12, 8, 4, 0 and gives 009b.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 0xF]);
}

}  // namespace

// `at` must be below text.size(), because U8_NEXT reads the first byte without checking the bound.
// It reports an ill-formed sequence as a negative code point.
std::optional<char32_t> decode_code_point(std::string_view text, std::size_t& at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto index = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(bytes, index, length, c);
  at = static_cast<std::size_t>(index);
  if (c < 0) return std::nullopt;
  return static_cast<char32_t>(c);
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (!decode_code_point(text, at)) return false;
  }
  return true;
}

std::vector<std::string_view> grapheme_clusters(std::string_view text) {
  std::vector<std::string_view> clusters;
  if (text.empty()) return clusters;
  UErrorCode status = U_ZERO_ERROR;
  // The UText refers to the caller's bytes and does not copy them; it is closed on both paths
  // below.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  icu::BreakIterator* breaks = character_breaks();
  if (breaks != nullptr && U_SUCCESS(status)) breaks->setText(utext, status);
  if (breaks == nullptr || U_FAILURE(status)) {
    // Without ICU's rules every code point stands alone.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t from = at;
      decode_code_point(text, at);
      clusters.push_back(text.substr(from, at - from));
    }
  } else {
    // UTF-8 text indexes by byte, so the breaks are byte offsets.
    std::int32_t from = breaks->first();
    // Each pair of neighbouring breaks bounds one cluster: "e", a two-byte combining accent and
    // "a" break at 0, 3 and 4, giving pieces of three bytes and one byte.
    for (std::int32_t to = breaks->next(); to != icu::BreakIterator::DONE; from = to, to = breaks->next()) {
      clusters.push_back(text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
    }
  }
  utext_close(utext);
  return clusters;
}

// The first code point sets the width, and later ones matter only as variation selectors. So a
// base with combining marks is as wide as the base alone.
std::size_t cluster_width(std::string_view cluster) {
  const std::vector<char32_t> points = code_points(cluster);
  if (points.empty()) return 1;  // an ill-formed byte shows as one replacement character
  const auto base = static_cast<UChar32>(points.front());
  const auto has = [&](char32_t c) { return std::find(points.begin(), points.end(), c) != points.end(); };
  // The selectors are tested before the default presentation, so they override it: a heart U+2764
  // is 1 column alone and 2 with U+FE0F. Digits have the emoji property too, but without a
  // selector they fall through to width 1.
  if (u_hasBinaryProperty(base, UCHAR_EMOJI)) {
    if (has(kVariationSelectorEmoji)) return 2;
    if (has(kVariationSelectorText)) return 1;
    if (u_hasBinaryProperty(base, UCHAR_EMOJI_PRESENTATION)) return 2;
  }
  const auto east_asian = u_getIntPropertyValue(base, UCHAR_EAST_ASIAN_WIDTH);
  if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) return 2;
  return takes_no_column(points.front()) ? 0 : 1;
}

// Bytes from 0x80 up fail the shortcut whether char is signed or not, and control characters fail
// it as well, so both are measured by cluster.
std::size_t display_width(std::string_view text) {
  // Most cells are printable ASCII, one column a byte: no need to ask ICU.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) return text.size();
  std::size_t width = 0;
  for (std::string_view cluster : grapheme_clusters(text)) width += cluster_width(cluster);
  return width;
}

std::string visible_text(std::string_view text, bool keep_line_feeds) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t from = at;
    const auto c = decode_code_point(text, at);
    if (!c) {
      // Escapes each byte of the sequence, not just the first, so nothing of it is lost from view.
      for (std::size_t i = from; i < at; ++i)
        append_hex(shown, "\\x", static_cast<unsigned char>(text[i]), 2);
    } else if (*c == '\n') {
      shown.append(keep_line_feeds ? "\n" : "\\n");
    } else if (*c == '\t') {
      shown.append("\\t");
    } else if (*c == '\r') {
      // Right before a kept line feed it is part of the line end and moves nothing that the line feed does
      // not.
      const bool line_end = keep_line_feeds && at < text.size() && text[at] == '\n';
      shown.append(line_end ? "\r" : "\\r");
    } else if (*c < 0x20 || *c == 0x7F) {
      append_hex(shown, "\\x", static_cast<unsigned>(*c), 2);
    } else if (*c >= 0x80 && *c < 0xA0) {
      // A well-formed C1 character takes two bytes, C2 9B for U+009B, and is shown as one code
      // point; a stray 9B byte is shown as \x9b above.
      append_hex(shown, "\\u", static_cast<unsigned>(*c), 4);
    } else {
      // The original bytes are copied, backslashes included, so the result cannot be turned back
      // into the input without doubt.
      shown.append(text.substr(from, at - from));
    }
  }
  return shown;
}

std::string_view trim(std::string_view text) {
  // begin equal to text.size() means that no content has been found yet; a real start is always
  // smaller. With only white space, end stays 0 and the result is empty.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const auto c = decode_code_point(text, at);
    if (c && u_isUWhiteSpace(static_cast<UChar32>(*c))) continue;
    if (begin == text.size()) begin = start;
    // Moves past each piece of content, so inner blanks are kept: " a b " ends with begin 1 and
    // end 4, giving "a b". Ill-formed bytes count as content.
    end = at;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // With equal sizes the prefix test covers the whole text.
  return a.size() == b.size() && starts_with_ignoring_ascii_case(a, b);
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Bytes outside A to Z must match exactly, so accented letters that differ in case are
    // unequal.
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

// Empty lines inside the text are kept and an empty text has no lines: "a\r\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // Without a line feed after it, a final carriage return stays in the line.
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string_view without_byte_order_mark(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  // Removes one mark at most; a second one would stay as text.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

}  // namespace vorn::cli
