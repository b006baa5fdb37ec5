/*
 * Does file work through a replaceable set of system calls and turns errno into Status texts of
 * the form "<operation> <path>: <error>". Operations such as reads, writes and renames first count
 * themselves against a fault plan, so a test can make the n-th one fail before it touches the
 * disk. Replacing a file durably takes three steps in order: write and sync a sibling, rename it
 * over the target, sync the parent folder. The append and read handles each own one descriptor and
 * hand it on when moved.
 */
#include "storage/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

namespace vorn::io {

int FileSystem::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileSystem::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
ssize_t FileSystem::write(int fd, const void* bytes, std::size_t size) { return ::write(fd, bytes, size); }
// fdatasync may skip metadata such as timestamps but still flushes a changed size, which is enough
// to read the contents back. A folder gets a full fsync, which flushes its entries.
int FileSystem::sync(int fd, bool folder) { return folder ? ::fsync(fd) : ::fdatasync(fd); }
int FileSystem::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int FileSystem::truncate(const char* path, off_t length) { return ::truncate(path, length); }
int FileSystem::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileSystem::unlink(const char* path) { return ::unlink(path); }
int FileSystem::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int FileSystem::rmdir(const char* path) { return ::rmdir(path); }
int FileSystem::close(int fd) { return ::close(fd); }

namespace {

FileSystem g_posix;
// Not owned: an installed double has to outlive its use.
std::atomic<FileSystem*> g_file_system{&g_posix};

// The fault plan, shared by all threads: the operations counted so far, the number of the one to
// fail (0 for none), and whether the later ones fail too.
std::atomic<std::uint64_t> g_operations{0};
std::atomic<std::uint64_t> g_fail_at{0};
std::atomic<bool> g_sticky{false};

// Counts one operation; gives an error when the fault plan says this one fails.
Status check_fault(const char* operation, const fs::path& path) {
  std::uint64_t n = g_operations.fetch_add(1, std::memory_order_relaxed) + 1;
  std::uint64_t fail_at = g_fail_at.load(std::memory_order_relaxed);
  // With fail_at 3, operations 1 and 2 pass and 3 fails; 4 passes again unless the plan is sticky,
  // when everything from 3 on fails.
  if (fail_at != 0 && (n == fail_at || (n > fail_at && g_sticky.load(std::memory_order_relaxed)))) {
    return Status::error(std::string(operation) + " " + path.string() + ": injected fault");
  }
  return Status::ok();
}

Status errno_status(const char* operation, const fs::path& path, int err) {
  return Status::error(std::string(operation) + " " + path.string() + ": " + std::strerror(err));
}

Status write_all(int fd, std::string_view bytes, const fs::path& path) {
  // write may take fewer bytes than offered, so the loop drops what was taken and offers the rest.
  // After an error, part of the bytes may already be in the file.
  while (!bytes.empty()) {
    ssize_t n = file_system().write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_status("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::ok();
}

Status write_new_contents(const fs::path& path, std::string_view bytes, bool sync) {
  FileSystem& files = file_system();
  // O_TRUNC empties an existing file at once, so a later failure leaves it partly written. The
  // private mode applies only to a file created here.
  int fd = files.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return errno_status("open", path, errno);
  Status status = write_all(fd, bytes, path);
  if (status && sync && files.sync(fd, false) != 0) status = errno_status("sync", path, errno);
  // The descriptor is closed on failure too. close can be the first to report a delayed write
  // error, but it does not replace an earlier one.
  if (files.close(fd) != 0 && status) status = errno_status("close", path, errno);
  return status;
}

// Removes one folder entry and, for a folder, everything below it first; links are removed, not followed.
Status remove_tree(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return Status::ok();
  FileSystem& files = file_system();
  if (st.type() != fs::file_type::directory) {
    // ENOENT means the entry went away in the meantime, which is the wanted result.
    if (files.unlink(path.c_str()) != 0 && errno != ENOENT) return errno_status("remove", path, errno);
    return Status::ok();
  }
  // The folder is listed completely before anything is deleted, because deleting during the scan
  // could change what it visits. The scan is also closed before the recursion, so a deep tree does
  // not hold one open folder per level.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return Status::error("remove " + path.string() + ": " + ec.message());
  for (const fs::path& entry : entries) {
    if (Status s = remove_tree(entry); !s) return s;
  }
  if (files.rmdir(path.c_str()) != 0 && errno != ENOENT) return errno_status("remove", path, errno);
  return Status::ok();
}

// Appends to the whole name: "a/system.cat" gives "a/system.cat.tmp". Staying in the same folder
// lets the rename replace the target in one step, and the fixed name means the next write
// overwrites a leftover.
fs::path staged_path(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

}  // namespace

// Looked up anew for each operation, so a descriptor opened through one FileSystem can be closed
// through another if they are swapped in between.
FileSystem& file_system() { return *g_file_system.load(std::memory_order_acquire); }

// Null reinstalls the real system calls, and null comes back when those were active, so passing
// the result to a second call restores the earlier state.
FileSystem* for_test_install_file_system(FileSystem* fs) {
  FileSystem* previous = g_file_system.exchange(fs ? fs : &g_posix);
  return previous == &g_posix ? nullptr : previous;
}

Result<std::string> read_file(const fs::path& path) {
  if (Status s = check_fault("read", path); !s) return s;
  FileSystem& files = file_system();
  int fd = files.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return errno_status("open", path, errno);
  // Read straight into a string of the file's size (a column file is megabytes: growing the string as the
  // reads come copied it about twice over); a file that grows meanwhile is read to its end all the same.
  struct stat info {};
  const std::size_t expected =
      ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  // The extra byte leaves room for the read that finds the end: a file of 1,000,000 bytes gets
  // 1,000,001, and once it is filled the last read asks for 1 byte, gets 0 and stops without
  // doubling the buffer.
  std::string out(std::max<std::size_t>(expected + 1, 65536), '\0');
  std::size_t filled = 0;
  for (;;) {
    // A read into no free space would return 0 and pass for the end of the file, so a full buffer
    // grows first.
    if (filled == out.size()) out.resize(out.size() * 2);
    ssize_t n = files.read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      int err = errno;
      files.close(fd);
      return errno_status("read", path, err);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  files.close(fd);
  out.resize(filled);
  return out;
}

// Judges the entry itself and not a link's target: a link that points nowhere still exists here
// and keeps its name taken.
bool exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Overwrites in place without a sync, so a crash can leave the file empty or cut short;
// write_file_atomic avoids that.
Status write_file(const fs::path& path, std::string_view bytes) {
  if (Status s = check_fault("write", path); !s) return s;
  return write_new_contents(path, bytes, false);
}

Status write_staged(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = staged_path(path);
  if (Status s = check_fault("write", tmp); !s) return s;
  // The sync has to come before the rename, or a crash could leave the final name on contents that
  // never reached the disk.
  return write_new_contents(tmp, bytes, true);
}

Status replace_with_staged(const fs::path& path, bool* renamed) {
  if (Status s = io::rename(staged_path(path), path); !s) return s;
  // Set before the folder sync, so that after an error the caller can tell old contents still in
  // place from new contents that are visible but perhaps not durable. It is not cleared on
  // failure; the caller starts it at false.
  if (renamed != nullptr) *renamed = true;
  return sync_parent(path);
}

// A bare name such as "system.cat" has an empty parent, which cannot be opened for a sync; "."
// stands for it.
fs::path parent_or_current(const fs::path& path) {
  return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

Status sync_parent(const fs::path& path) { return io::sync_dir(parent_or_current(path)); }

// Counts as three operations: write, rename, sync. A fault at 1 or 2 leaves the old contents in
// place; at 3 the new ones are already visible although an error is returned.
Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  if (Status s = write_staged(path, bytes); !s) return s;
  return replace_with_staged(path);
}

// Counts as one operation, however many folders are made.
Status create_directories(const fs::path& path) {
  if (Status s = check_fault("mkdir", path); !s) return s;
  return create_private_directories(path);
}

Status create_private_directories(const fs::path& path) {
  // Each missing folder, outermost first, made owner-only at once (fs::create_directories would make it 0777
  // less the umask, open to every account until a chmod), and one by one so a double sees every folder.
  std::vector<fs::path> missing;
  // Walks up until a folder exists: for "/data/db/t" with only "/data" present, it collects
  // "/data/db/t" and "/data/db", which are then made in reverse order. A relative path ends at the
  // empty parent.
  for (fs::path p = path.lexically_normal(); !p.empty(); p = p.parent_path()) {
    if (p.filename().empty()) {  // a trailing separator
      p = p.parent_path();
      if (p.empty()) break;
    }
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (fs::is_directory(st)) break;
    if (fs::exists(st)) return errno_status("mkdir", p, ENOTDIR);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another thread or process may have made the folder since the
    // check.
    if (file_system().mkdir(it->c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
      return errno_status("mkdir", *it, errno);
  }
  return Status::ok();
}

// Replaces an existing file at `to` in one step. The change is durable only after the parent
// folder is synced, which is left to the caller.
Status rename(const fs::path& from, const fs::path& to) {
  if (Status s = check_fault("rename", from); !s) return s;
  if (file_system().rename(from.c_str(), to.c_str()) != 0) return errno_status("rename", from, errno);
  return Status::ok();
}

Status remove_file(const fs::path& path) {
  if (Status s = check_fault("remove", path); !s) return s;
  if (file_system().unlink(path.c_str()) != 0 && errno != ENOENT) return errno_status("remove", path, errno);
  return Status::ok();
}

Status remove_all(const fs::path& path) {
  // One count covers the whole tree, so a planned fault refuses it before the first entry goes; a
  // real error can leave it partly removed.
  if (Status s = check_fault("remove", path); !s) return s;
  return remove_tree(path);
}

Status sync_dir(const fs::path& path) {
  if (Status s = check_fault("sync", path); !s) return s;
  FileSystem& files = file_system();
  // The descriptor serves only for the sync; O_DIRECTORY makes the open fail on anything but a
  // folder.
  int fd = files.open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return errno_status("open", path, errno);
  Status status = files.sync(fd, true) == 0 ? Status::ok() : errno_status("sync", path, errno);
  files.close(fd);
  return status;
}

// A length past the end extends the file with zero bytes, so a caller that only means to cut
// compares the size first.
Status truncate(const fs::path& path, std::uint64_t length) {
  if (Status s = check_fault("truncate", path); !s) return s;
  if (file_system().truncate(path.c_str(), static_cast<off_t>(length)) != 0)
    return errno_status("truncate", path, errno);
  return Status::ok();
}

// Asks the system directly, past any installed double and the fault count.
Result<std::uint64_t> file_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_status("stat", path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

fs::path stamped_sibling(const fs::path& path, std::string_view suffix) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // The stamp takes 16 characters and a terminator for a four-digit year.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = std::string(suffix) + stamp;
  fs::path sibling = path;
  sibling += base;
  for (int n = 1; io::exists(sibling); ++n) {  // two within one second keep both files
    sibling = path;
    sibling += base + "-" + std::to_string(n);
  }
  return sibling;
}

// On success nothing is left at `path`, and the result names where the bytes went. On failure the
// file stays where it was.
Result<fs::path> set_aside_corrupt(const fs::path& path, std::string_view what, std::string_view reason) {
  const fs::path aside = stamped_sibling(path, ".corrupt-");
  if (Status s = io::rename(path, aside); !s) {
    // The views need not end in a zero byte, so their lengths are passed through %.*s.
    std::fprintf(stderr, "WARNING: %.*s %s could not be read (%.*s) and could not be set aside: %s\n",
                 static_cast<int>(what.size()), what.data(), path.c_str(), static_cast<int>(reason.size()),
                 reason.data(), s.message().c_str());
    return s;
  }
  std::fprintf(stderr, "WARNING: %.*s %s could not be read (%.*s); set aside as %s\n",
               static_cast<int>(what.size()), what.data(), path.c_str(), static_cast<int>(reason.size()),
               reason.data(), aside.c_str());
  return aside;
}

AppendFile::~AppendFile() { close(); }

// Leaving -1 behind keeps the destructor of the moved-from object from closing the descriptor.
AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  // Without this check a self-move would close the very descriptor it is about to take over.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<AppendFile> AppendFile::open(const fs::path& path) {
  if (Status s = check_fault("open", path); !s) return s;
  FileSystem& files = file_system();
  // O_APPEND puts each write at the current end of the file, so appends after a truncate continue
  // from the new end without a seek.
  int fd = files.open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return errno_status("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    // No AppendFile owns the descriptor yet, so it is closed by hand.
    files.close(fd);
    return errno_status("stat", path, err);
  }
  AppendFile file;
  file.fd_ = fd;
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  file.path_ = path;
  return file;
}

Status AppendFile::append(std::string_view bytes) {
  if (fd_ < 0) return Status::error("append " + path_.string() + ": file is not open");
  if (Status s = check_fault("append", path_); !s) return s;
  if (Status s = write_all(fd_, bytes, path_); !s) return s;
  // Advanced only after all bytes are written: when an append fails partway, size_ still holds the
  // earlier length, to which the file can be cut back.
  size_ += bytes.size();
  return Status::ok();
}

// Covers the file's bytes and length; the folder entry of a newly created file needs sync_parent
// as well.
Status AppendFile::sync() {
  if (fd_ < 0) return Status::error("sync " + path_.string() + ": file is not open");
  if (Status s = check_fault("sync", path_); !s) return s;
  if (file_system().sync(fd_, false) != 0) return errno_status("sync", path_, errno);
  return Status::ok();
}

Status AppendFile::truncate(std::uint64_t length) {
  if (fd_ < 0) return Status::error("truncate " + path_.string() + ": file is not open");
  if (Status s = check_fault("truncate", path_); !s) return s;
  if (file_system().ftruncate(fd_, static_cast<off_t>(length)) != 0)
    return errno_status("truncate", path_, errno);
  size_ = length;
  return Status::ok();
}

// Further calls do nothing once fd_ is -1. An error from the system close is dropped, so a caller
// that must know its bytes are on disk calls sync first.
void AppendFile::close() {
  if (fd_ >= 0) file_system().close(fd_);
  fd_ = -1;
}

ReadFile::~ReadFile() { close(); }

ReadFile::ReadFile(ReadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<ReadFile> ReadFile::open(const fs::path& path) {
  if (Status s = check_fault("open", path); !s) return s;
  int fd = file_system().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return errno_status("open", path, errno);
  ReadFile file;
  file.fd_ = fd;
  file.path_ = path;
  return file;
}

// May give fewer bytes than asked for; 0 for a nonzero size means the end of the file. A call
// repeated after a signal is still counted once.
Result<std::size_t> ReadFile::read(char* buffer, std::size_t size) {
  if (fd_ < 0) return Status::error("read " + path_.string() + ": file is not open");
  if (Status s = check_fault("read", path_); !s) return s;
  for (;;) {
    ssize_t n = file_system().read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_status("read", path_, errno);
  }
}

// Counts from the start of the file and is not part of the fault count. An offset past the end is
// accepted, and the next read then gives 0 bytes.
Status ReadFile::seek(std::uint64_t offset) {
  if (fd_ < 0) return Status::error("seek " + path_.string() + ": file is not open");
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return errno_status("seek", path_, errno);
  return Status::ok();
}

void ReadFile::close() {
  if (fd_ >= 0) file_system().close(fd_);
  fd_ = -1;
}

// Numbering starts afresh here, so a fail_at of 1 means the next operation. The number is stored
// last, after the count is back at 0.
void for_test_fail_from(std::uint64_t fail_at, bool sticky) {
  g_sticky.store(sticky);
  g_operations.store(0);
  g_fail_at.store(fail_at);
}

void for_test_reset_faults() {
  // Disarmed before the count goes back to 0, or an operation running meanwhile could reach the
  // old number again.
  g_fail_at.store(0);
  g_sticky.store(false);
  g_operations.store(0);
}

// After a run without faults, this is the highest fail_at that can still hit a repeat of that run.
std::uint64_t for_test_operation_count() { return g_operations.load(); }

}  // namespace vorn::io
