/*
 * Searches a table's columns front to back and converts the schema to and from record bytes. Both
 * searches turn the iterator they find into a position, so with columns id, name, age a lookup of
 * "age" gives 2. The byte form is the name, the column count and then the columns in order; each
 * column encodes itself.
 */
#include "catalog/table_schema.hpp"

#include <algorithm>

namespace vorn {

namespace {

// A column takes at least 14 bytes: name length 8, data type 4, is_primary 1, foreign tag 1.
constexpr std::size_t kMinColumnBytes = 14;

}  // namespace

void TableSchema::add_column(std::string column_name, DataType data_type, bool is_primary,
                             std::optional<ForeignKeyRef> foreign) {
  columns.push_back(ColumnDef{std::move(column_name), data_type, is_primary, std::move(foreign)});
}

std::optional<std::size_t> TableSchema::column_index(std::string_view column_name) const {
  auto it = std::find_if(columns.begin(), columns.end(),
                         [&](const ColumnDef& column) { return column.name == column_name; });
  if (it == columns.end()) return std::nullopt;
  return static_cast<std::size_t>(it - columns.begin());
}

std::optional<std::size_t> TableSchema::primary_key_index() const {
  auto it =
      std::find_if(columns.begin(), columns.end(), [](const ColumnDef& column) { return column.is_primary; });
  if (it == columns.end()) return std::nullopt;
  return static_cast<std::size_t>(it - columns.begin());
}

// Field order is the format: deserialize reads name, count and columns in this sequence, so a
// change here needs the same change there.
void TableSchema::serialize(RecordWriter& writer) const {
  writer.write_text(name);
  writer.write_count(columns.size());
  for (const ColumnDef& column : columns) column.serialize(writer);
}

Result<TableSchema> TableSchema::deserialize(RecordReader& reader) {
  TableSchema schema(reader.read_text());
  std::uint64_t count = reader.read_count(kMinColumnBytes);
  schema.columns.reserve(count);
  for (std::uint64_t i = 0; i < count && reader.ok(); ++i) {
    Result<ColumnDef> column = ColumnDef::deserialize(reader);
    if (column) schema.columns.push_back(std::move(column).value());
  }
  // The reader keeps its failed state, so a fault in the name, the count or a column ends up here
  // and a half-filled schema is not returned.
  if (!reader.ok()) return reader.status();
  return schema;
}

}  // namespace vorn
