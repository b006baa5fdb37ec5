/*
 * Checks the simulated disk that other storage tests rely on: it sits under the io functions for
 * one folder, makes chosen operations fail and can drop whatever was not synced. A test arms it
 * with plan(), which restarts the operation count, so .at counts from the latest plan. For a power
 * cut it calls cut_power(), then restore_power(), and compares the files that are left. Files
 * present when the object is made count as synced, so the order of setup and construction matters.
 */
#include "support/fault_file_system.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "storage/file_io.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

class FaultFileSystemTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FaultFileSystemTest, FailsTheNthChangingOperationOnceOrFromThenOn) {
  FaultFileSystem files(dir_.path());
  files.plan({.at = 2, .error = ENOSPC});
  auto log = io::AppendFile::open(dir_ / "wal.log");  // 1: create
  ASSERT_TRUE(log.is_ok());
  Status failed = log->append("abc");  // 2: write
  ASSERT_FALSE(failed.is_ok());
  EXPECT_NE(failed.message().find(std::strerror(ENOSPC)), std::string::npos) << failed.message();
  // Operations are recorded as a verb and a path, the same form by which plan_on selects one.
  EXPECT_EQ(files.operation_name(2), "write " + (dir_ / "wal.log").string());
  EXPECT_TRUE(log->append("abc").is_ok());  // once only
  EXPECT_TRUE(files.fault_happened());

  files.plan({.at = 1, .error = EIO, .sticky = true});
  EXPECT_FALSE(log->append("d").is_ok());
  EXPECT_FALSE(log->sync().is_ok());
  EXPECT_FALSE(io::rename(dir_ / "wal.log", dir_ / "other").is_ok());
  // Failed operations are counted too: the append, the sync and the rename since the latest plan.
  EXPECT_EQ(files.operations(), 3u);
}

TEST_F(FaultFileSystemTest, TornWriteLeavesHalfOfTheBytes) {
  FaultFileSystem files(dir_.path());
  auto log = io::AppendFile::open(dir_ / "wal.log");
  ASSERT_TRUE(log.is_ok());
  files.plan({.at = 1, .error = ENOSPC, .torn_write = true});
  EXPECT_FALSE(log->append("abcdef").is_ok());
  // Half of the 6 bytes reach the file although append reports failure, so a caller cannot take an
  // error to mean that nothing was written.
  EXPECT_EQ(read_file(dir_ / "wal.log"), "abc");
}

TEST_F(FaultFileSystemTest, PowerCutKeepsOnlySyncedDataAndSyncedFolderEntries) {
  write_file(dir_ / "old", "before");  // there before: counts as synced
  FaultFileSystem files(dir_.path());
  ASSERT_TRUE(io::create_directories(dir_ / "db").is_ok());
  // Makes the entry "db" itself durable; without it the whole folder would be gone after the cut,
  // however well its contents were synced.
  ASSERT_TRUE(io::sync_dir(dir_.path()).is_ok());
  auto log = io::AppendFile::open(dir_ / "db" / "wal.log");
  ASSERT_TRUE(log.is_ok());
  ASSERT_TRUE(log->append("synced").is_ok());
  ASSERT_TRUE(log->sync().is_ok());
  ASSERT_TRUE(io::sync_dir(dir_ / "db").is_ok());
  // The folder sync in the next step does not save these bytes: it covers names, while file data
  // needs a sync of the file.
  ASSERT_TRUE(log->append("-lost").is_ok());
  ASSERT_TRUE(io::write_file_atomic(dir_ / "db" / "state.bin", "state").is_ok());  // syncs the folder
  ASSERT_TRUE(io::write_file(dir_ / "db" / "unsynced-entry", "x").is_ok());
  ASSERT_TRUE(io::remove_file(dir_ / "old").is_ok());  // the root is not synced again

  files.cut_power(/*torn_tails=*/false);
  // Between the cut and restore_power() changes are refused, so code still running cannot write to
  // the disk in that time.
  EXPECT_FALSE(io::write_file(dir_ / "db" / "late", "y").is_ok());  // the machine is off
  files.restore_power();

  EXPECT_EQ(read_file(dir_ / "db" / "wal.log"), "synced");
  EXPECT_EQ(read_file(dir_ / "db" / "state.bin"), "state");
  EXPECT_FALSE(fs::exists(dir_ / "db" / "unsynced-entry"));
  EXPECT_FALSE(fs::exists(dir_ / "db" / "late"));
  // The removal was a change to the root folder that no sync covered, so the old entry returns
  // with its contents.
  EXPECT_EQ(read_file(dir_ / "old"), "before");
}

