/*
 * Pins the byte format of primary.idx and what PrimaryIndex does when its file is damaged or
 * cannot be written. The tests go through load(), change map and next_row_id directly, call
 * save(), and then compare the bytes on disk or load again. save() returns nothing to check, so
 * failures are observed as WARNING lines captured from stderr. A damaged file has to survive: it
 * is renamed aside, or, where that fails, left in place and not saved over.
 */
#include "storage/primary_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/file_io.hpp"
#include "support/temp_dir.hpp"

namespace vorn::storage {
namespace {

using namespace std::string_literals;

// Renamed files carry a suffix after "corrupt-" that the tests do not know, so they are found by
// prefix.
std::vector<fs::path> set_aside_files(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("primary.idx.corrupt-")) found.push_back(entry.path());
  }
  return found;
}

// Little-endian fields: entry count (8 bytes), key length (8), the key (1), its row id (8) and
// next_row_id (8), 33 bytes in all. The s suffix keeps the embedded zero bytes, and the key stands
// in its own literal because "\0" followed by the digit 1 would be read as the octal escape \01.
const std::string kOneEntry =
    "\x01\0\0\0\0\0\0\0"s + "\x01\0\0\0\0\0\0\0"s + "1" + "\x01\0\0\0\0\0\0\0"s + "\x02\0\0\0\0\0\0\0"s;

// The index with the one entry "1" -> 1 and next_row_id 2, saved in `folder`.
PrimaryIndex saved_one_entry_index(const fs::path& folder) {
  PrimaryIndex index = PrimaryIndex::load(folder);
  index.map["1"] = 1;
  index.next_row_id = 2;
  index.save();
  return index;
}

TEST(PrimaryIndex, FreshIndexCreatesTheFolderAndIsSixteenBytes) {
  test::TempDir dir;
  PrimaryIndex index = PrimaryIndex::load(dir / "db" / "t");
  EXPECT_TRUE(fs::is_directory(dir / "db" / "t"));
  EXPECT_EQ(index.path, dir / "db" / "t" / "primary.idx");
  EXPECT_TRUE(index.map.empty());
  EXPECT_EQ(index.next_row_id, 1u);
  index.save();
  EXPECT_EQ(test::read_file(index.path), "\0\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0"s);
}

TEST(PrimaryIndex, OneEntryIsTheseThirtyThreeBytesAndLoadsBack) {
  test::TempDir dir;
  PrimaryIndex index = saved_one_entry_index(dir.path());
  EXPECT_EQ(test::read_file(index.path), kOneEntry);
  EXPECT_EQ(kOneEntry.size(), 33u);

  // Keys are plain text and must not be normalized: "007" and "7" stay two entries, "" and "NULL"
  // are ordinary keys, and the long run of nines exceeds any 64-bit integer. The id ~0ull fills
  // all eight bytes.
  for (auto [key, id] : {std::pair{"héllo wörld", 7ull},
                         {"", 0ull},
                         {"-0", ~0ull},
                         {"-12", 5ull},
                         {"007", 6ull},
                         {"7", 8ull},
                         {"NULL", 9ull},
                         {"99999999999999999999", 10ull}}) {
    index.map[key] = id;
  }
  // 2147483648 is one past the largest signed 32-bit value, so narrowing the field would show
  // here.
  index.next_row_id = 1u << 31;
  index.save();
  PrimaryIndex loaded = PrimaryIndex::load(dir.path());
  EXPECT_EQ(loaded.map, index.map);
  EXPECT_EQ(loaded.next_row_id, index.next_row_id);
}

TEST(PrimaryIndex, LaterDuplicateKeyWinsAndTrailingBytesAreIgnored) {
  const std::string entry_a1 = "\x01\0\0\0\0\0\0\0"s + "a" + "\x01\0\0\0\0\0\0\0"s;
  const std::string entry_a5 = "\x01\0\0\0\0\0\0\0"s + "a" + "\x05\0\0\0\0\0\0\0"s;
  // The header counts two entries, but both have the key "a", so the map ends with one. "junk"
  // follows next_row_id, where decoding has all it needs.
  Result<PrimaryIndex> index =
      PrimaryIndex::decode("\x02\0\0\0\0\0\0\0"s + entry_a1 + entry_a5 + "\x09\0\0\0\0\0\0\0"s + "junk");
  ASSERT_TRUE(index.is_ok()) << index.error();
  EXPECT_EQ(index->map.size(), 1u);
  EXPECT_EQ(index->map.at("a"), 5u);
  EXPECT_EQ(index->next_row_id, 9u);
}

