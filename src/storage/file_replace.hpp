#pragma once
// Replacing a whole file so that a crash, a power cut or a failed write never leaves it torn: the bytes go
// to "<path>.tmp", which is synced, renamed over <path>, and then the folder is synced. The files that say
// what exists (system.cat, users.json, catalog.bin, primary.idx, db_info.json) are written only this way.
//
// Built on the file seam (file_io), so the fault tests can fail any of its steps.
#include <filesystem>
#include <string_view>

#include "storage/file_io.hpp"  // sync_parent, which callers use beside replace_file
#include "types/status.hpp"

namespace vorn::io {

struct FileReplacement {
  Status status;
  // Whether the new file took the old one's place. A failure can come after that (syncing the folder): the
  // caller's state in memory must then follow the new contents, which is what the folder shows.
  bool replaced = false;
};

// A failed write leaves <path> as it was and removes the temporary file.
FileReplacement replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vorn::io
