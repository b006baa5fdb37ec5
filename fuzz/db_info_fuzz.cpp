// Feeds arbitrary bytes to the reader of "db_info.json". It must not crash, and whatever it accepts must
// survive writing and reading again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sql/engine/db_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (Result<sql::DBMetaData> meta = sql::decode_db_info(text)) {
    Result<std::string> again_text = sql::encode_db_info(*meta);
    if (!again_text) std::abort();
    Result<sql::DBMetaData> again = sql::decode_db_info(*again_text);
    if (!again || *again != *meta) std::abort();
  }
  return 0;
}