TEST(PrimaryIndex, DamagedFileIsSetAsideAndLoadsFresh) {
  // Offsets refer to kOneEntry: next_row_id starts at byte 25, so 30 bytes leave five of its
  // eight; the key is byte 16, so substr(17) resumes right after it; the third case claims
  // 4294967295 entries and holds one. An existing file of no bytes counts as damaged too.
  const std::pair<const char*, std::string> cases[] = {
      {"cut inside next_row_id", kOneEntry.substr(0, 30)},
      {"key not UTF-8", "\x01\0\0\0\0\0\0\0"s + "\x01\0\0\0\0\0\0\0"s + "\xff" + kOneEntry.substr(17)},
      {"count past the end", "\xff\xff\xff\xff\0\0\0\0"s + kOneEntry.substr(8)},
      {"empty file", ""},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    test::TempDir dir;
    test::write_file(dir / "primary.idx", bytes);
    testing::internal::CaptureStderr();
    PrimaryIndex index = PrimaryIndex::load(dir.path());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(index.map.empty());
    EXPECT_EQ(index.next_row_id, 1u);
    EXPECT_EQ(err.rfind("WARNING: primary-key index " + (dir / "primary.idx").string(), 0), 0u) << err;

    std::vector<fs::path> aside = set_aside_files(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::read_file(aside[0]), bytes);
    // With the damaged file moved away, the name is free again: saving creates a new primary.idx
    // and must leave the renamed one untouched.
    index.map["k"] = 3;
    index.save();
    EXPECT_EQ(PrimaryIndex::load(dir.path()).map.at("k"), 3u);
    EXPECT_EQ(test::read_file(aside[0]), bytes);
  }
}

TEST(PrimaryIndex, DamagedFileThatCannotBeSetAsideIsNeverOverwritten) {
  test::TempDir dir;
  test::write_file(dir / "primary.idx", "damaged");
  io::for_test_fail_from(3, /*sticky=*/false);  // mkdir, read, then the rename that sets the file aside
  testing::internal::CaptureStderr();
  PrimaryIndex index = PrimaryIndex::load(dir.path());
  // Faults are off again before save(), so the save below is refused because of the failed rename
  // during load(), not because of an injected error.
  io::for_test_reset_faults();
  index.map["1"] = 1;
  index.save();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING: Failed to save primary index to " + index.path.string()), std::string::npos)
      << err;
  EXPECT_EQ(test::read_file(dir / "primary.idx"), "damaged");
}

TEST(PrimaryIndex, FailedSaveWritesOneWarningLineAndTheNextLoadIsFresh) {
  test::TempDir dir;
  // A regular file stands where a parent folder is needed, so the folder "t" cannot be created and
  // the save has nowhere to write.
  test::write_file(dir / "not_a_folder", "x");
  PrimaryIndex index = PrimaryIndex::load(dir / "not_a_folder" / "t");
  index.map["1"] = 1;
  testing::internal::CaptureStderr();
  index.save();
  std::string err = testing::internal::GetCapturedStderr();
  const std::string prefix = "WARNING: Failed to save primary index to " + index.path.string() + ": ";
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  // The first newline is also the last character, which proves the warning is a single line.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_FALSE(index.write().is_ok());
  EXPECT_TRUE(PrimaryIndex::load(dir / "not_a_folder" / "t").map.empty());
}

TEST(PrimaryIndex, KeyThatIsNotUtf8IsNeverWrittenOverAGoodFile) {
  test::TempDir dir;
  PrimaryIndex index = saved_one_entry_index(dir.path());
  // The map itself takes any bytes; the key is rejected while serializing, before the good file is
  // touched, hence the different warning text.
  index.map["\xff"] = 2;
  testing::internal::CaptureStderr();
  index.save();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("WARNING: Failed to serialize primary index: ", 0), 0u) << err;
  EXPECT_EQ(test::read_file(index.path), kOneEntry);
}

}  // namespace
}  // namespace vorn::storage
