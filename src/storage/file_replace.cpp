/*
 * Chains the staged write and the swap, and hands the caller both outcomes.
 */
#include "storage/file_replace.hpp"

#include "storage/file_io.hpp"

namespace vorn::io {

namespace fs = std::filesystem;

FileReplacement replace_file(const fs::path& path, std::string_view bytes) {
  FileReplacement result;
  result.status = io::write_staged(path, bytes);
  if (result.status) result.status = io::replace_with_staged(path, &result.replaced);
  // Once the rename has happened, even with a failed folder sync, no temporary file is left.
  if (!result.replaced) {
    fs::path tmp = path;
    tmp += ".tmp";
    (void)io::remove_file(tmp);
  }
  return result;
}

}  // namespace vorn::io
