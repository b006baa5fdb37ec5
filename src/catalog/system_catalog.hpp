#pragma once
// The server's list of databases ("system.cat") and its users with their password hashes ("users.json"),
// both directly in the data directory (layouts in docs/formats/catalogs.md).
//
// Thread safety: a SystemCatalog has no lock of its own. Start-up opens it before other threads exist; from
// then on every caller holds the engine's catalog mutex for the whole operation. The Argon2id work (~20 ms)
// can stay outside that mutex: CREATE USER hashes with `hash_password` first and then calls
// `create_user_with_hash`; the login copies `password_hash(user)` and checks it with
// `verify_password_hash` after releasing the mutex. `create_user` and `verify_password` do both in one step.
//
// Files: both files are rewritten whole, in place. The state in memory is authoritative while the server
// runs; "users.json" is read again only by `create_user*` and `drop_user`, so that users added to the file
// by hand are kept. A file that exists but cannot be read or decoded reads as empty, and is set aside as
// <name>.corrupt-<UTC time> (with a warning on standard error) before anything writes over it; when it cannot
// be set aside, it is not written at all and changes stay in memory. When "users.json" is found damaged,
// `create_user*` and `drop_user` write the users held in memory with the change, never a list built on the
// failed read.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/user_record.hpp"
#include "types/status.hpp"

namespace vorn {

class SystemCatalog {
 public:
  // Creates the data directory when missing, reads both files and creates the user "admin" with
  // `admin_password` when no user of that name exists. Never fails.
  static SystemCatalog open(const std::filesystem::path& data_dir, std::string_view admin_password);

  // Databases, in the order they were created (includes "system" once the engine has started).
  const std::vector<std::string>& dbs() const { return dbs_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // Exact, case-sensitive comparison.
  bool database_exists(std::string_view name) const;
  // Appends a name not yet listed, creates its folder and saves; does nothing for a listed name.
  void create_database(std::string_view name);
  // Takes the name off the list and saves (DROP DATABASE); the folder is left to the caller. False when the
  // name was not listed.
  bool remove_database(std::string_view name);
  // Writes "system.cat" from `dbs()`. Failures are not reported.
  void save();

  // Users: name -> PHC string.
  const std::map<std::string, std::string, std::less<>>& users() const { return users_; }
  bool has_user(std::string_view name) const { return users_.find(name) != users_.end(); }
  // A copy of the user's stored hash, for checking it outside the catalog mutex.
  std::optional<std::string> password_hash(std::string_view name) const;
  // False for an unknown user, a stored text that is not a PHC string and a wrong password alike.
  bool verify_password(std::string_view name, std::string_view password) const;
  // False when the name is already a user (the file is then not looked at), or when hashing failed.
  bool create_user(std::string_view name, std::string_view password);
  // As `create_user`, with the PHC string computed beforehand by `hash_password`.
  bool create_user_with_hash(std::string_view name, std::string password_hash);
  // False for an unknown name and for "admin", which cannot be dropped.
  bool drop_user(std::string_view name);

  // Reads "users.json"; an empty list stands for every failure (a damaged file is remembered and set aside
  // by the next write).
  std::vector<UserRecord> load_users();
  // Writes "users.json" from the records, setting a damaged file aside first.
  Status save_users(const std::vector<UserRecord>& records);

 private:
  SystemCatalog() = default;

  std::filesystem::path dbs_path() const { return data_dir_ / "system.cat"; }
  std::filesystem::path users_path() const { return data_dir_ / "users.json"; }
  void load_dbs();
  std::vector<UserRecord> users_in_memory() const;
  // The list a user change writes: the file's current records, or the users in memory when the file could
  // not be read.
  std::vector<UserRecord> users_to_rewrite();

  std::vector<std::string> dbs_;
  std::filesystem::path data_dir_;
  std::map<std::string, std::string, std::less<>> users_;
  // Why the file on disk could not be read, while it has not been set aside yet.
  std::optional<std::string> dbs_damage_;
  std::optional<std::string> users_damage_;
};

// The codec of "system.cat": a u64 count, then each name as a u64 length and its UTF-8 bytes. The decoder
// ignores bytes after the last name.
std::string encode_database_list(const std::vector<std::string>& names);
Result<std::vector<std::string>> decode_database_list(std::string_view bytes);

}  // namespace vorn
