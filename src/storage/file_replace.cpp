#include "storage/file_replace.hpp"

#include "storage/file_io.hpp"

namespace vorn::io {

namespace fs = std::filesystem;

namespace {

fs::path parent_or_current(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

}  // namespace

FileReplacement replace_file(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  if (Status s = io::write_staged(path, bytes); !s) {
    (void)io::remove_file(tmp);
    return {s, false};
  }
  if (Status s = io::rename(tmp, path); !s) {
    (void)io::remove_file(tmp);
    return {s, false};
  }
  return {io::sync_dir(parent_or_current(path)), true};
}

Status sync_parent(const fs::path& path) { return io::sync_dir(parent_or_current(path)); }

}  // namespace vorn::io
