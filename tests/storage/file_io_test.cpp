/*
 * Runs the file layer against real files in a temporary folder: whole-file reads and writes,
 * atomic and staged replacement, appending, seeking and setting corrupt files aside. Results are
 * checked by reading the files back, so a wrong byte or a leftover file shows up on disk. Injected
 * faults live outside the test object, which is why the fixture resets them after each of its
 * tests.
 */
#include "storage/file_io.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vorn::io {
namespace {

class FileIoTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early, so a sticky fault cannot spill into later
  // tests.
  void TearDown() override { for_test_reset_faults(); }
  test::TempDir dir_;
};

TEST_F(FileIoTest, AtomicWriteReplacesContentsAndLeavesNoTemporaryFile) {
  auto path = dir_ / "state.bin";
  ASSERT_TRUE(write_file_atomic(path, "one").is_ok());
  ASSERT_TRUE(write_file_atomic(path, "two").is_ok());
  EXPECT_EQ(*read_file(path), "two");
  EXPECT_FALSE(io::exists(dir_ / "state.bin.tmp"));
}

TEST_F(FileIoTest, StagedWriteChangesTheFileOnlyWhenReplaced) {
  auto path = dir_ / "state.bin";
  ASSERT_TRUE(write_file_atomic(path, "one").is_ok());
  ASSERT_TRUE(write_staged(path, "two").is_ok());
  ASSERT_TRUE(write_staged(path, "three").is_ok());  // a second staging replaces the first
  EXPECT_EQ(*read_file(path), "one");
  ASSERT_TRUE(replace_with_staged(path).is_ok());
  EXPECT_EQ(*read_file(path), "three");
  EXPECT_FALSE(io::exists(dir_ / "state.bin.tmp"));
}

TEST_F(FileIoTest, AppendFileTracksSizeAndTruncates) {
  auto file = AppendFile::open(dir_ / "wal.log");
  ASSERT_TRUE(file.is_ok());
  ASSERT_TRUE(file->append("abcdef").is_ok());
  EXPECT_EQ(file->size(), 6u);
  ASSERT_TRUE(file->truncate(2).is_ok());
  // The append must land at the new end: "abcdef" cut to 2 bytes is "ab", and "z" makes it "abz".
  ASSERT_TRUE(file->append("z").is_ok());
  ASSERT_TRUE(file->sync().is_ok());
  EXPECT_EQ(*read_file(dir_ / "wal.log"), "abz");
}

TEST_F(FileIoTest, InjectedFaultFailsTheNthOperationOnceOrFromThenOn) {
  auto path = dir_ / "f";
  // Each write_file counts as one operation here: "a" passes, "b" is the second and fails, and "c"
  // passes because the fault is not sticky.
  for_test_fail_from(2, /*sticky=*/false);
  EXPECT_TRUE(write_file(path, "a").is_ok());
  Status second = write_file(path, "b");
  EXPECT_FALSE(second.is_ok());
  EXPECT_NE(second.message().find("injected fault"), std::string::npos);
  EXPECT_TRUE(write_file(path, "c").is_ok());

  for_test_fail_from(1, /*sticky=*/true);
  EXPECT_FALSE(write_file(path, "d").is_ok());
  EXPECT_FALSE(read_file(path).is_ok());
  for_test_reset_faults();
  // Still "c": the refused write of "d" must not have truncated the file.
  EXPECT_EQ(*read_file(path), "c");
}

// Sizes around the first read's buffer and a size that fills it exactly.
TEST_F(FileIoTest, ReadGivesBackFilesOfAnySize) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, std::size_t{300001}}) {
    std::string bytes(size, '\0');
    // The i / 256 term shifts the pattern by one per 256 bytes: byte 0 is 0 and byte 256 is 1, so
    // neighbouring blocks differ.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
    const fs::path path = dir_ / ("file-" + std::to_string(size));
    ASSERT_TRUE(write_file(path, bytes).is_ok());
    auto read = read_file(path);
    ASSERT_TRUE(read.is_ok()) << size;
    EXPECT_EQ(*read, bytes) << size;
  }
}

TEST_F(FileIoTest, ReadOfMissingFileFails) { EXPECT_FALSE(read_file(dir_ / "missing").is_ok()); }

}  // namespace
}  // namespace vorn::io

namespace vorn::io {
namespace {

TEST(FileIoSetAside, CorruptFileIsRenamedWithUtcSuffixAndKept) {
  test::TempDir dir;
  auto path = dir / "users.json";
  test::write_file(path, "garbage");
  auto first = set_aside_corrupt(path, "users file", "not JSON");
  ASSERT_TRUE(first.is_ok());
  EXPECT_FALSE(io::exists(path));
  EXPECT_NE(first->filename().string().find("users.json.corrupt-"), std::string::npos);
  // The same path goes bad again right away; the second name must differ, or the rename would
  // replace the first kept file.
  test::write_file(path, "garbage again");
  auto second = set_aside_corrupt(path, "users file", "not JSON");
  ASSERT_TRUE(second.is_ok());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(test::read_file(*first), "garbage");
}

}  // namespace
}  // namespace vorn::io

namespace vorn::io {
namespace {

TEST(FileIoReadFile, SeekMovesTheReadPosition) {
  test::TempDir dir;
  test::write_file(dir / "f", "0123456789");
  auto file = ReadFile::open(dir / "f");
  ASSERT_TRUE(file.is_ok());
  ASSERT_TRUE(file->seek(7).is_ok());
  char buffer[8];
  // Three bytes remain after position 7, so a short read returns 3 and is not an error.
  auto n = file->read(buffer, sizeof buffer);
  ASSERT_TRUE(n.is_ok());
  EXPECT_EQ(std::string(buffer, *n), "789");
}

}  // namespace
}  // namespace vorn::io
