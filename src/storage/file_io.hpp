#pragma once
// The storage's file-system seam. Every file operation of the storage, catalog and engine layers goes
// through these functions, so that tests can make the Nth operation fail (once, or from then on) and check
// that nothing acknowledged is lost. The functions are thin wrappers over the POSIX calls of FileSystem
// (below), which a test can replace with a double that fails operations or forgets unsynced data (a power
// cut): tests/support/fault_file_system.hpp.
//
// Error texts name the operation and the path once: "write /data/db/wal.log: No space left on device".
//
// Thread safety: all functions may be called from any thread; an AppendFile or ReadFile object is used by
// one thread at a time.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "types/status.hpp"

namespace vorn::io {

namespace fs = std::filesystem;

// Whole-file reads and writes.
Result<std::string> read_file(const fs::path& path);  // fails for a missing file too
bool exists(const fs::path& path);
// Replaces the file's contents in place: no temporary file, no sync (only for the default settings file,
// which a start writes again when it is missing).
Status write_file(const fs::path& path, std::string_view bytes);
// Writes path + ".tmp", syncs it, renames it over path and syncs the folder: the file is either the old or
// the new contents after a crash.
Status write_file_atomic(const fs::path& path, std::string_view bytes);
// write_file_atomic in two steps, for a caller that must switch the file within a short locked step: the
// first writes and syncs path + ".tmp" (path itself unchanged), the second renames it over path and syncs
// the folder. A second write_staged before the replace simply overwrites the temporary file.
Status write_staged(const fs::path& path, std::string_view bytes);
// `renamed`, when given, tells a failure after the rename (the folder sync) from one before it: the new
// contents are then in place, only not yet durable, and the caller must go on from them.
Status replace_with_staged(const fs::path& path, bool* renamed = nullptr);
// The folder that holds `path` ("." for a bare name), and its sync after an entry in it was created,
// renamed or removed.
fs::path parent_or_current(const fs::path& path);
Status sync_parent(const fs::path& path);

// Every file and folder these functions create is the server account's alone: the data files hold the
// password hashes and the rows, and the umask is not relied on.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// Folder and name operations. create_directories makes every missing folder of the path with
// kPrivateFolderMode; create_private_directories is the same without the test hooks (for the log folder).
Status create_directories(const fs::path& path);
Status create_private_directories(const fs::path& path);
Status rename(const fs::path& from, const fs::path& to);
Status remove_file(const fs::path& path);  // a missing file is not an error
Status remove_all(const fs::path& path);   // links are removed, never followed
Status sync_dir(const fs::path& path);
Status truncate(const fs::path& path, std::uint64_t length);
Result<std::uint64_t> file_size(const fs::path& path);

// A file that exists but cannot be read or decoded is never overwritten silently: it is renamed to
// path + ".corrupt-<UTC time>" (e.g. users.json.corrupt-20261216T101500Z) and a line
// "WARNING: <what> <path> could not be read (<reason>); set aside as <new path>" goes to standard error.
// Gives the new path, or an error when the rename failed (the caller must then not overwrite the file).
Result<fs::path> set_aside_corrupt(const fs::path& path, std::string_view what, std::string_view reason);
// path + suffix + "<UTC time>" (e.g. wal.log.undecodable-20261216T101500Z), with "-<n>" added when that name
// is taken: a fresh name beside the file.
fs::path stamped_sibling(const fs::path& path, std::string_view suffix);

// A file opened for appending (created when missing). Writes are unbuffered: callers buffer.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  static Result<AppendFile> open(const fs::path& path);
  bool is_open() const { return fd_ >= 0; }
  Status append(std::string_view bytes);
  Status sync();  // fdatasync
  Status truncate(std::uint64_t length);
  std::uint64_t size() const { return size_; }
  void close();

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  fs::path path_;
};

// A file opened for sequential reading.
class ReadFile {
 public:
  ReadFile() = default;
  ~ReadFile();
  ReadFile(ReadFile&& other) noexcept;
  ReadFile& operator=(ReadFile&& other) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  static Result<ReadFile> open(const fs::path& path);
  // Reads up to `size` bytes; 0 at the end of the file. Each call is one operation for the test hooks, so a
  // test can fail a read in the middle of a file.
  Result<std::size_t> read(char* buffer, std::size_t size);
  // Moves the read position to `offset` bytes from the start.
  Status seek(std::uint64_t offset);
  void close();

 private:
  int fd_ = -1;
  fs::path path_;
};

// The POSIX calls under every function of this file. Each member gives what the call gives (-1 and errno on
// failure). The default passes them to the operating system; a test installs a double that derives from it.
// Folder operations are spelt out (create_directories and remove_all are loops of mkdir, unlink and rmdir)
// so that a double sees every folder entry that changes.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t read(int fd, void* buffer, std::size_t size);
  virtual ssize_t write(int fd, const void* bytes, std::size_t size);
  virtual int sync(int fd, bool folder);  // fdatasync for a file, fsync for a folder
  virtual int ftruncate(int fd, off_t length);
  virtual int truncate(const char* path, off_t length);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int mkdir(const char* path, mode_t mode);
  virtual int rmdir(const char* path);
  virtual int close(int fd);
};

// The file system in use (the operating system's unless a test installed another).
FileSystem& file_system();
// Installs `fs` (null: the operating system's again) and gives the one it replaces. The caller keeps `fs`
// alive while it is installed and installs it while no file operation runs.
FileSystem* for_test_install_file_system(FileSystem* fs);

// Test hooks. Operations are counted from the last for_test_fail_from() / for_test_reset_faults().
// With fail_at = N, the Nth operation fails (and, when sticky, every later one too) with an error text
// that names the operation and "injected fault".
void for_test_fail_from(std::uint64_t fail_at, bool sticky);
void for_test_reset_faults();
std::uint64_t for_test_operation_count();

}  // namespace vorn::io
