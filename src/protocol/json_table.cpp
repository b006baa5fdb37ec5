/*
 * Produces the JSON text of a table answer, either whole from finished rows or row by row under a
 * byte limit, and counts its size without building it. Both builders share the fixed text parts
 * and the string array routine, so they give the same bytes for the same input. The counting
 * functions repeat that arithmetic separately, so a change to the punctuation or the escapes has
 * to be made on both sides.
 */
#include "protocol/json_table.hpp"

#include <algorithm>

namespace vorn::protocol {
namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative there, compare below
// 0x20 and get non-ASCII text escaped.
bool needs_escape(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; }

// The letter of a two-byte escape ("\n"), or 0 for a byte that goes out as \u00xx.
char short_escape(char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

void append_escape(std::string& out, char c) {
  if (const char letter = short_escape(c)) {
    out += '\\';
    out += letter;
    return;
  }
  constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  out += "\\u00";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

std::size_t json_string_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  for (char c : text) {
    if (needs_escape(c)) size += short_escape(c) != 0 ? 1 : 5;
  }
  return size;
}

// The parts of the answer around its rows and headers.
constexpr std::string_view kDataOpen = "{\"data\":[";
constexpr std::string_view kHeadersKey = "],\"headers\":";
constexpr std::string_view kTypeClose = ",\"type\":\"table\"}";

void append_string_array(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, texts[i]);
  }
  out += ']';
}

std::size_t estimated_size(const std::vector<std::string>& headers,
                           const std::vector<std::vector<std::string>>& rows) {
  // The fixed parts and the headers' brackets take 39 bytes. The 3 added per string is two quotes
  // and a comma, per row two brackets and a comma. Escapes are not counted, so the result is only
  // a reservation and the text may outgrow it.
  std::size_t size = 40;
  for (const auto& header : headers) size += header.size() + 3;
  for (const auto& row : rows) {
    size += 3;
    for (const auto& cell : row) size += cell.size() + 3;
  }
  return size;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run_start = 0;  // runs of bytes that need no escape are copied at once
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!needs_escape(text[i])) continue;
    out.append(text, run_start, i - run_start);
    append_escape(out, text[i]);
    run_start = i + 1;
  }
  // Copies what follows the last escape, or the whole text when there was none.
  out.append(text, run_start, text.size() - run_start);
  out += '"';
}

JsonTableWriter::JsonTableWriter(std::size_t max_bytes, std::size_t expected_rows)
    : max_bytes_(max_bytes), expected_rows_(expected_rows), out_(kDataOpen) {}

// The limit is tested before and after the append, so the row that crosses it stays in the text;
// from then on every add_row and finish fails.
bool JsonTableWriter::add_row(const std::vector<std::string>& cells) {
  if (!fits()) return false;
  if (!first_row_) out_ += ',';
  const std::size_t before = out_.size();
  append_string_array(out_, cells);
  if (first_row_ && expected_rows_ > 1) {
    // The 1 stands for the comma that later rows carry. The limit caps the reservation, whatever
    // row count was expected: with 1000 bytes allowed and a 12-byte first row, row_bytes is 13 and
    // at most 1000 / 13 + 1 = 77 rows are reserved.
    const std::size_t row_bytes = out_.size() - before + 1;
    const std::size_t rows_fitting = max_bytes_ / row_bytes + 1;
    out_.reserve(out_.size() + row_bytes * std::min(expected_rows_, rows_fitting) + 64);
  }
  first_row_ = false;
  return fits();
}

std::optional<std::string> JsonTableWriter::finish(const std::vector<std::string>& headers) {
  if (!fits()) return std::nullopt;
  out_ += kHeadersKey;
  append_string_array(out_, headers);
  out_ += kTypeClose;
  // Headers and closing text count towards the limit too. After a success the text has been moved
  // out, so the writer is spent.
  if (!fits()) return std::nullopt;
  return std::move(out_);
}

std::string encode_json_table(const std::vector<std::string>& headers,
                              const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  out.reserve(estimated_size(headers, rows));
  out += kDataOpen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += ',';
    append_string_array(out, rows[i]);
  }
  out += kHeadersKey;
  append_string_array(out, headers);
  out += kTypeClose;
  return out;
}

std::size_t json_table_size_without_rows(const std::vector<std::string>& headers) {
  std::size_t size = kDataOpen.size() + kHeadersKey.size() + kTypeClose.size() + 2;  // 2: the headers' []
  for (std::size_t i = 0; i < headers.size(); ++i) size += (i != 0 ? 1 : 0) + json_string_size(headers[i]);
  return size;
}

// Must agree with what add_row appends: cells "1" and "NULL" give 2 + 3 + 1 + 6 = 12 bytes as the
// first row and 13 as a later one. The pointers must not be null.
std::size_t json_row_size(std::span<const Value* const> cells, bool first) {
  std::size_t size = (first ? 0 : 1) + 2;  // 2: the row's []
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Value& cell = *cells[i];
    // Only a text's display can hold a byte that needs an escape.
    const bool text = cell.kind() == ValueKind::Text || cell.kind() == ValueKind::UUID;
    size += (i != 0 ? 1 : 0) + (text ? json_string_size(cell.as_text()) : cell.display_size() + 2);
  }
  return size;
}

}  // namespace vorn::protocol