// As on Linux, a failed sync loses what it covered for good: a later sync that succeeds keeps the bytes
// written after it, not the lost ones (the disk holds zeros past its old end), until they are cut off and
// written again.
TEST_F(FaultFileSystemTest, FailedSyncLosesWhatItCoveredUntilItIsWrittenAgain) {
  FaultFileSystem files(dir_.path());
  auto log = io::AppendFile::open(dir_ / "wal.log");
  ASSERT_TRUE(log.is_ok());
  ASSERT_TRUE(log->append("kept").is_ok());
  ASSERT_TRUE(log->sync().is_ok());
  // Without the folder entry on disk the cut would take the whole file, and the lost range could
  // not be seen.
  ASSERT_TRUE(io::sync_dir(dir_.path()).is_ok());
  ASSERT_TRUE(log->append("lost").is_ok());
  files.plan({.at = 1, .error = EIO});
  EXPECT_FALSE(log->sync().is_ok());
  // An empty plan disarms the fault, so the following operations succeed.
  files.plan({});
  ASSERT_TRUE(log->append("next").is_ok());
  ASSERT_TRUE(log->sync().is_ok());
  EXPECT_EQ(read_file(dir_ / "wal.log"), "keptlostnext") << "the cache still shows it";
  files.cut_power(/*torn_tails=*/false);
  files.restore_power();
  // Bytes 4 to 7 are the lost range and 8 to 11 are "next". The length 12 is given because the
  // literal contains zero bytes.
  EXPECT_EQ(read_file(dir_ / "wal.log"), std::string("kept\0\0\0\0next", 12));

  log = io::AppendFile::open(dir_ / "wal.log");
  ASSERT_TRUE(log.is_ok());
  ASSERT_TRUE(log->append("lost").is_ok());
  files.plan({.at = 1, .error = EIO});
  EXPECT_FALSE(log->sync().is_ok());
  files.plan({});
  // Cutting back to 12, the end before the failed append, discards the lost range, so "again" is
  // new data that the next sync covers. The result is 12 + 5 = 17 bytes.
  ASSERT_TRUE(log->truncate(12).is_ok());
  ASSERT_TRUE(log->append("again").is_ok());
  ASSERT_TRUE(log->sync().is_ok());
  files.cut_power(/*torn_tails=*/false);
  files.restore_power();
  EXPECT_EQ(read_file(dir_ / "wal.log"), std::string("kept\0\0\0\0nextagain", 17));
}

TEST_F(FaultFileSystemTest, PowerCutUndoesAnUnsyncedRenameAndAFolderNeverSynced) {
  write_file(dir_ / "catalog", "old");
  FaultFileSystem files(dir_.path());
  ASSERT_TRUE(io::write_staged(dir_ / "catalog", "new").is_ok());  // file synced, no folder sync
  ASSERT_TRUE(io::rename(dir_ / "catalog.tmp", dir_ / "catalog").is_ok());
  ASSERT_TRUE(io::create_directories(dir_ / "a" / "b").is_ok());
  // This makes "b" durable inside "a", but the way to "a" leads through the unsynced root, so the
  // whole tree goes.
  ASSERT_TRUE(io::sync_dir(dir_ / "a").is_ok());  // "a" itself is not in the synced root

  files.cut_power(false);
  files.restore_power();
  EXPECT_EQ(read_file(dir_ / "catalog"), "old");
  // The staged file's data was synced but its name was not, so neither the new name nor the
  // temporary one survives.
  EXPECT_FALSE(fs::exists(dir_ / "catalog.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

TEST_F(FaultFileSystemTest, TornTailKeepsAPrefixOfTheUnsyncedAppend) {
  bool some_torn = false;
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    // Writes the file afresh before each new FaultFileSystem, so every seed starts from the same
    // synced 4 bytes.
    write_file(dir_ / "wal.log", "head");  // there before: synced
    FaultFileSystem files(dir_.path());
    auto log = io::AppendFile::open(dir_ / "wal.log");
    ASSERT_TRUE(log.is_ok());
    ASSERT_TRUE(log->append("0123456789").is_ok());
    files.cut_power(/*torn_tails=*/true, seed);
    files.restore_power();
    const std::string kept = read_file(dir_ / "wal.log");
    ASSERT_GE(kept.size(), 4u);
    EXPECT_EQ(kept, std::string("head0123456789").substr(0, kept.size()));
    // Keeping nothing or all of the 10 appended bytes is also allowed, so a single seed proves
    // little. At least one of the eight must stop in between, at 5 to 13 bytes.
    if (kept.size() > 4 && kept.size() < 14) some_torn = true;
  }
  EXPECT_TRUE(some_torn);
}

}  // namespace
}  // namespace vorn::test
