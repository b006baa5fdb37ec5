#include "catalog/system_catalog.hpp"

#include <algorithm>

#include "catalog/password_hash.hpp"
#include "storage/file_io.hpp"
#include "types/record.hpp"

namespace vorn {

SystemCatalog SystemCatalog::open(const std::filesystem::path& data_dir, std::string_view admin_password) {
  SystemCatalog catalog;
  catalog.data_dir_ = data_dir;
  (void)io::create_directories(data_dir);
  catalog.load_dbs();
  for (UserRecord& record : catalog.load_users()) {
    catalog.users_.insert_or_assign(std::move(record.username), std::move(record.password_hash));
  }
  if (!catalog.has_user("admin")) (void)catalog.create_user("admin", admin_password);
  return catalog;
}

void SystemCatalog::load_dbs() {
  dbs_.clear();
  dbs_damage_.reset();
  if (!io::exists(dbs_path())) return;
  Result<std::string> bytes = io::read_file(dbs_path());
  if (!bytes) {
    dbs_damage_ = bytes.error();
    return;
  }
  Result<std::vector<std::string>> names = decode_database_list(*bytes);
  if (!names) {
    dbs_damage_ = names.error();
    return;
  }
  dbs_ = std::move(names).value();
}

bool SystemCatalog::database_exists(std::string_view name) const {
  return std::find(dbs_.begin(), dbs_.end(), name) != dbs_.end();
}

void SystemCatalog::create_database(std::string_view name) {
  if (database_exists(name)) return;
  dbs_.emplace_back(name);
  (void)io::create_directories(data_dir_ / std::string(name));
  save();
}

bool SystemCatalog::remove_database(std::string_view name) {
  auto it = std::find(dbs_.begin(), dbs_.end(), name);
  if (it == dbs_.end()) return false;
  dbs_.erase(it);
  save();
  return true;
}

void SystemCatalog::save() {
  if (dbs_damage_) {
    if (!io::set_aside_corrupt(dbs_path(), "database list", *dbs_damage_)) return;
    dbs_damage_.reset();
  }
  (void)io::write_file(dbs_path(), encode_database_list(dbs_));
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

bool SystemCatalog::create_user(std::string_view name, std::string_view password) {
  if (has_user(name)) return false;
  Result<std::string> hash = hash_password(password);
  if (!hash) return false;
  return create_user_with_hash(name, std::move(hash).value());
}

bool SystemCatalog::create_user_with_hash(std::string_view name, std::string password_hash) {
  if (has_user(name)) return false;
  std::vector<UserRecord> records = users_to_rewrite();
  records.push_back(UserRecord{std::string(name), password_hash});
  (void)save_users(records);
  users_.emplace(std::string(name), std::move(password_hash));
  return true;
}

bool SystemCatalog::drop_user(std::string_view name) {
  auto it = users_.find(name);
  if (it == users_.end() || name == "admin") return false;
  std::vector<UserRecord> records = users_to_rewrite();
  std::erase_if(records, [&](const UserRecord& record) { return record.username == name; });
  (void)save_users(records);
  users_.erase(it);
  return true;
}

std::vector<UserRecord> SystemCatalog::load_users() {
  users_damage_.reset();
  if (!io::exists(users_path())) return {};
  Result<std::string> text = io::read_file(users_path());
  if (!text) {
    users_damage_ = text.error();
    return {};
  }
  Result<std::vector<UserRecord>> records = decode_users_json(*text);
  if (!records) {
    users_damage_ = records.error();
    return {};
  }
  return std::move(records).value();
}

Status SystemCatalog::save_users(const std::vector<UserRecord>& records) {
  Result<std::string> text = encode_users_json(records);
  if (!text) return text.status();
  if (users_damage_) {
    Result<std::filesystem::path> aside = io::set_aside_corrupt(users_path(), "users file", *users_damage_);
    if (!aside) return aside.status();
    users_damage_.reset();
  }
  return io::write_file(users_path(), *text);
}

std::vector<UserRecord> SystemCatalog::users_in_memory() const {
  std::vector<UserRecord> records;
  records.reserve(users_.size());
  for (const auto& [name, hash] : users_) records.push_back(UserRecord{name, hash});
  return records;
}

std::vector<UserRecord> SystemCatalog::users_to_rewrite() {
  std::vector<UserRecord> records = load_users();
  return users_damage_ ? users_in_memory() : records;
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
  std::uint64_t count = reader.read_count(/*min_element_size=*/8);
  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint64_t i = 0; i < count && reader.ok(); ++i) names.push_back(reader.read_text());
  if (!reader.ok()) return make_error("system.cat: " + reader.status().message());
  return names;
}

}  // namespace vorn
