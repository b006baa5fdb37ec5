#include "storage/folder_copy.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "storage/file_io.hpp"

namespace vorn::storage {

namespace {

constexpr std::string_view kTemporaryPrefix = ".tmp-";
constexpr std::string_view kNewCopyPrefix = ".tmp-new-";
constexpr std::string_view kOldCopyPrefix = ".tmp-old-";
constexpr std::size_t kCopyChunk = 1 << 20;

Status error_for(std::string_view operation, const fs::path& path, const std::error_code& ec) {
  return Status::error(std::string(operation) + " " + path.string() + ": " + ec.message());
}

// Copies one file's content (what a link points to) over `to`, which is replaced, never written through.
Status copy_file_content(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::file_status st = fs::status(from, ec);
  // Opening a pipe or device for reading can block for ever; only regular files are copied.
  if (!ec && st.type() != fs::file_type::regular) {
    return error_for("copy", from, std::make_error_code(std::errc::not_supported));
  }
  Result<io::ReadFile> in = io::ReadFile::open(from);
  if (!in) return in.status();
  if (Status s = io::remove_file(to); !s) return s;
  Result<io::AppendFile> out = io::AppendFile::open(to);
  if (!out) return out.status();
  std::string buffer(kCopyChunk, '\0');
  for (;;) {
    Result<std::size_t> n = in->read(buffer.data(), buffer.size());
    if (!n) return n.status();
    if (*n == 0) break;
    if (Status s = out->append(std::string_view(buffer.data(), *n)); !s) return s;
  }
  return out->sync();
}

// The last name of a target path, also when it ends with a separator.
fs::path normalized(const fs::path& path) {
  fs::path p = path.lexically_normal();
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  return p;
}

fs::path sibling(const fs::path& target, std::string_view prefix) {
  fs::path parent = target.parent_path();
  return parent / (std::string(prefix) + target.filename().string());
}

// Undoes what a crash left of an earlier copy onto `target`: an old folder moved aside while the target is
// missing goes back; leftover temporary folders go.
Status recover_target(const fs::path& target) {
  const fs::path old = sibling(target, kOldCopyPrefix);
  if (io::exists(old)) {
    Status s = io::exists(target) ? io::remove_all(old) : io::rename(old, target);
    if (!s) return s;
  }
  const fs::path fresh = sibling(target, kNewCopyPrefix);
  return io::exists(fresh) ? io::remove_all(fresh) : Status::ok();
}

bool is_directory_entry(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// Copies `source` into a fresh sibling of `target`, finishes it and swaps it into place once it is complete.
Status replace_with_copy(const fs::path& source, const fs::path& target_path, const CopyFinish& finish) {
  const fs::path target = normalized(target_path);
  if (io::exists(target) && !is_directory_entry(target)) {
    return error_for("remove", target, std::make_error_code(std::errc::not_a_directory));
  }
  const fs::path fresh = sibling(target, kNewCopyPrefix);
  const fs::path old = sibling(target, kOldCopyPrefix);
  const fs::path parent = io::parent_or_current(target);
  if (Status s = recover_target(target); !s) return s;

  Status copied = copy_dir_all(source, fresh);
  if (copied && finish) copied = finish(fresh);
  if (!copied) {
    (void)io::remove_all(fresh);
    return copied;
  }
  const bool had_target = io::exists(target);
  if (had_target) {
    if (Status s = io::rename(target, old); !s) {
      (void)io::remove_all(fresh);
      return s;
    }
  }
  if (Status s = io::rename(fresh, target); !s) {
    if (had_target) (void)io::rename(old, target);
    (void)io::remove_all(fresh);
    return s;
  }
  Status synced = io::sync_dir(parent);
  // The copy is in place; an old folder that cannot be removed now goes at the next start.
  if (had_target) (void)io::remove_all(old);
  return synced;
}

}  // namespace

Status backup_database(const fs::path& source, const fs::path& target, const CopyFinish& finish) {
  if (!io::exists(source)) return Status::error("Source DB not found: " + source.string());
  return replace_with_copy(source, target, finish);
}

Status restore_database(const fs::path& backup, const fs::path& database_folder, const CopyFinish& finish) {
  if (!io::exists(backup)) return Status::error("Backup not found: " + backup.string());
  return replace_with_copy(backup, database_folder, finish);
}

Status copy_dir_all(const fs::path& source, const fs::path& target) {
  if (Status s = io::create_directories(target); !s) return s;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return error_for("list", source, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    fs::file_status st = entry.symlink_status(ec);
    if (ec) return error_for("stat", entry.path(), ec);
    const fs::path to = target / entry.path().filename();
    Status s = st.type() == fs::file_type::directory ? copy_dir_all(entry.path(), to)
                                                     : copy_file_content(entry.path(), to);
    if (!s) return s;
  }
  if (ec) return error_for("list", source, ec);
  return io::sync_dir(target);
}

Status recover_copy_of(const fs::path& target) { return recover_target(normalized(target)); }

bool is_temporary_copy_name(std::string_view name) { return name.starts_with(kTemporaryPrefix); }

Status recover_temporary_copies(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> temporary;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_temporary_copy_name(it->path().filename().string())) temporary.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return error_for("list", folder, ec);
  for (const fs::path& path : temporary) {
    std::string name = path.filename().string();
    if (name.starts_with(kOldCopyPrefix) && name.size() > kOldCopyPrefix.size()) {
      if (Status s = recover_target(folder / name.substr(kOldCopyPrefix.size())); !s) return s;
    }
  }
  for (const fs::path& path : temporary) {
    if (!io::exists(path)) continue;  // put back or removed above
    if (Status s = io::remove_all(path); !s) return s;
  }
  return Status::ok();
}

}  // namespace vorn::storage
