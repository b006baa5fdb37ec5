#pragma once
// TableSchema: one table's name and its columns in CREATE TABLE order. A column's position in `columns` is
// the position of its value in every Row of the table; its name names its column file.
//
// The rules CREATE TABLE enforces (unique column names, at most one primary key, SERIAL only as the primary
// key) are not checked here. Record layout (inside "catalog.bin"): docs/formats/catalogs.md.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/column_def.hpp"
#include "types/record.hpp"
#include "types/status.hpp"

namespace vorn {

struct TableSchema {
  std::string name;
  std::vector<ColumnDef> columns;

  TableSchema() = default;
  explicit TableSchema(std::string table_name) : name(std::move(table_name)) {}

  // Appends a column with exactly these values; checks nothing.
  void add_column(std::string column_name, DataType data_type, bool is_primary,
                  std::optional<ForeignKeyRef> foreign);

  // Position of the column of that name (exact, case-sensitive), if any.
  std::optional<std::size_t> column_index(std::string_view column_name) const;
  // Position of the first primary-key column, if any.
  std::optional<std::size_t> primary_key_index() const;

  // The schema's name, then the columns as a list of ColumnDef records.
  void serialize(RecordWriter& writer) const;
  static Result<TableSchema> deserialize(RecordReader& reader);

  friend bool operator==(const TableSchema&, const TableSchema&) = default;
};

}  // namespace vorn
