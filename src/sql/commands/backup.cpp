#include "sql/commands/backup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "sql/commands/quoted_name.hpp"
#include "sql/engine/db_info.hpp"
#include "sql/engine/engine.hpp"
#include "storage/file_io.hpp"
#include "storage/file_replace.hpp"
#include "storage/folder_copy.hpp"
#include "types/record.hpp"

namespace vorn::sql {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoDatabase = "Error: No database selected.";

QueryResult message(std::string text) { return QueryResult::message(std::move(text)); }

QueryResult invalid_name(std::string_view name) {
  return message("Error: Invalid backup name " + in_quotes(name) + ".");
}

// Whether `name` is the folder of a database: listed in the catalog (the catalog mutex alone).
bool is_listed_database(Engine& engine, std::string_view name) {
  return engine.catalog().lock()->database_exists(name);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

Result<std::uint64_t> entry_size(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::file_status st = entry.symlink_status(ec);
  if (ec) return make_error("stat " + entry.path().string() + ": " + ec.message());
  if (st.type() == fs::file_type::directory) return dir_size(entry.path());
  std::uint64_t size = 0;
  if (st.type() == fs::file_type::symlink) {
    size = fs::read_symlink(entry.path(), ec).native().size();
  } else if (st.type() == fs::file_type::regular) {
    size = fs::file_size(entry.path(), ec);
  }
  if (ec) return make_error("stat " + entry.path().string() + ": " + ec.message());
  return size;
}

std::string size_text(double kb) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f KB", kb);
  return text;
}

Row text_row(std::vector<std::string> cells) {
  Row row;
  for (std::string& cell : cells) row.values.push_back(Value::make_text(std::move(cell)));
  return row;
}

// A folder's device and inode: a folder put in place of another has a new one.
using FolderIdentity = std::pair<dev_t, ino_t>;
std::optional<FolderIdentity> identity_of(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return FolderIdentity{st.st_dev, st.st_ino};
}

// A backup taken before the database's first table has no "catalog.bin"; the table definitions the
// database has now are kept, written into the restored copy so that the reload (and every later start)
// finds them.
Status keep_definitions_without_catalog(const MapAccess& map, LoadedDatabase& db,
                                        const fs::path& restored_copy) {
  const TableCatalog& tables = db.tables(map);
  const fs::path catalog_file = restored_copy / "catalog.bin";
  if (io::exists(catalog_file) || tables.tables().empty()) return Status::ok();
  return io::replace_file(catalog_file, encode_table_map(tables.tables())).status;
}

}  // namespace

std::string default_backup_name(std::string_view db) {
  return std::string(db) + "_backup_" + local_time_now("%Y%m%d_%H%M%S");
}

bool is_plain_folder_name(std::string_view name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  return !storage::is_temporary_copy_name(name);
}

Result<std::uint64_t> dir_size(const fs::path& folder) {
  if (!is_folder(folder)) return std::uint64_t{0};
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return make_error("list " + folder.string() + ": " + ec.message());
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    Result<std::uint64_t> size = entry_size(*it);
    if (!size) return size;
    total += *size;
  }
  if (ec) return make_error("list " + folder.string() + ": " + ec.message());
  return total;
}

std::vector<BackupInfo> list_backups(const fs::path& data_dir) {
  std::vector<BackupInfo> backups;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& folder = it->path();
    const std::string filename = folder.filename().string();
    if (storage::is_temporary_copy_name(filename) || !is_folder(folder)) continue;
    Result<DBMetaData> meta = read_db_info(folder);
    if (!meta || meta->db_type != kBackupDbType) continue;
    Result<std::uint64_t> bytes = dir_size(folder);
    const double size_kb = bytes ? static_cast<double>(*bytes) / 1024.0 : 0.0;
    backups.push_back(BackupInfo{utf8_lossy(filename), std::move(meta->name), std::move(meta->created_at),
                                 size_kb, std::move(meta->description)});
  }
  std::stable_sort(backups.begin(), backups.end(),
                   [](const BackupInfo& a, const BackupInfo& b) { return a.created_at > b.created_at; });
  return backups;
}

QueryResult execute_backup(Engine& engine, const Session& session, stmt::Backup&& statement) {
  if (!session.current_db) return message(std::string(kNoDatabase));
  const std::string& db_name = *session.current_db;
  const std::string name = statement.name ? *statement.name : default_backup_name(db_name);
  if (!is_plain_folder_name(name)) return invalid_name(name);
  const std::string database_folder_message =
      "Error: Backup name " + in_quotes(name) + " is the folder of a database.";
  // Held to the end: no CREATE DATABASE of this name lists a folder that the copy then replaces.
  const FolderClaim claim(engine.folder_claims(), name);
  if (is_listed_database(engine, name)) return message(database_folder_message);

  // The map is held shared, so the database stays loaded and no definition statement changes its files;
  // its files lock keeps flush passes off it. Statements on it go on: their log records only add to the
  // log, and a copy of a log that grows is a log whose last statements are missing or cut short, which
  // replay handles. Other databases are not held up.
  const Engine::MapShared map = engine.lock_map_shared();
  std::shared_ptr<LoadedDatabase> db = engine.find_database(map, db_name);
  if (!db) return message("Error: Database not found.");
  if (engine.find_database(map, name)) return message(database_folder_message);
  std::unique_lock files(db->files_lock());
  // Once the log is synced the folder holds every acknowledged change.
  if (Status s = engine.sync_wal(*db); !s) return message("Backup Failed: " + s.message());
  const fs::path backup_folder = engine.data_dir() / name;
  engine.for_test_folder_work("backup");
  // Replaces the copied "Standard" file before the copy takes the backup's place; without it the folder
  // would not be listed as a backup.
  auto mark_as_backup = [&](const fs::path& copy) {
    return write_db_info(copy, db_name, kBackupDbType, "Snapshot of " + db_name);
  };
  if (Status s = storage::backup_database(engine.database_folder(db_name), backup_folder, mark_as_backup);
      !s) {
    return message("Backup Failed: " + s.message());
  }
  return message("Backup Successful.\nLocation: " + name);
}

