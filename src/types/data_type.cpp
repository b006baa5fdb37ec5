/*
 * Turns column types into names by array lookup and into stored indexes by casting, both resting
 * on the enumerator's numeric value.
 */
#include "types/data_type.hpp"

#include <array>

namespace vorn {

namespace {

// Entries must keep the enum's order: Text has the value 5 and picks the sixth name. A missing
// entry would still compile and leave an empty name.
constexpr std::array<std::string_view, kDataTypeCount> kNames = {"Serial", "Int",  "Float",     "Double",
                                                                 "Bool",   "Text", "Timestamp", "UUID"};
constexpr std::array<std::string_view, kDataTypeCount> kUpperNames = {"SERIAL", "INT",  "FLOAT",     "DOUBLE",
                                                                      "BOOL",   "TEXT", "TIMESTAMP", "UUID"};

std::size_t index_of(DataType type) { return static_cast<std::size_t>(type); }

}  // namespace

std::string_view data_type_name(DataType type) { return kNames[index_of(type)]; }
std::string_view data_type_upper_name(DataType type) { return kUpperNames[index_of(type)]; }
void fmt_debug(DataType type, std::string& out) { out += data_type_name(type); }

void write_data_type(RecordWriter& writer, DataType type) {
  writer.write_variant(static_cast<std::uint32_t>(type));
}

Result<DataType> read_data_type(RecordReader& reader) {
  const std::uint32_t index = reader.read_variant(kDataTypeCount);
  // A refused index comes back as 0, which is also Serial, so the reader must be checked before
  // the cast.
  if (!reader.ok()) return reader.status();
  return static_cast<DataType>(index);
}

}  // namespace vorn
