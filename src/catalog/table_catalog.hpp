#pragma once
// TableCatalog: one database's table definitions, kept in "catalog.bin" in the database folder (layout in
// docs/formats/catalogs.md). The map in memory is always the newest state: every change is made in memory
// first and then the whole file is rewritten in place.
//
// Thread safety: no lock of its own. It is reached through its database's entry in the engine's map of
// loaded databases: read while that map's lock is held shared, changed or replaced while it is held
// exclusively.
//
// A "catalog.bin" that exists but cannot be read or decoded opens as an empty catalog; the file is set aside
// as catalog.bin.corrupt-<UTC time> (with a warning on standard error) before the first save writes over it,
// and when it cannot be set aside, saves leave it alone.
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
  // Creates the parent folder when missing and reads the file; never fails (a missing, unreadable or
  // undecodable file gives an empty catalog).
  static TableCatalog open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  const TableMap& tables() const { return tables_; }

  // Stores the schema under its name, replacing one of that name, then saves.
  void add_table(TableSchema schema);
  // Removes the schema of that name if there is one, then saves in either case.
  void remove_table(std::string_view name);
  // Exact, case-sensitive lookup; the pointer stays valid until the catalog is next changed.
  const TableSchema* get_table(std::string_view name) const;
  // Rewrites the file from the map. Failures are not reported: the state in memory stays authoritative.
  void save();

 private:
  TableCatalog() = default;

  std::filesystem::path path_;
  TableMap tables_;
  // Why the file on disk could not be read, while it has not been set aside yet.
  std::optional<std::string> damage_;
};

// The codec of "catalog.bin": a map of table name -> TableSchema. The decoder keeps the later of a repeated
// name and ignores bytes after the last entry; any other fault fails the whole map.
std::string encode_table_map(const TableMap& tables);
Result<TableMap> decode_table_map(std::string_view bytes);

}  // namespace vorn
