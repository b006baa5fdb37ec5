#include "protocol/json_table.hpp"

#include <algorithm>

namespace vorn::protocol {
namespace {

bool needs_escape(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; }

void append_escape(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  out += "\\u00";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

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
  out.append(text, run_start, text.size() - run_start);
  out += '"';
}

JsonTableWriter::JsonTableWriter(std::size_t max_bytes, std::size_t expected_rows)
    : max_bytes_(max_bytes), expected_rows_(expected_rows), out_("{\"data\":[") {}

bool JsonTableWriter::add_row(const std::vector<std::string>& cells) {
  if (!fits()) return false;
  if (!first_row_) out_ += ',';
  const std::size_t before = out_.size();
  append_string_array(out_, cells);
  if (first_row_ && expected_rows_ > 1) {
    const std::size_t row_bytes = out_.size() - before + 1;
    const std::size_t rows_fitting = max_bytes_ / row_bytes + 1;
    out_.reserve(out_.size() + row_bytes * std::min(expected_rows_, rows_fitting) + 64);
  }
  first_row_ = false;
  return fits();
}

std::optional<std::string> JsonTableWriter::finish(const std::vector<std::string>& headers) {
  if (!fits()) return std::nullopt;
  out_ += "],\"headers\":";
  append_string_array(out_, headers);
  out_ += ",\"type\":\"table\"}";
  if (!fits()) return std::nullopt;
  return std::move(out_);
}

std::string encode_json_table(const std::vector<std::string>& headers,
                              const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  out.reserve(estimated_size(headers, rows));
  out += "{\"data\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += ',';
    append_string_array(out, rows[i]);
  }
  out += "],\"headers\":";
  append_string_array(out, headers);
  out += ",\"type\":\"table\"}";
  return out;
}

}  // namespace vorn::protocol
