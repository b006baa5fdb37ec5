#pragma once
// ColumnDef: one column of a table as CREATE TABLE defined it; stored in catalog.bin in the record encoding
// (fields in declaration order: name, data_type, is_primary, foreign).
#include <optional>
#include <string>
#include <string_view>

#include "types/data_type.hpp"
#include "types/record.hpp"
#include "types/status.hpp"

namespace vorn {

// The column a foreign key references: a table of the same database and a column of that table.
struct ForeignKeyRef {
  std::string ref_table;
  std::string ref_column;

  void serialize(RecordWriter& writer) const;
  // A failure also fails `reader`.
  static Result<ForeignKeyRef> deserialize(RecordReader& reader);

  friend bool operator==(const ForeignKeyRef&, const ForeignKeyRef&) = default;
};

struct ColumnDef {
  std::string name;
  DataType data_type = DataType::Int;
  bool is_primary = false;
  std::optional<ForeignKeyRef> foreign;

  void serialize(RecordWriter& writer) const;
  // A failure also fails `reader`.
  static Result<ColumnDef> deserialize(RecordReader& reader);
  static Result<ColumnDef> deserialize(std::string_view bytes);

  friend bool operator==(const ColumnDef&, const ColumnDef&) = default;
};

}  // namespace vorn
