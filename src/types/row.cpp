/*
 * Encodes a row as three fixed-width numbers followed by a counted list of values, and decodes it
 * in the same order. Row::deserialize leaves the list to read_values, which gives up at the first
 * value that fails.
 */
#include "types/row.hpp"

namespace vorn {

namespace {
// The smallest encoded Value (Null: the u32 tag alone).
constexpr std::size_t kMinValueSize = 4;
}  // namespace

void write_values(RecordWriter& writer, std::span<const Value> values) {
  writer.write_count(values.size());
  for (const Value& v : values) v.serialize(writer);
}

Result<std::vector<Value>> read_values(RecordReader& reader) {
  // Bounds the reserve below by the input: with 40 bytes left, at most 10 values are accepted. The
  // minimum must not exceed the smallest encoded value, or valid lists would be refused.
  const std::uint64_t count = reader.read_count(kMinValueSize);
  std::vector<Value> values;
  if (!reader.ok()) return reader.status();
  values.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto value = Value::deserialize(reader);
    if (!value) return value.status();
    values.push_back(std::move(*value));
  }
  return values;
}

void Row::serialize(RecordWriter& writer) const {
  writer.write_u64(id);
  writer.write_u64(created_by);
  writer.write_u64(deleted_by);
  write_values(writer, values);
}

Result<Row> Row::deserialize(RecordReader& reader) {
  Row row;
  // These three reads go unchecked because a failure sticks in the reader; read_values then finds
  // it and returns that first error.
  row.id = reader.read_u64();
  row.created_by = reader.read_u64();
  row.deleted_by = reader.read_u64();
  auto values = read_values(reader);
  if (!values) return values.status();
  row.values = std::move(*values);
  return row;
}

Result<Row> Row::deserialize(std::string_view bytes) {
  RecordReader reader(bytes);
  return deserialize(reader);
}

}  // namespace vorn
