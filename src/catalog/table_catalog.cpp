#include "catalog/table_catalog.hpp"

#include <optional>

#include "storage/file_io.hpp"
#include "types/record.hpp"

namespace vorn {

namespace {

// An entry takes at least 24 bytes: key length 8, schema name length 8, column count 8.
constexpr std::size_t kMinEntryBytes = 24;

// Writes "<path>.tmp", syncs it, renames it over `path` and syncs the folder. `replaced` tells whether the
// rename happened: after that the new contents are what the folder shows, even when the folder sync fails.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool* replaced) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  auto write_tmp = [&]() -> Status {
    if (Status s = io::remove_file(tmp); !s) return s;
    Result<io::AppendFile> file = io::AppendFile::open(tmp);
    if (!file) return file.status();
    if (Status s = file->append(bytes); !s) return s;
    return file->sync();
  };
  if (Status s = write_tmp(); !s) {
    (void)io::remove_file(tmp);
    return s;
  }
  if (Status s = io::rename(tmp, path); !s) {
    (void)io::remove_file(tmp);
    return s;
  }
  if (replaced) *replaced = true;
  return io::sync_dir(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

}  // namespace

TableCatalog TableCatalog::open(const std::filesystem::path& path) {
  TableCatalog catalog;
  catalog.path_ = path;
  if (path.has_parent_path()) (void)io::create_directories(path.parent_path());
  if (!io::exists(path)) return catalog;
  Result<std::string> bytes = io::read_file(path);
  if (!bytes) {
    catalog.read_error_ = bytes.error();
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

Status TableCatalog::save_with_table(TableSchema schema) {
  std::string name = schema.name;
  std::optional<TableSchema> before;
  if (auto it = tables_.find(name); it != tables_.end()) before = it->second;
  tables_.insert_or_assign(name, std::move(schema));
  bool replaced = false;
  Status saved = save(&replaced);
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
  if (replaced) *replaced = false;
  if (read_error_) {
    return Status::error("table catalog " + path_.string() + " could not be read (" + *read_error_ +
                         "); it is not written over");
  }
  if (path_.has_parent_path()) (void)io::create_directories(path_.parent_path());
  if (damage_) {
    Result<std::filesystem::path> aside = io::set_aside_corrupt(path_, "table catalog", *damage_);
    if (!aside) return aside.status();
    damage_.reset();
  }
  return write_whole_file(path_, encode_table_map(tables_), replaced);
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
