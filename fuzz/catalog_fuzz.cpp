// Feeds arbitrary bytes to the readers of "catalog.bin", "system.cat" and "users.json". None may crash or
// reserve memory a short input cannot back, and whatever a reader accepts must survive writing and reading
// again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/system_catalog.hpp"
#include "catalog/table_catalog.hpp"
#include "catalog/user_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (Result<TableMap> tables = decode_table_map(bytes)) {
    Result<TableMap> again = decode_table_map(encode_table_map(*tables));
    if (!again || *again != *tables) std::abort();
  }
  if (Result<std::vector<std::string>> names = decode_database_list(bytes)) {
    Result<std::vector<std::string>> again = decode_database_list(encode_database_list(*names));
    if (!again || *again != *names) std::abort();
  }
  if (Result<std::vector<UserRecord>> users = decode_users_json(bytes)) {
    Result<std::string> text = encode_users_json(*users);
    if (!text) std::abort();
    Result<std::vector<UserRecord>> again = decode_users_json(*text);
    if (!again || *again != *users) std::abort();
  }
  return 0;
}
