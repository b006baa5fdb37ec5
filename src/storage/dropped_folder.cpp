/*
 * Takes a database folder out of use with one rename, so that a drop can be undone by the reverse
 * rename or finished by deleting the renamed folder. Both renames sync the parent folder before
 * they report success. After a restart, the recovery scan picks one of these two ends for each
 * renamed folder, judging by whether its name is listed and its old place is free.
 */
#include "storage/dropped_folder.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "storage/file_io.hpp"
#include "storage/file_replace.hpp"

namespace vorn::storage {

namespace {

constexpr std::string_view kDroppedPrefix = ".tmp-drop-";

}  // namespace

fs::path dropped_folder_path(const fs::path& folder) {
  return folder.parent_path() / (std::string(kDroppedPrefix) + folder.filename().string());
}

Status set_dropped_folder_aside(const fs::path& folder) {
  if (!io::exists(folder)) return Status::ok();
  const fs::path aside = dropped_folder_path(folder);
  // A rename cannot replace a folder that still has entries, so the leftover of an earlier drop
  // goes first.
  if (io::exists(aside)) {
    if (Status s = io::remove_all(aside); !s) return s;
  }
  if (Status s = io::rename(folder, aside); !s) return s;
  return io::sync_parent(folder);
}

Status put_dropped_folder_back(const fs::path& folder) {
  const fs::path aside = dropped_folder_path(folder);
  if (!io::exists(aside) || io::exists(folder)) return Status::ok();
  if (Status s = io::rename(aside, folder); !s) return s;
  return io::sync_parent(folder);
}

Status recover_dropped_folders(const fs::path& data_dir,
                               const std::function<bool(std::string_view)>& is_listed) {
  std::error_code ec;
  // Names are gathered first, because renaming or removing entries during the scan could change
  // what it visits.
  std::vector<std::string> names;
  for (fs::directory_iterator it(data_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.starts_with(kDroppedPrefix) && entry.size() > kDroppedPrefix.size())
      names.push_back(entry.substr(kDroppedPrefix.size()));
  }
  Status result = Status::ok();
  for (const std::string& name : names) {
    const fs::path folder = data_dir / name;
    Status s = is_listed(name) && !io::exists(folder) ? put_dropped_folder_back(folder)
                                                      : io::remove_all(dropped_folder_path(folder));
    // The first failure is kept, and the remaining folders are still handled.
    if (!s && result) result = s;
  }
  if (result && !names.empty()) result = io::sync_dir(data_dir);
  return result;
}

}  // namespace vorn::storage
