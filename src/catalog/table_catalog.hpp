#pragma once
// TableCatalog: one database's table definitions, kept in "catalog.bin" in the database folder (layout in
// docs/formats/catalogs.md). Every change is made in memory and then the whole file is replaced
// (io::replace_file: temporary sibling, sync, rename, folder sync), so a crash or a failed write never
// leaves a torn catalog.
//
// Thread safety: no lock of its own. It is reached through its database's entry in the engine's map of
// loaded databases: read while that map's lock is held shared, changed or replaced while it is held
// exclusively.
//
// A "catalog.bin" that exists but cannot be read or decoded is never taken for an empty catalog (the replay
// would then drop every pending change of every table, and the next flush pass empty the log): the catalog
// opens empty with read_error() set, every save refuses to write, and the loader refuses the database with
// that error, which names the file and says what to do. The file stays as it is.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/table_schema.hpp"
#include "types/status.hpp"

namespace vorn {

using TableMap = std::map<std::string, TableSchema, std::less<>>;

class TableCatalog {
 public:
  // Creates the parent folder when missing and reads the file; never fails (a missing file gives an empty
  // catalog; an unreadable or undecodable one sets read_error()).
  static TableCatalog open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  const TableMap& tables() const { return tables_; }

  // Why an existing file could not be read or decoded, with what to do about it; the catalog is then empty
  // and never saves.
  const std::optional<std::string>& read_error() const { return read_error_; }

  // The changes of statements, which must learn whether they reached the disk. On failure the map holds
  // what the folder holds: the old map when the new file did not take the old one's place, the new map when
  // it did and only syncing the folder failed (check get_table() to tell).
  // Stores the schema under its name (replacing one of that name) and saves.
  Status save_with_table(TableSchema schema);
  // Removes the schema of that name if there is one and saves in either case.
  Status save_without_table(std::string_view name);

  // The same changes for callers that cannot act on a failure (tests, tools).
  void add_table(TableSchema schema) { (void)save_with_table(std::move(schema)); }
  void remove_table(std::string_view name) { (void)save_without_table(name); }

  // Exact, case-sensitive lookup; the pointer stays valid until the catalog is next changed.
  const TableSchema* get_table(std::string_view name) const;
  // Rewrites the file from the map. `replaced` (when given) tells whether the new file took the old one's
  // place, also when the statement fails afterwards (syncing the folder).
  Status save(bool* replaced = nullptr);

 private:
  TableCatalog() = default;

  std::filesystem::path path_;
  TableMap tables_;
  std::optional<std::string> read_error_;
};

// The codec of "catalog.bin": a map of table name -> TableSchema. The decoder keeps the later of a repeated
// name and ignores bytes after the last entry; any other fault fails the whole map.
std::string encode_table_map(const TableMap& tables);
Result<TableMap> decode_table_map(std::string_view bytes);

}  // namespace vorn
