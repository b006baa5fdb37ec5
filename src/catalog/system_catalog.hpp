#pragma once
// The server's list of databases ("system.cat") and its users with their password hashes ("users.json"),
// both directly in the data directory (layouts in docs/formats/catalogs.md).
//
// Thread safety: a SystemCatalog has no lock of its own. Start-up opens it before other threads exist and
// hands it to a sql::GuardedCatalog (sql/engine/guarded_catalog.hpp), through whose lock() alone it is
// reached from then on, the catalog mutex held for the whole operation. The Argon2id work (~20 ms) can stay
// outside that mutex: CREATE USER hashes with `hash_password` first and then calls
// `create_user_with_hash`; the login copies `password_hash(user)` and checks it with
// `verify_password_hash` after releasing the mutex. `create_user` and `verify_password` do both in one step.
//
// Files: each change writes its whole file to a temporary sibling, syncs it and renames it over the old one
// (io::replace_file) before the caller answers; a failed write changes nothing in memory, so the state in
// memory always matches the file. The state in memory is authoritative while the server runs; "users.json"
// is read again only by `create_user*` and `drop_user`, so that users added to the file by hand are kept.
// A file that exists but cannot be read or decoded is never taken for an empty list: `open` fails (the
// server does not start) and a user change refuses to write over it; the file stays as it is until a
// person restores or moves it.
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
  // `admin_password` when no user of that name exists. Fails when "system.cat" or "users.json" exists but
  // cannot be read or decoded (the message names the file and says what to do), or when "admin" cannot be
  // written.
  static Result<SystemCatalog> open(const std::filesystem::path& data_dir, std::string_view admin_password);

  // Databases, in the order they were created (includes "system" once the engine has started).
  const std::vector<std::string>& dbs() const { return dbs_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // Exact, case-sensitive comparison.
  bool database_exists(std::string_view name) const;
  // Lists a name not yet listed and saves; does nothing for a listed name. The folder is the caller's.
  Status create_database(std::string_view name);
  // Takes every entry of the name off the list and saves (DROP DATABASE); the folder is left to the caller.
  // An error for a name that is not listed.
  Status remove_database(std::string_view name);
  // Writes "system.cat" from `dbs()`.
  Status save();

  // Users: name -> PHC string.
  const std::map<std::string, std::string, std::less<>>& users() const { return users_; }
  bool has_user(std::string_view name) const { return users_.find(name) != users_.end(); }
  // A copy of the user's stored hash, for checking it outside the catalog mutex.
  std::optional<std::string> password_hash(std::string_view name) const;
  // False for an unknown user, a stored text that is not a PHC string and a wrong password alike.
  bool verify_password(std::string_view name, std::string_view password) const;
  // Errors: the name is already a user (the file is then not looked at), hashing failed, or "users.json"
  // could not be read or written (nothing changes then).
  Status create_user(std::string_view name, std::string_view password);
  // As `create_user`, with the PHC string computed beforehand by `hash_password`.
  Status create_user_with_hash(std::string_view name, std::string password_hash);
  // Errors: an unknown name, "admin" (which cannot be dropped), or a file that could not be read or written.
  Status drop_user(std::string_view name);

  // Reads "users.json"; a missing file is the empty list.
  Result<std::vector<UserRecord>> load_users() const;
  // Writes "users.json" from the records.
  Status save_users(const std::vector<UserRecord>& records);

 private:
  SystemCatalog() = default;

  std::filesystem::path dbs_path() const { return data_dir_ / "system.cat"; }
  std::filesystem::path users_path() const { return data_dir_ / "users.json"; }
  Status load_dbs();
  // Writes `names` as "system.cat"; they become dbs() when the new file took the old one's place.
  Status save_list(std::vector<std::string> names);
  // Writes `records` as "users.json"; true when the new file took the old one's place (also when syncing
  // the folder failed afterwards, which `status` then tells).
  bool replace_users(const std::vector<UserRecord>& records, Status& status);

  std::vector<std::string> dbs_;
  std::filesystem::path data_dir_;
  std::map<std::string, std::string, std::less<>> users_;
};

// The codec of "system.cat": a u64 count, then each name as a u64 length and its UTF-8 bytes. The decoder
// ignores bytes after the last name.
std::string encode_database_list(const std::vector<std::string>& names);
Result<std::vector<std::string>> decode_database_list(std::string_view bytes);

}  // namespace vorn
