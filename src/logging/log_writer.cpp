/*
 * Appends finished lines to the log file through a large stdio buffer and keeps a running byte
 * count against the size limit. A write checks the switch first, then the limit, and only then
 * touches the file, opening it if none is open. Failures go to the diagnostics stream as well as
 * back to the caller.
 */
#include "logging/log_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <system_error>

#include "storage/file_io.hpp"

namespace vorn::logging {

namespace {

// Callers set errno to 0 before the I/O call, so 0 here means that the failure left no reason.
std::string error_text(int error_number) {
  if (error_number == 0) return "unknown I/O error";
  return std::error_code(error_number, std::generic_category()).message();
}

void print_line(std::ostream& out, const std::string& text) { out << (text + "\n") << std::flush; }

}  // namespace

LogWriter::LogWriter(std::filesystem::path path, std::shared_ptr<LogSwitches> switches,
                     std::ostream& diagnostics)
    : path_(std::move(path)), switches_(std::move(switches)), diagnostics_(&diagnostics) {}

LogWriter::~LogWriter() {
  if (file_ == nullptr) return;
  std::fflush(file_);
  std::fclose(file_);
}

void LogWriter::open() {
  errno = 0;
  // Owner-only from its creation: the log names users, peers and statements.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, io::kPrivateFileMode);
  std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "ab");
  // On success the FILE owns the descriptor and fclose closes it; when fdopen fails, it must be
  // closed here.
  if (fd >= 0 && file == nullptr) ::close(fd);
  if (file == nullptr) {
    print_line(*diagnostics_, "LOGGING ERROR: Failed to open log file: " + error_text(errno));
    return;
  }
  std::error_code size_error;
  std::uintmax_t size = std::filesystem::file_size(path_, size_error);
  if (!size_error) switches_->current_size.store(size, std::memory_order_relaxed);
  // The old file is closed before buffer_ is replaced below, because its last flush still reads
  // from the old buffer.
  if (file_ != nullptr) {
    std::fflush(file_);
    std::fclose(file_);
  }
  auto buffer = std::make_unique<char[]>(kLogBufferBytes);
  // setvbuf must come before any other operation on the stream.
  std::setvbuf(file, buffer.get(), _IOFBF, kLogBufferBytes);
  file_ = file;
  buffer_ = std::move(buffer);
}

Result<std::size_t> LogWriter::write(std::string_view line) {
  const std::size_t n = line.size();
  // Claiming all bytes makes the caller treat the line as done, not as lost.
  if (!switches_->enabled.load(std::memory_order_relaxed)) return n;
  const std::uint64_t current = switches_->current_size.load(std::memory_order_relaxed);
  const std::uint64_t limit = switches_->max_bytes.load(std::memory_order_relaxed);
  // Testing `current > limit` first keeps the unsigned subtraction from wrapping. With limit 100
  // and current 90, a line of 10 bytes still fits and one of 11 does not.
  if (current > limit || n > limit - current) {
    switches_->enabled.store(false, std::memory_order_relaxed);
    print_line(*diagnostics_, "LOGGING ALERT: Log file size limit (" + std::to_string(limit >> 20) +
                                  " MB) reached. Logging disabled.");
    return n;
  }
  if (file_ == nullptr) {
    open();
    return std::size_t{0};
  }
  errno = 0;
  if (std::fwrite(line.data(), 1, n, file_) < n) return report_write_error(errno);
  switches_->current_size.fetch_add(n, std::memory_order_relaxed);
  return n;
}

Status LogWriter::flush() {
  if (file_ == nullptr) return Status::ok();
  errno = 0;
  if (std::fflush(file_) != 0) return report_write_error(errno);
  return Status::ok();
}

Status LogWriter::report_write_error(int error_number) {
  // The stream's error flag stays set until cleared, so it is reset for later writes.
  std::clearerr(file_);
  std::string text = error_text(error_number);
  print_line(*diagnostics_, "LOGGING ERROR: Write failed: " + text);
  return Status::error(text);
}

}  // namespace vorn::logging
