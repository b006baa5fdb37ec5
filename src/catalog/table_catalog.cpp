#include "catalog/table_catalog.hpp"

#include "storage/file_io.hpp"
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
  if (!bytes) {
    catalog.damage_ = bytes.error();
    return catalog;
  }
  Result<TableMap> tables = decode_table_map(*bytes);
  if (!tables) {
    catalog.damage_ = tables.error();
    return catalog;
  }
  catalog.tables_ = std::move(tables).value();
  return catalog;
}

void TableCatalog::add_table(TableSchema schema) {
  std::string name = schema.name;
  tables_.insert_or_assign(std::move(name), std::move(schema));
  save();
}

void TableCatalog::remove_table(std::string_view name) {
  if (auto it = tables_.find(name); it != tables_.end()) tables_.erase(it);
  save();
}

const TableSchema* TableCatalog::get_table(std::string_view name) const {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

void TableCatalog::save() {
  if (path_.has_parent_path()) (void)io::create_directories(path_.parent_path());
  if (damage_) {
    if (!io::set_aside_corrupt(path_, "table catalog", *damage_)) return;
    damage_.reset();
  }
  (void)io::write_file(path_, encode_table_map(tables_));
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
    if (schema) tables.insert_or_assign(std::move(name), std::move(schema).value());
  }
  if (!reader.ok()) return make_error("catalog.bin: " + reader.status().message());
  return tables;
}

}  // namespace vorn
