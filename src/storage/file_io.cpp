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

namespace vorn::io {

namespace {

std::atomic<std::uint64_t> g_operations{0};
std::atomic<std::uint64_t> g_fail_at{0};
std::atomic<bool> g_sticky{false};

// Counts one operation; gives an error when the fault plan says this one fails.
Status check_fault(const char* operation, const fs::path& path) {
  std::uint64_t n = g_operations.fetch_add(1, std::memory_order_relaxed) + 1;
  std::uint64_t fail_at = g_fail_at.load(std::memory_order_relaxed);
  if (fail_at != 0 && (n == fail_at || (n > fail_at && g_sticky.load(std::memory_order_relaxed)))) {
    return Status::error(std::string(operation) + " " + path.string() + ": injected fault");
  }
  return Status::ok();
}

Status errno_status(const char* operation, const fs::path& path, int err) {
  return Status::error(std::string(operation) + " " + path.string() + ": " + std::strerror(err));
}

Status write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_status("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::ok();
}

Status write_new_contents(const fs::path& path, std::string_view bytes, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return errno_status("open", path, errno);
  Status status = write_all(fd, bytes, path);
  if (status && sync && ::fdatasync(fd) != 0) status = errno_status("sync", path, errno);
  if (::close(fd) != 0 && status) status = errno_status("close", path, errno);
  return status;
}

fs::path staged_path(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  if (Status s = check_fault("read", path); !s) return s;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_status("open", path, errno);
  // Read straight into a string of the file's size (a column file is megabytes: growing the string as the
  // reads come copied it about twice over); a file that grows meanwhile is read to its end all the same.
  struct stat info {};
  const std::size_t expected =
      ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  std::string out(std::max<std::size_t>(expected + 1, 65536), '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errno_status("read", path, err);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(filled);
  return out;
}

bool exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

Status write_file(const fs::path& path, std::string_view bytes) {
  if (Status s = check_fault("write", path); !s) return s;
  return write_new_contents(path, bytes, false);
}

Status write_staged(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = staged_path(path);
  if (Status s = check_fault("write", tmp); !s) return s;
  return write_new_contents(tmp, bytes, true);
}

Status replace_with_staged(const fs::path& path) {
  if (Status s = io::rename(staged_path(path), path); !s) return s;
  return io::sync_dir(path.parent_path().empty() ? fs::path(".") : path.parent_path());
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  if (Status s = write_staged(path, bytes); !s) return s;
  return replace_with_staged(path);
}

Status create_directories(const fs::path& path) {
  if (Status s = check_fault("mkdir", path); !s) return s;
  return create_private_directories(path);
}

Status create_private_directories(const fs::path& path) {
  // Each missing folder is made owner-only at once (fs::create_directories would make it 0777 less the
  // umask, open to every account until a chmod).
  fs::path made;
  for (const fs::path& part : path) {
    made /= part;
    if (::mkdir(made.c_str(), kPrivateFolderMode) == 0 || errno == EEXIST) continue;
    return errno_status("mkdir", made, errno);
  }
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return errno_status("mkdir", path, ENOTDIR);
  return Status::ok();
}

Status rename(const fs::path& from, const fs::path& to) {
  if (Status s = check_fault("rename", from); !s) return s;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_status("rename", from, errno);
  return Status::ok();
}

Status remove_file(const fs::path& path) {
  if (Status s = check_fault("remove", path); !s) return s;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_status("remove", path, errno);
  return Status::ok();
}

Status remove_all(const fs::path& path) {
  if (Status s = check_fault("remove", path); !s) return s;
  std::error_code ec;
  fs::remove_all(path, ec);  // removes links themselves, never their targets
  if (ec) return Status::error("remove " + path.string() + ": " + ec.message());
  return Status::ok();
}

Status sync_dir(const fs::path& path) {
  if (Status s = check_fault("sync", path); !s) return s;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_status("open", path, errno);
  Status status = ::fsync(fd) == 0 ? Status::ok() : errno_status("sync", path, errno);
  ::close(fd);
  return status;
}

Status truncate(const fs::path& path, std::uint64_t length) {
  if (Status s = check_fault("truncate", path); !s) return s;
  if (::truncate(path.c_str(), static_cast<off_t>(length)) != 0) return errno_status("truncate", path, errno);
  return Status::ok();
}

Result<std::uint64_t> file_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_status("stat", path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Result<fs::path> set_aside_corrupt(const fs::path& path, std::string_view what, std::string_view reason) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  fs::path aside = path;
  aside += std::string(".corrupt-") + stamp;
  for (int n = 1; io::exists(aside); ++n) {  // two set-asides within one second keep both files
    aside = path;
    aside += std::string(".corrupt-") + stamp + "-" + std::to_string(n);
  }
  if (Status s = io::rename(path, aside); !s) {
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

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return errno_status("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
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
  size_ += bytes.size();
  return Status::ok();
}

Status AppendFile::sync() {
  if (fd_ < 0) return Status::error("sync " + path_.string() + ": file is not open");
  if (Status s = check_fault("sync", path_); !s) return s;
  if (::fdatasync(fd_) != 0) return errno_status("sync", path_, errno);
  return Status::ok();
}

Status AppendFile::truncate(std::uint64_t length) {
  if (fd_ < 0) return Status::error("truncate " + path_.string() + ": file is not open");
  if (Status s = check_fault("truncate", path_); !s) return s;
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return errno_status("truncate", path_, errno);
  size_ = length;
  return Status::ok();
}

void AppendFile::close() {
  if (fd_ >= 0) ::close(fd_);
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_status("open", path, errno);
  ReadFile file;
  file.fd_ = fd;
  file.path_ = path;
  return file;
}

Result<std::size_t> ReadFile::read(char* buffer, std::size_t size) {
  if (fd_ < 0) return Status::error("read " + path_.string() + ": file is not open");
  if (Status s = check_fault("read", path_); !s) return s;
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_status("read", path_, errno);
  }
}

Status ReadFile::seek(std::uint64_t offset) {
  if (fd_ < 0) return Status::error("seek " + path_.string() + ": file is not open");
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return errno_status("seek", path_, errno);
  return Status::ok();
}

void ReadFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void for_test_fail_from(std::uint64_t fail_at, bool sticky) {
  g_sticky.store(sticky);
  g_operations.store(0);
  g_fail_at.store(fail_at);
}

void for_test_reset_faults() {
  g_fail_at.store(0);
  g_sticky.store(false);
  g_operations.store(0);
}

std::uint64_t for_test_operation_count() { return g_operations.load(); }

}  // namespace vorn::io
