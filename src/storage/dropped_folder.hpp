#pragma once
// How DROP DATABASE makes a drop hold across crashes. Before the name leaves "system.cat", the database
// folder is renamed to ".tmp-drop-<name>" and the data directory synced; the folder is removed only after
// the name is durably unlisted. A crash or a failed removal leaves at most that renamed folder, which no
// statement ever loads, lists or takes over; at start `recover_dropped_folders` removes it, or renames it
// back when the name is still listed (the crash came before the drop was written).
#include <filesystem>
#include <functional>
#include <string_view>

#include "types/status.hpp"

namespace vorn::storage {

namespace fs = std::filesystem;

// The name a dropped database folder has until it is removed.
fs::path dropped_folder_path(const fs::path& folder);

// Renames `folder` to its dropped name (removing an older folder of that name first) and syncs the parent.
// A missing folder is not an error.
Status set_dropped_folder_aside(const fs::path& folder);
// Undoes set_dropped_folder_aside after the drop could not be written.
Status put_dropped_folder_back(const fs::path& folder);

// Run at start, before anything loads a database: each ".tmp-drop-<name>" below `data_dir` goes back to
// <name> when `is_listed(name)` and no folder <name> exists; every other one is removed.
Status recover_dropped_folders(const fs::path& data_dir,
                               const std::function<bool(std::string_view)>& is_listed);

}  // namespace vorn::storage
