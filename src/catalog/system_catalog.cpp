/*
 * Keeps the database list and the user table in memory and rewrites the matching file on each
 * change. A change is first made on a copy: `save_list` gets a new list of names, and the user
 * changes edit records freshly read from the file. Memory follows only once the file replacement
 * reports that the new file is in place. `open` must run first, since it sets the directory that
 * both paths are built from and loads both tables.
 */
#include "catalog/system_catalog.hpp"

#include <algorithm>

#include "catalog/password_hash.hpp"
#include "storage/file_io.hpp"
#include "storage/file_replace.hpp"
#include "types/record.hpp"

namespace vorn {

namespace {

// What a person can do about a damaged file; nothing writes over it meanwhile.
Status damaged_file(const std::filesystem::path& path, std::string_view reason, std::string_view without_it) {
  // The sentence ends with `without_it`, which tells the state the server would start in if the
  // file were gone.
  return Status::error(path.string() + " could not be read (" + std::string(reason) +
                       "); it is left as it is: restore it from a backup of the data directory, or move it " +
                       "aside to start " + std::string(without_it));
}

constexpr std::string_view kWithoutDbs = "with no databases listed";
constexpr std::string_view kWithoutUsers = "with only the user admin";

}  // namespace

Result<SystemCatalog> SystemCatalog::open(const std::filesystem::path& data_dir,
                                          std::string_view admin_password) {
  SystemCatalog catalog;
  catalog.data_dir_ = data_dir;
  (void)io::create_directories(data_dir);
  if (Status s = catalog.load_dbs(); !s) return s;
  Result<std::vector<UserRecord>> users = catalog.load_users();
  if (!users) return users.status();
  // When the file lists a name twice, the later record wins.
  for (UserRecord& record : *users) {
    catalog.users_.insert_or_assign(std::move(record.username), std::move(record.password_hash));
  }
  // Runs after the users are loaded, so an existing admin keeps the stored password and
  // `admin_password` is not used.
  if (!catalog.has_user("admin")) {
    if (Status s = catalog.create_user("admin", admin_password); !s) return s;
  }
  return catalog;
}

Status SystemCatalog::load_dbs() {
  // Cleared first, so a missing file gives an empty list.
  dbs_.clear();
  if (!io::exists(dbs_path())) return Status::ok();
  Result<std::string> bytes = io::read_file(dbs_path());
  if (!bytes) return damaged_file(dbs_path(), bytes.error(), kWithoutDbs);
  Result<std::vector<std::string>> names = decode_database_list(*bytes);
  if (!names) return damaged_file(dbs_path(), names.error(), kWithoutDbs);
  dbs_ = std::move(names).value();
  return Status::ok();
}

bool SystemCatalog::database_exists(std::string_view name) const {
  return std::find(dbs_.begin(), dbs_.end(), name) != dbs_.end();
}

Status SystemCatalog::create_database(std::string_view name) {
  if (database_exists(name)) return Status::ok();
  // The new name goes into a copy, so `dbs_` still matches the old file if the write fails.
  std::vector<std::string> names = dbs_;
  names.emplace_back(name);
  return save_list(std::move(names));
}

Status SystemCatalog::remove_database(std::string_view name) {
  if (!database_exists(name)) return Status::error("database " + std::string(name) + " is not listed");
  std::vector<std::string> names = dbs_;
  std::erase(names, name);
  return save_list(std::move(names));
}

Status SystemCatalog::save() { return save_list(dbs_); }

Status SystemCatalog::save_list(std::vector<std::string> names) {
  io::FileReplacement written = io::replace_file(dbs_path(), encode_database_list(names));
  // Decided by `replaced`, not by the status: the list in memory has to follow the file that is
  // now in place, even when the status carries an error.
  if (written.replaced) dbs_ = std::move(names);
  return written.status;
}

std::optional<std::string> SystemCatalog::password_hash(std::string_view name) const {
  auto it = users_.find(name);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

bool SystemCatalog::verify_password(std::string_view name, std::string_view password) const {
  auto it = users_.find(name);
  return it != users_.end() && verify_password_hash(it->second, password);
}

Status SystemCatalog::create_user(std::string_view name, std::string_view password) {
  // Tested before hashing, to spare the costly computation for a name that is taken.
  // `create_user_with_hash` tests again because it is also called directly.
  if (has_user(name)) return Status::error("user " + std::string(name) + " already exists");
  Result<std::string> hash = hash_password(password);
  if (!hash) return hash.status();
  return create_user_with_hash(name, std::move(hash).value());
}

Status SystemCatalog::create_user_with_hash(std::string_view name, std::string password_hash) {
  if (has_user(name)) return Status::error("user " + std::string(name) + " already exists");
  // The records come from the file and not from `users_`, so that the rewrite keeps entries which
  // memory does not know. A read error ends the call before anything is written.
  Result<std::vector<UserRecord>> records = load_users();
  if (!records) return records.status();
  // The hash is copied here because the map entry below still needs it.
  records->push_back(UserRecord{std::string(name), password_hash});
  Status status = Status::ok();
  if (replace_users(*records, status)) users_.emplace(std::string(name), std::move(password_hash));
  return status;
}

Status SystemCatalog::drop_user(std::string_view name) {
  auto it = users_.find(name);
  if (it == users_.end()) return Status::error("user " + std::string(name) + " not found");
  if (name == "admin") return Status::error("the user admin cannot be dropped");
  Result<std::vector<UserRecord>> records = load_users();
  if (!records) return records.status();
  std::erase_if(*records, [&](const UserRecord& record) { return record.username == name; });
  Status status = Status::ok();
  // `it` is still valid here, as neither reading nor writing the file touches `users_`.
  if (replace_users(*records, status)) users_.erase(it);
  return status;
}

Result<std::vector<UserRecord>> SystemCatalog::load_users() const {
  // Only a missing file counts as empty; one that exists but fails to read or decode gives an
  // error, so callers do not overwrite it.
  if (!io::exists(users_path())) return std::vector<UserRecord>{};
  Result<std::string> text = io::read_file(users_path());
  if (!text) return damaged_file(users_path(), text.error(), kWithoutUsers);
  Result<std::vector<UserRecord>> records = decode_users_json(*text);
  if (!records) return damaged_file(users_path(), records.error(), kWithoutUsers);
  return records;
}

// Leaves `users_` as it is; only the file changes.
Status SystemCatalog::save_users(const std::vector<UserRecord>& records) {
  Status status = Status::ok();
  (void)replace_users(records, status);
  return status;
}

bool SystemCatalog::replace_users(const std::vector<UserRecord>& records, Status& status) {
  Result<std::string> text = encode_users_json(records);
  // Encoding is finished before the file is touched, so a failure here leaves the old file in
  // place.
  if (!text) {
    status = text.status();
    return false;
  }
  io::FileReplacement written = io::replace_file(users_path(), *text);
  status = written.status;
  return written.replaced;
}

std::string encode_database_list(const std::vector<std::string>& names) {
  std::string bytes;
  RecordWriter writer(bytes);
  writer.write_count(names.size());
  for (const std::string& name : names) writer.write_text(name);
  return bytes;
}

Result<std::vector<std::string>> decode_database_list(std::string_view bytes) {
  RecordReader reader(bytes);
  // Even an empty name takes 8 bytes, those of its length, which is the smallest element the
  // reader is told to expect.
  std::uint64_t count = reader.read_count(/*min_element_size=*/8);
  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint64_t i = 0; i < count && reader.ok(); ++i) names.push_back(reader.read_text());
  // Covers a failed count as well as a name cut short, since the loop stops at the first failure;
  // a partial list is not returned.
  if (!reader.ok()) return make_error("system.cat: " + reader.status().message());
  return names;
}

}  // namespace vorn
