// Feeds arbitrary bytes to the column-file reader: either as a whole file (blocks under the default key) or
// as the plaintext of one block, so that the cell decoder sees bytes of the fuzzer's choosing. Nothing may
// crash or reserve memory for lengths the input does not have, and whatever decodes must encode back to
// blocks that decode to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "storage/column_file.hpp"

namespace {

using vorn::storage::kBlockHeaderSize;

void put_u32_be(char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (24 - 8 * i));
}

// Lays the blocks out as a file with zero nonces under the process key.
std::string file_of(std::vector<vorn::storage::PendingBlock>& blocks) {
  std::string file;
  for (vorn::storage::PendingBlock& block : blocks) {
    std::size_t size = block.frame.size() - kBlockHeaderSize;
    std::uint32_t length = static_cast<std::uint32_t>(vorn::storage::kNonceSize + size);
    if (block.null_marked) length |= vorn::storage::kNullMarkedBit;
    std::memset(block.frame.data(), 0, kBlockHeaderSize);
    put_u32_be(block.frame.data(), length);
    if (!vorn::storage::chacha20_xor(vorn::storage::cipher_key(), {}, block.frame.data() + kBlockHeaderSize,
                                     size)) {
      std::abort();
    }
    file += block.frame;
  }
  return file;
}

void check_round_trip(const std::vector<vorn::Value>& values, vorn::DataType type) {
  std::vector<vorn::Row> rows(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) rows[i].values = {values[i]};
  std::vector<vorn::storage::PendingBlock> blocks = vorn::storage::encode_column_blocks(type, rows, 0);
  std::string file = file_of(blocks);
  vorn::storage::ColumnValues again = vorn::storage::decode_column_bytes(file, type);
  if (again.values != values || again.end != file.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: bits 0-2 the column type, bit 3 whole file or one block, bit 4 a null-marked block.
  const auto type = static_cast<vorn::DataType>(data[0] % 8);
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string file;
  if ((data[0] & 8) == 0) {
    file = std::move(input);
  } else {
    std::vector<vorn::storage::PendingBlock> blocks(1);
    blocks[0].frame = std::string(kBlockHeaderSize, '\0') + input;
    blocks[0].null_marked = (data[0] & 16) != 0;
    file = file_of(blocks);
  }
  vorn::storage::ColumnValues decoded = vorn::storage::decode_column_bytes(file, type);
  if (decoded.end > file.size()) std::abort();
  check_round_trip(decoded.values, type);
  return 0;
}
