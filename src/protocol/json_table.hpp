#pragma once
// The JSON text of a table answer (the payload of PACKET_DATA): one compact object with the members
// "data" (rows of display texts), "headers" and "type" ("table"), in that order, e.g. the 62 bytes
//   {"data":[["1","NULL"]],"headers":["id","name"],"type":"table"}
// Strings escape only what JSON requires: '"' and '\', \b \f \n \r \t, other bytes below 0x20 as \u00xx
// (lowercase hex); everything else, "/" and non-ASCII included, goes out as it is.
#include <string>
#include <string_view>
#include <vector>

namespace vorn::protocol {

std::string encode_json_table(const std::vector<std::string>& headers,
                              const std::vector<std::vector<std::string>>& rows);

// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vorn::protocol
