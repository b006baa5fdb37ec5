#pragma once
// One user as stored in "users.json", and the codec of that file (docs/formats/catalogs.md, "users.json").
#include <string>
#include <string_view>
#include <vector>

#include "types/status.hpp"

namespace vorn {

struct UserRecord {
  std::string username;
  std::string password_hash;  // PHC string (catalog/password_hash.hpp)

  bool operator==(const UserRecord&) const = default;
};

// The indented form: two spaces per level, keys in field order, "[]" for no users, no final line break.
// Fails only for a text that is not valid UTF-8.
Result<std::string> encode_users_json(const std::vector<UserRecord>& records);

// Reads an array of user objects. Each object needs "username" and "password_hash" as strings exactly once,
// in any order; other keys (with any value) are skipped. Only JSON whitespace may follow the array. Any
// failure gives an error and no records.
Result<std::vector<UserRecord>> decode_users_json(std::string_view text);

}  // namespace vorn
