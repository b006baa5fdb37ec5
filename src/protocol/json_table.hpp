#pragma once
// The JSON text of a table answer (the payload of PACKET_DATA): one compact object with the members
// "data" (rows of display texts), "headers" and "type" ("table"), in that order, e.g. the 62 bytes
//   {"data":[["1","NULL"]],"headers":["id","name"],"type":"table"}
// Strings escape only what JSON requires: '"' and '\', \b \f \n \r \t, other bytes below 0x20 as \u00xx
// (lowercase hex); everything else, "/" and non-ASCII included, goes out as it is.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/value.hpp"

namespace vorn::protocol {

std::string encode_json_table(const std::vector<std::string>& headers,
                              const std::vector<std::vector<std::string>>& rows);

// The same text built a row at a time, stopping once it passes `max_bytes`: an answer that no client would
// read (the packet limit) is not built whole first.
//   JsonTableWriter json(MAX_PACKET_SIZE);
//   for (...) if (!json.add_row(cells)) return too_large;
//   std::optional<std::string> text = json.finish(headers);  // none: too large
class JsonTableWriter {
 public:
  // With `expected_rows`, room for that many rows like the first is made once the first is in.
  explicit JsonTableWriter(std::size_t max_bytes, std::size_t expected_rows = 0);
  // False once the text is longer than max_bytes; later rows are not added.
  bool add_row(const std::vector<std::string>& cells);
  std::optional<std::string> finish(const std::vector<std::string>& headers);

 private:
  bool fits() const { return out_.size() <= max_bytes_; }

  std::size_t max_bytes_;
  std::size_t expected_rows_;
  std::string out_;
  bool first_row_ = true;
};

// The exact sizes of that text, counted without building it, for a caller that stops before the limit:
// the answer with these headers and no rows, and what add_row adds for a row of these cells' display texts
// (Value::to_string), the separator from the row before included unless it is the first.
std::size_t json_table_size_without_rows(const std::vector<std::string>& headers);
std::size_t json_row_size(std::span<const Value* const> cells, bool first);

// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vorn::protocol
