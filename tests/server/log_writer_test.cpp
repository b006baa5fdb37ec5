/*
 * Tests the writer that appends lines to the log file and switches logging off once the size limit
 * would be passed. The writer and the test share LogSwitches: the test sets enabled and max_bytes,
 * while the writer keeps current_size and clears enabled. Problems are reported as text on a
 * stream that the tests compare exactly. Output is buffered, so file contents are checked after a
 * flush or after the writer is gone.
 */
#include "logging/log_writer.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vorn::logging {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

class LogWriterTest : public ::testing::Test {
 protected:
  // The writer works on the fixture's switches and stream, so a test can change a limit or read an
  // alert while the writer exists.
  std::unique_ptr<LogWriter> make_writer(std::filesystem::path path) {
    return std::make_unique<LogWriter>(std::move(path), switches_, diagnostics_);
  }
  test::TempDir dir_;
  std::shared_ptr<LogSwitches> switches_ = std::make_shared<LogSwitches>();
  std::ostringstream diagnostics_;
};

struct LimitCase {
  const char* name;
  std::uint64_t existing_bytes;  // size of the file before the writer opens it
  std::uint64_t max_bytes;
  bool enabled;
  std::vector<std::string> lines;
  std::uint64_t expected_size;  // of the file after the lines
  bool enabled_after;
  const char* diagnostics;
};

class LogWriterLimit : public LogWriterTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LogWriterLimit, KeepsTheFileWithinItsLimitAndAlertsOnce) {
  const LimitCase& c = GetParam();
  auto path = dir_ / "vorndb.log";
  test::write_file(path, std::string(c.existing_bytes, 'o'));
  // Both switches are set before the lines are written, because each write is judged against them.
  switches_->enabled = c.enabled;
  switches_->max_bytes = c.max_bytes;
  {
    auto writer = make_writer(path);
    writer->open();
    // Opening counts the bytes already on disk, so the limit applies to the whole file and not
    // just to this run's lines.
    EXPECT_EQ(switches_->current_size.load(), c.existing_bytes);
    for (const std::string& line : c.lines) {
      auto taken = writer->write(line);
      ASSERT_TRUE(taken.is_ok());
      EXPECT_EQ(*taken, line.size()) << "a refused line still counts as taken";
    }
  }  // dropping the writer flushes
  EXPECT_EQ(std::filesystem::file_size(path), c.expected_size);
  EXPECT_EQ(switches_->enabled.load(), c.enabled_after);
  EXPECT_EQ(diagnostics_.str(), c.diagnostics);
}

const std::string k10Bytes = "123456789\n";

// In the exact-limit case, 1048566 + 10 bytes reach 1048576 and are written. The two bytes of
// "x\n" would pass the limit, so they trip the alert, and the third line finds logging off and
// adds no second alert. The alert gives whole megabytes, so a limit of 2 MiB + 5 bytes reads as 2
// MB. In the append case, 5 + 10 + 10 gives 25.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogWriterLimit,
    ::testing::Values(
        LimitCase{"ZeroLimitTripsOnTheFirstLine",
                  0,
                  0,
                  true,
                  {k10Bytes, k10Bytes},
                  0,
                  false,
                  "LOGGING ALERT: Log file size limit (0 MB) reached. Logging disabled.\n"},
        LimitCase{"LineThatEndsExactlyAtTheLimitIsWrittenTheNextIsNot",
                  kMiB - 10,
                  kMiB,
                  true,
                  {k10Bytes, "x\n", k10Bytes},
                  kMiB,
                  false,
                  "LOGGING ALERT: Log file size limit (1 MB) reached. Logging disabled.\n"},
        LimitCase{"FileLeftOverTheLimitByAnEarlierRunTripsAtOnce",
                  3 * kMiB,
                  2 * kMiB + 5,
                  true,
                  {k10Bytes},
                  3 * kMiB,
                  false,
                  "LOGGING ALERT: Log file size limit (2 MB) reached. Logging disabled.\n"},
        LimitCase{"SwitchedOffWritesNothingAndGivesNoAlert", 0, 0, false, {k10Bytes}, 0, false, ""},
        LimitCase{"ExistingContentIsKeptAndAppendedTo", 5, kMiB, true, {k10Bytes, k10Bytes}, 25, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogWriterTest, FailedOpenIsReportedAndRetriedByEachLineWhileSwitchedOn) {
  switches_->enabled = true;
  switches_->max_bytes = kMiB;
  auto folder = dir_ / "not-yet";
  auto writer = make_writer(folder / "vorndb.log");
  writer->open();
  EXPECT_FALSE(writer->is_open());
  const std::string failure = "LOGGING ERROR: Failed to open log file: No such file or directory\n";
  EXPECT_EQ(diagnostics_.str(), failure);

  // A failed open leaves logging switched on, so this write tries to open again and reports the
  // same failure a second time.
  auto lost = writer->write(k10Bytes);
  ASSERT_TRUE(lost.is_ok());
  EXPECT_EQ(*lost, 0u) << "no file: the line is given up";
  EXPECT_EQ(diagnostics_.str(), failure + failure);

  std::filesystem::create_directory(folder);
  EXPECT_EQ(*writer->write(k10Bytes), 0u) << "this line reopens the file and is still lost";
  EXPECT_TRUE(writer->is_open());
  EXPECT_EQ(*writer->write(k10Bytes), k10Bytes.size());
  // The writer is still alive, so the line has to be flushed before the file can be compared.
  ASSERT_TRUE(writer->flush().is_ok());
  EXPECT_EQ(test::read_file(folder / "vorndb.log"), k10Bytes);
  // The two lost lines are not counted; the size covers just the 10 bytes that were written.
  EXPECT_EQ(switches_->current_size.load(), k10Bytes.size());
}

TEST_F(LogWriterTest, WriteErrorIsReportedAndReturned) {
  // On Linux, /dev/full accepts an open but fails writes with "No space left on device", which
  // gives a real write error without filling a disk.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
  switches_->enabled = true;
  // The limit is far above the size of the line, so the size check cannot refuse it before the
  // device does.
  switches_->max_bytes = 100 * kMiB;
  auto writer = make_writer("/dev/full");
  writer->open();
  ASSERT_TRUE(writer->is_open());
  // Larger than the buffer, so the write reaches the device at once.
  auto result = writer->write(std::string(kLogBufferBytes + 1, 'x'));
  ASSERT_FALSE(result.is_ok());
  EXPECT_EQ(diagnostics_.str(), "LOGGING ERROR: Write failed: No space left on device\n");
  // Bytes that failed to reach the device must not use up the limit.
  EXPECT_EQ(switches_->current_size.load(), 0u);
}

}  // namespace
}  // namespace vorn::logging