QueryResult execute_restore(Engine& engine, const Session& session, stmt::Restore&& statement) {
  if (!session.current_db) return message(std::string(kNoDatabase));
  if (!statement.name) return message("Error: Backup folder name required.");
  const std::string& db_name = *session.current_db;
  const std::string& name = *statement.name;
  if (!is_plain_folder_name(name)) return invalid_name(name);
  const fs::path backup_folder = engine.data_dir() / name;
  if (!is_folder(backup_folder)) return message("Error: Backup " + in_quotes(name) + " not found.");
  if (name == db_name) return message("Error: Cannot restore a database from its own folder.");

  // Held to the end: no load or DROP DATABASE of this name works on its folder while the copy replaces it.
  const FolderClaim claim(engine.folder_claims(), db_name);
  const Engine::MapExclusive map = engine.lock_map_exclusive();
  std::shared_ptr<LoadedDatabase> db = engine.find_database(map, db_name);
  if (!db) return message("Error: Database not loaded.");
  // A loaded database used as the source holds its last acknowledged changes in its log buffer.
  if (std::shared_ptr<LoadedDatabase> source = engine.find_database(map, name))
    (void)engine.sync_wal(*source);
  // The database's pending changes are replaced with the backup's, but the old log's buffer is written out
  // now, while the old file is still in place, so nothing of it can reach the restored log later.
  if (Status s = engine.sync_wal(*db); !s) return message("Restore failed: " + s.message());
  const fs::path database_folder = engine.database_folder(db_name);
  const std::optional<FolderIdentity> before = identity_of(database_folder);
  // The copy gets the files it must hold before it takes the folder's place, so a failure to write them
  // leaves the old folder: the definitions a backup without tables lacks, and its own "db_info.json" in
  // place of the backup's (else the database folder would be listed as a backup).
  auto finish_restored_copy = [&](const fs::path& copy) {
    if (Status kept = keep_definitions_without_catalog(map, *db, copy); !kept) return kept;
    return write_db_info(copy, db_name, kStandardDbType, "Restored Database");
  };
  const Status copied = storage::restore_database(backup_folder, database_folder, finish_restored_copy);
  // A copy that failed part-way through its swap has left the old folder aside; it is put back now (no
  // other copy runs while the map is held exclusively), and otherwise at the next start. A copy can also
  // fail after its folder took the database's place (syncing the data directory): the loaded entry must
  // then follow the folder. While the old folder is in place or aside, the loaded entry stays: its open log
  // follows the folder.
  if (!copied) (void)storage::recover_temporary_copies(engine.data_dir());
  const std::optional<FolderIdentity> after = identity_of(database_folder);
  if (!after) {
    // The old folder is still aside and could not be put back. The entry goes (its log is synced into the
    // folder aside), so no flush pass creates a new folder of that name, which would pass for a finished
    // swap; the next load or start puts the folder back.
    db.reset();
    engine.unload_database(map, db_name);
    return message("Restore failed: " + copied.message());
  }
  Status reloaded = Status::ok();
  if (copied || after != before) {
    db.reset();  // the old entry, with its log, goes when the reload replaces it
    reloaded = engine.reload_database(map, claim, db_name);
    // The swap is in place but not yet durable: the restored database's changes count as synced only once
    // the data folder is.
    std::shared_ptr<LoadedDatabase> restored = engine.find_database(map, db_name);
    if (!copied && restored) restored->wal().sync_parent_folder_first();
  }
  if (!copied) return message("Restore failed: " + copied.message());
  if (!reloaded) return message("Restore failed: " + reloaded.message());
  return message("Restore complete. Database " + in_quotes(db_name) + " reverted to snapshot " +
                 in_quotes(name) + ".");
}

QueryResult execute_show_backups(Engine& engine) {
  std::vector<Row> rows;
  for (BackupInfo& backup : list_backups(engine.data_dir())) {
    rows.push_back(
        text_row({std::move(backup.created_at), std::move(backup.database), std::move(backup.filename),
                  size_text(backup.size_kb), std::move(backup.description)}));
  }
  return QueryResult::table({"Created At", "Database", "Filename", "Size", "Description"}, std::move(rows));
}

}  // namespace vorn::sql
