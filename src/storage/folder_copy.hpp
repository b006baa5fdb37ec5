#pragma once
// Database folder copies behind BACKUP and RESTORE. They work on the two paths they are given and know
// nothing of databases or locks: the caller makes sure nothing writes below either path while they run.
//
// backup_database and restore_database never leave the target half-replaced: the source is first copied
// into a temporary sibling of the target (".tmp-new-<name>"), synced, and only a complete copy takes the
// target's place. The old target is moved aside to ".tmp-old-<name>" for the swap and then removed. After a
// crash, `recover_temporary_copies` on the parent folder puts an old target back when the swap was cut off
// and removes every other temporary folder; folders with the ".tmp-" prefix are never databases or backups.
#include <filesystem>
#include <functional>
#include <string_view>

#include "types/status.hpp"

namespace vorn::storage {

namespace fs = std::filesystem;

// Work on the complete copy before it takes the target's place (files the copy must hold that the source
// lacks); its failure fails the copy and leaves the target unchanged.
using CopyFinish = std::function<Status(const fs::path& copy)>;

// Errors: "Source DB not found: <source>", or the I/O error's text. The target is unchanged on failure.
Status backup_database(const fs::path& source, const fs::path& target, const CopyFinish& finish = {});
// Errors: "Backup not found: <backup>", or the I/O error's text. The database folder is unchanged on failure.
Status restore_database(const fs::path& backup, const fs::path& database_folder,
                        const CopyFinish& finish = {});

// Copies the tree below `source` into `target` (created with its missing parents), replacing files of the
// same names. Links, to files or folders, are copied as what they point to. Each copied file and folder is
// synced. Stops at the first failure, keeping what was copied before it.
Status copy_dir_all(const fs::path& source, const fs::path& target);

// True for the names of the temporary folders above (they start with ".tmp-").
bool is_temporary_copy_name(std::string_view name);

// Run at start, before the folder is listed: for each ".tmp-old-<name>" whose <name> is missing, renames it
// back (a swap that a crash interrupted); then removes every remaining temporary folder.
Status recover_temporary_copies(const fs::path& folder);
// The same for one target: puts "<parent>/.tmp-old-<name>" back when `target` is missing, else removes it,
// and removes "<parent>/.tmp-new-<name>". Run before anything loads or creates `target` (a failed swap whose
// move back failed too leaves the old folder aside). Nothing may create `target` while its old folder is
// aside: it would be taken for a finished swap and the old folder removed.
Status recover_copy_of(const fs::path& target);

}  // namespace vorn::storage
