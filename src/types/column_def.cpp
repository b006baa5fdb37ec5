/*
 * Encodes and decodes a column definition as consecutive fields with no tags between them, so each
 * reader must take the fields in exactly the order its writer put them. Errors travel in the
 * shared reader: a nested failure sticks there, and the closing ok() check turns it into the
 * returned error.
 */
#include "types/column_def.hpp"

namespace vorn {

void ForeignKeyRef::serialize(RecordWriter& writer) const {
  writer.write_text(ref_table);
  writer.write_text(ref_column);
}

Result<ForeignKeyRef> ForeignKeyRef::deserialize(RecordReader& reader) {
  ForeignKeyRef ref;
  ref.ref_table = reader.read_text();
  ref.ref_column = reader.read_text();
  if (!reader.ok()) return reader.status();
  return ref;
}

void ColumnDef::serialize(RecordWriter& writer) const {
  writer.write_text(name);
  write_data_type(writer, data_type);
  writer.write_bool(is_primary);
  writer.write_presence(foreign.has_value());
  if (foreign) foreign->serialize(writer);
}

Result<ColumnDef> ColumnDef::deserialize(RecordReader& reader) {
  ColumnDef column;
  column.name = reader.read_text();
  // A failed type read is not returned here; it has failed the reader too, so the check at the end
  // reports it.
  if (auto type = read_data_type(reader)) column.data_type = *type;
  column.is_primary = reader.read_bool();
  if (reader.read_presence()) {
    if (auto ref = ForeignKeyRef::deserialize(reader)) column.foreign = std::move(*ref);
  }
  if (!reader.ok()) return reader.status();
  return column;
}

Result<ColumnDef> ColumnDef::deserialize(std::string_view bytes) {
  RecordReader reader(bytes);
  return deserialize(reader);
}

}  // namespace vorn
