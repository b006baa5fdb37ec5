/*
 * Keeps a sorted map of table schemas in memory and mirrors it to one file. open() fills the map
 * from that file, or notes in read_error_ why it could not. The two statement-facing saves edit
 * the map first and then call save(), which encodes the whole map and replaces the file; the flag
 * it hands back decides whether the edit is undone. The codec at the end writes a count, then a
 * name and a schema per table, and reads them in that same order.
 */
#include "catalog/table_catalog.hpp"

#include <optional>

#include "storage/file_io.hpp"
#include "storage/file_replace.hpp"
#include "types/record.hpp"

namespace vorn {

namespace {

// An entry takes at least 24 bytes: key length 8, schema name length 8, column count 8.
constexpr std::size_t kMinEntryBytes = 24;

}  // namespace

TableCatalog TableCatalog::open(const std::filesystem::path& path) {
  TableCatalog catalog;
  catalog.path_ = path;
  if (path.has_parent_path()) (void)io::create_directories(path.parent_path());
  if (!io::exists(path)) return catalog;
  Result<std::string> bytes = io::read_file(path);
  // A failed read is passed on as a failed decode, so the single check below covers both and the
  // message carries whichever cause came first.
  Result<TableMap> tables = bytes ? decode_table_map(*bytes) : Result<TableMap>(bytes.status());
  if (!tables) {
    catalog.read_error_ = path.string() + " could not be read (" + tables.error() +
                          "); it is left as it is: copy the database folder back from a backup (BACKUP's " +
                          "folder), or move the file aside to open the database without tables";
    return catalog;
  }
  catalog.tables_ = std::move(tables).value();
  return catalog;
}

Status TableCatalog::save_with_table(TableSchema schema) {
  std::string name = schema.name;
  std::optional<TableSchema> before;
  if (auto it = tables_.find(name); it != tables_.end()) before = it->second;
  tables_.insert_or_assign(name, std::move(schema));
  bool replaced = false;
  Status saved = save(&replaced);
  // Undo only while the old file is still in place. If the new file took its place and a later
  // step failed, the edit stays, because the map must match what the next open() will read.
  if (!saved && !replaced) {
    if (before) {
      tables_.insert_or_assign(std::move(name), std::move(*before));
    } else {
      tables_.erase(name);
    }
  }
  return saved;
}

Status TableCatalog::save_without_table(std::string_view name) {
  std::optional<TableSchema> before;
  if (auto it = tables_.find(name); it != tables_.end()) {
    before = std::move(it->second);
    tables_.erase(it);
  }
  bool replaced = false;
  Status saved = save(&replaced);
  if (!saved && !replaced && before) tables_.insert_or_assign(std::string(name), std::move(*before));
  return saved;
}

const TableSchema* TableCatalog::get_table(std::string_view name) const {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

Status TableCatalog::save(bool* replaced) {
  // Cleared before the early return below, so a refused save counts as not replaced and the
  // callers roll their edit back.
  if (replaced) *replaced = false;
  if (read_error_) return Status::error(*read_error_);
  if (path_.has_parent_path()) (void)io::create_directories(path_.parent_path());
  io::FileReplacement written = io::replace_file(path_, encode_table_map(tables_));
  if (replaced) *replaced = written.replaced;
  return written.status;
}

std::string encode_table_map(const TableMap& tables) {
  std::string bytes;
  RecordWriter writer(bytes);
  writer.write_count(tables.size());
  for (const auto& [name, schema] : tables) {
    writer.write_text(name);
    schema.serialize(writer);
  }
  return bytes;
}

Result<TableMap> decode_table_map(std::string_view bytes) {
  RecordReader reader(bytes);
  std::uint64_t count = reader.read_count(kMinEntryBytes);
  TableMap tables;
  for (std::uint64_t i = 0; i < count && reader.ok(); ++i) {
    std::string name = reader.read_text();
    Result<TableSchema> schema = TableSchema::deserialize(reader);
    // A failed schema is passed over here without losing the error: deserialize fails only when
    // the reader has failed, which ends the loop and is reported after it.
    if (schema) tables.insert_or_assign(std::move(name), std::move(schema).value());
  }
  if (!reader.ok()) return make_error("catalog.bin: " + reader.status().message());
  return tables;
}

}  // namespace vorn
