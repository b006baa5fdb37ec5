#pragma once
// BACKUP, RESTORE and SHOW BACKUPS. A backup is a complete copy of a database folder kept directly under the
// data directory, beside the database folders; what makes a folder a backup is its "db_info.json" with the
// type "Backup" (sql/engine/db_info.hpp). Backups are not in the system catalog: USE, DROP DATABASE and
// SHOW DATABASES do not know them, and nothing in the server deletes them.
//
// Locks: BACKUP and RESTORE hold the map of loaded databases exclusively from before the copy until the
// answer is built, so no statement and no flush pass changes the files being copied or replaced. BACKUP
// syncs the database's log first, so the copy holds every acknowledged change. RESTORE reloads the database
// from the restored folder exactly as a start would (state files, log replay, index rebuild). SHOW BACKUPS
// takes no lock and only reads the file system. The catalog mutex is taken alone, before the map.
//
// Copies go through storage/folder_copy.hpp: a temporary sibling folder is swapped into place only when
// complete. Temporary folders (".tmp-" names) are never listed, and are refused as backup names because
// the start removes them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sql/engine/query_result.hpp"
#include "sql/engine/session.hpp"
#include "sql/parser/statement.hpp"
#include "types/status.hpp"

namespace vorn::sql {

class Engine;

// One row of SHOW BACKUPS.
struct BackupInfo {
  std::string filename;  // the backup folder's own name (invalid UTF-8 replaced by U+FFFD)
  std::string database;  // from its db_info.json
  std::string created_at;
  double size_kb = 0;  // total bytes of the folder / 1024
  std::string description;
};

// "<db>_backup_<local time %Y%m%d_%H%M%S>", e.g. sales_backup_20261214_160509.
std::string default_backup_name(std::string_view db);

// Whether a name given to BACKUP or RESTORE names one plain folder directly under the data directory: not
// empty, none of "/", "\", ":" and NUL, not ending in "." or a space (so neither "." nor ".."), and not a
// temporary copy name.
bool is_plain_folder_name(std::string_view name);

// Total bytes below `folder`: 0 when it is not a folder (links followed); sub-folders that are not links
// add their own size, every other entry the length the listing reports (a link its own length). An entry
// that cannot be listed or inspected is an error.
Result<std::uint64_t> dir_size(const std::filesystem::path& folder);

// Every folder under the data directory whose db_info.json decodes with db_type exactly "Backup", newest
// `created_at` first (byte order; equal times keep the listing's order). Never fails: a folder with a
// problem is left out, a size that cannot be computed is 0, an unlistable data directory gives no rows.
std::vector<BackupInfo> list_backups(const std::filesystem::path& data_dir);

QueryResult execute_backup(Engine& engine, const Session& session, stmt::Backup&& statement);
QueryResult execute_restore(Engine& engine, const Session& session, stmt::Restore&& statement);
QueryResult execute_show_backups(Engine& engine);

}  // namespace vorn::sql
