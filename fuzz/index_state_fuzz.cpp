// Feeds arbitrary bytes to the readers of "primary.idx" and "state.bin". Nothing may crash or reserve memory
// for counts the input does not have; whatever decodes must encode back to bytes that decode the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/primary_index.hpp"
#include "storage/table_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader, the rest is its input.
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto index = vorn::storage::PrimaryIndex::decode(input);
    if (!index) return 0;
    auto bytes = index->encode();
    if (!bytes) std::abort();  // every decoded key is valid UTF-8
    auto again = vorn::storage::PrimaryIndex::decode(*bytes);
    if (!again || again->map != index->map || again->next_row_id != index->next_row_id) std::abort();
  } else {
    auto state = vorn::storage::TableState::decode(input);
    if (!state) return 0;
    auto again = vorn::storage::TableState::decode(state->encode());
    if (!again || !(*again == *state)) std::abort();
  }
  return 0;
}
