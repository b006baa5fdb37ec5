#pragma once
// DataType: the column types. The enumerator order is the stored index (catalog.bin, the record encoding)
// and must never change.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/record.hpp"
#include "types/status.hpp"

namespace vorn {

enum class DataType : std::uint8_t { Serial, Int, Float, Double, Bool, Text, Timestamp, UUID };

inline constexpr std::uint32_t kDataTypeCount = 8;

// "Serial", "Int", "Float", "Double", "Bool", "Text", "Timestamp", "UUID".
std::string_view data_type_name(DataType type);
// The name upper-cased, as DESCRIBE shows it: "SERIAL", ..., "UUID".
std::string_view data_type_upper_name(DataType type);
// Writes the type's name to `out`.
void fmt_debug(DataType type, std::string& out);

// Size of a cell of the type in the column files when it is fixed (Serial, Int, Float: 4; Double: 8;
// Bool: 1); none for Text, Timestamp and UUID, whose cells carry a length in front. Inline: the column
// readers ask it for every cell.
constexpr std::optional<std::size_t> fixed_cell_size(DataType type) {
  switch (type) {
    case DataType::Serial:
    case DataType::Int:
    case DataType::Float:
      return 4;
    case DataType::Double:
      return 8;
    case DataType::Bool:
      return 1;
    case DataType::Text:
    case DataType::Timestamp:
    case DataType::UUID:
      break;
  }
  return std::nullopt;
}

// Record encoding: the index 0..7 as a u32.
void write_data_type(RecordWriter& writer, DataType type);
// Refuses an index beyond UUID; a failure also fails `reader`.
Result<DataType> read_data_type(RecordReader& reader);

}  // namespace vorn
