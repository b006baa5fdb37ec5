// Feeds arbitrary bytes to the record decoders and the cell decoder. Whatever decodes must encode back to a
// record that decodes to an equal value; nothing may crash or reserve memory for lengths it does not have.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/column_def.hpp"
#include "types/data_type.hpp"
#include "types/record.hpp"
#include "types/row.hpp"
#include "types/value.hpp"

namespace {

template <typename T>
void check_round_trip(const T& record) {
  std::string bytes;
  vorn::RecordWriter writer(bytes);
  record.serialize(writer);
  auto again = T::deserialize(std::string_view(bytes));
  if (!again || !(*again == record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the decoder, the rest is its input.
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto row = vorn::Row::deserialize(input)) {
        check_round_trip(*row);
        if (row->serialized_size() > input.size()) std::abort();
      }
      break;
    case 1:
      if (auto value = vorn::Value::deserialize(input)) check_round_trip(*value);
      break;
    case 2:
      if (auto column = vorn::ColumnDef::deserialize(input)) check_round_trip(*column);
      break;
    case 3: {
      const auto type = static_cast<vorn::DataType>((data[0] / 4) % vorn::kDataTypeCount);
      const vorn::Value value = vorn::Value::from_bytes(type, input);
      if (!value.is_null()) {
        check_round_trip(value);
        if (!vorn::is_valid_utf8(value.to_string())) std::abort();
      }
      break;
    }
  }
  return 0;
}
