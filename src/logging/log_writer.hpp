#pragma once
// The log file as the writer thread sees it: the file `vorndb.log` behind a 64 KiB buffer, the switch, the
// size limit and the running size. The messages it prints and the size rules are in docs/formats/log_file.md.
//
// Thread safety: a LogWriter belongs to the writer thread alone. The LogSwitches are shared with the
// configuration watcher; they are plain atomics with no order between them, so a line written while the
// watcher changes them sees the old or the new value of each.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string_view>

#include "types/status.hpp"

namespace vorn::logging {

inline constexpr std::string_view kLogFileName = "vorndb.log";
inline constexpr std::size_t kLogBufferBytes = 64 * 1024;

struct LogSwitches {
  std::atomic<bool> enabled{false};            // lines are written only while true
  std::atomic<std::uint64_t> max_bytes{0};     // the size limit of the file
  std::atomic<std::uint64_t> current_size{0};  // the file's size at open plus every byte taken since
};

class LogWriter {
 public:
  // No file is open until open(); `diagnostics` receives the LOGGING ERROR and LOGGING ALERT lines.
  LogWriter(std::filesystem::path path, std::shared_ptr<LogSwitches> switches, std::ostream& diagnostics);
  ~LogWriter();  // flushes and closes the file
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Opens the file for appending (never truncating) and takes its size as the running size. On failure
  // prints "LOGGING ERROR: Failed to open log file: <error>" and keeps the file that was open, if any.
  void open();
  // The number of bytes of `line` taken: all of them while the switch is off or when the line would pass
  // the limit (which turns the switch off with the alert), 0 when no file is open (the open is retried and
  // the line is lost). An I/O error is printed and returned.
  Result<std::size_t> write(std::string_view line);
  // Writes the buffer out to the file; an error is printed and returned.
  Status flush();

  bool is_open() const { return file_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Status report_write_error(int error_number);

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;  // the buffer of file_; outlives it
  std::shared_ptr<LogSwitches> switches_;
  std::ostream* diagnostics_;
};

}  // namespace vorn::logging
