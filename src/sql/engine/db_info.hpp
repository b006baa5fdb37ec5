#pragma once
// DBMetaData: the metadata file "db_info.json" of a database folder (made by CREATE DATABASE, rewritten by
// RESTORE) and of a backup folder (made by BACKUP). SHOW BACKUPS is its only reader: a folder is a backup
// when its file decodes and says "Backup". Nothing else depends on the file; a database works without one.
//
// File "<folder>/db_info.json": one JSON object with five string keys in field order, indented by two
// spaces, ": " after each key, and no line break after the closing brace (seven lines):
//   {
//     "name": "sales",
//     "created_at": "2026-12-14 16:05:09",
//     "db_type": "Standard",
//     "engine_version": "VornDB v12.0",
//     "description": "User Database"
//   }
// The reader takes the five keys in any order and skips other keys with any value; it refuses a missing or
// repeated key, a value that is not a string, text that is not valid UTF-8 JSON, and anything but spaces,
// tabs, carriage returns and line feeds after the object.
//
// Thread safety: pure functions; the file is written in place (no temporary file, no sync), so two writers
// of one folder must not run at once (the engine's callers hold the map of loaded databases or own a new
// folder).
#include <filesystem>
#include <string>
#include <string_view>

#include "types/status.hpp"

namespace vorn::sql {

inline constexpr std::string_view kDbInfoFileName = "db_info.json";
inline constexpr std::string_view kEngineVersion = "VornDB v12.0";
inline constexpr std::string_view kStandardDbType = "Standard";
inline constexpr std::string_view kBackupDbType = "Backup";

struct DBMetaData {
  std::string name;        // the database (for a backup: the database that was copied)
  std::string created_at;  // local time of the write, "%Y-%m-%d %H:%M:%S"
  std::string db_type;     // "Standard" or "Backup"
  std::string engine_version;
  std::string description;

  friend bool operator==(const DBMetaData&, const DBMetaData&) = default;
};

// The local date and time now in a strftime pattern ("%Y-%m-%d %H:%M:%S").
std::string local_time_now(const char* pattern);

// Writes "<folder>/db_info.json" with `created_at` = now and the engine version, replacing the file whole
// (io::replace_file). On failure the folder keeps the file it had.
Status write_db_info(const std::filesystem::path& folder, std::string_view name, std::string_view db_type,
                     std::string_view description);

// The file's text. Fails only for a field that is not valid UTF-8.
Result<std::string> encode_db_info(const DBMetaData& meta);
Result<DBMetaData> decode_db_info(std::string_view text);
// Reads and decodes "<folder>/db_info.json"; a missing or unreadable file is an error.
Result<DBMetaData> read_db_info(const std::filesystem::path& folder);

}  // namespace vorn::sql
