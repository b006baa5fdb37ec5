/*
 * Pins the layout of state.bin, the reading of its first version, and how a load tells a missing,
 * damaged or unreadable file apart. Most tests start from sample_state(), whose encoded form is
 * spelled out by sample_head() plus a tail of deleted positions. Damage is made by cutting or
 * replacing bytes at offsets in that form, so a change to the sample or the layout moves those
 * offsets as well. Unlike a primary index, a damaged state is not replaced by a fresh one: the
 * load fails and the folder stays as it was.
 */
#include "storage/table_state.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "storage/file_io.hpp"
#include "support/temp_dir.hpp"

namespace vorn::storage {
namespace {

using namespace std::string_literals;

// The values are chosen to be recognizable in the bytes: (1 << 60) + 5 is stored as 05, six zeros,
// 10. The deleted positions 0 and 2 are both below the 3 stored rows, as decoding requires.
TableState sample_state() {
  TableState state;
  state.stored_rows = 3;
  state.column_lengths = {{"id", 40}, {"name", 57}};
  state.flushed_through = (1ull << 60) + 5;
  state.next_serial = 4;
  state.deleted_positions = {0, 2};
  return state;
}

TEST(TableState, MissingFileMeansNoStoredRowsYet) {
  test::TempDir dir;
  LoadedTableState loaded = load_table_state(dir.path());
  // Missing is an origin of its own, so a new table is not mistaken for a failed load. A column
  // without an entry has a committed length of 0.
  EXPECT_EQ(loaded.origin, TableStateOrigin::Missing);
  EXPECT_EQ(loaded.state, TableState{});
  EXPECT_EQ(loaded.state.committed_length("id"), 0u);
}

// The fields before the deleted positions, as sample_state() has them in either version.
std::string sample_head(char version) {
  return std::string(1, version) + "\0\0\0"s + "\x03\0\0\0\0\0\0\0"s +  // version, rows
         "\x02\0\0\0\0\0\0\0"s +                                        // two columns
         "\x02\0\0\0\0\0\0\0"s + "id" + "\x28\0\0\0\0\0\0\0"s +         // id: 40
         "\x04\0\0\0\0\0\0\0"s + "name" + "\x39\0\0\0\0\0\0\0"s +       // name: 57
         "\x05\0\0\0\0\0\0\x10"s +                                      // flushed_through
         "\x04\0\0\0\0\0\0\0"s;                                         // next_serial
}

TEST(TableState, SavedStateHasItsLayoutAndLoadsBackTheSame) {
  test::TempDir dir;
  TableState state = sample_state();
  ASSERT_TRUE(state.save(dir.path()).is_ok());
  // The state is written to a temporary file and then renamed, so none may be left after success.
  EXPECT_FALSE(io::exists(dir / "state.bin.tmp"));
  const std::string expected = sample_head('\x02') + "\x02\0\0\0\0\0\0\0"s +  // two deleted positions
                               "\x01\0\0\0\0\0\0\0"s +                        // in one block:
                               "\0\0\0\0\0\0\0\0"s + "\x02\0\0\0"s +          // block 0 holds two,
                               "\0\0\x02\0"s;                                 // at offsets 0 and 2
  EXPECT_EQ(test::read_file(dir / "state.bin"), expected);

  LoadedTableState loaded = load_table_state(dir.path());
  EXPECT_EQ(loaded.origin, TableStateOrigin::Read);
  EXPECT_EQ(loaded.state, state);
  EXPECT_EQ(loaded.state.committed_length("name"), 57u);
}

TEST(TableState, FirstVersionWithAPlainListStillLoads) {
  // Out of order, repeated, and one position (7) that is no stored row: read as the set {0, 2}.
  const std::string bytes = sample_head('\x01') + "\x04\0\0\0\0\0\0\0"s + "\x02\0\0\0\0\0\0\0"s +
                            "\x07\0\0\0\0\0\0\0"s + "\0\0\0\0\0\0\0\0"s + "\x02\0\0\0\0\0\0\0"s;
  Result<TableState> decoded = TableState::decode(bytes);
  ASSERT_TRUE(decoded.is_ok()) << decoded.error();
  EXPECT_EQ(*decoded, sample_state());
  EXPECT_TRUE(decoded->is_deleted(2));
  EXPECT_FALSE(decoded->is_deleted(1));
}

TEST(TableState, DeletedPositionsRoundTripAsOffsetsAndAsBitmaps) {
  constexpr std::uint64_t kBlock = PositionSet::kBlockPositions;
  std::vector<std::uint64_t> dense;  // 5,000 positions in block 1: written as its bitmap
  // The highest offset is 13 * 4999 = 64987, which must stay below kBlock for all of them to share
  // block 1.
  for (std::uint64_t i = 0; i < 5000; ++i) dense.push_back(kBlock + 13 * i);
  std::vector<std::uint64_t> full;  // every position of block 2
  for (std::uint64_t i = 0; i < kBlock; ++i) full.push_back(2 * kBlock + i);
  const std::vector<std::uint64_t> sparse = {0, kBlock - 1, 4 * kBlock + 7, 9 * kBlock};
  const std::pair<const char*, std::vector<std::vector<std::uint64_t>>> cases[] = {
      {"none", {}},
      {"sparse, with empty blocks between", {sparse}},
      {"dense block", {dense}},
      {"full block beside sparse ones", {full, sparse}},
      {"all together", {sparse, dense, full}},
  };
  for (const auto& [what, parts] : cases) {
    SCOPED_TRACE(what);
    TableState state = sample_state();
    state.deleted_positions = {};
    // The highest position used is 9 * kBlock, so this is the smallest row count that makes it a
    // stored row; with one row less, decoding would reject it.
    state.stored_rows = 9 * kBlock + 1;
    std::size_t count = 0;
    for (const auto& part : parts) {
      state.add_deleted(part);
      // The parts lie in separate blocks (sparse in 0, 4 and 9, dense in 1, full in 2), so their
      // sizes add up without overlap.
      count += part.size();
    }
    const std::string bytes = state.encode();
    // The limit allows 200 bytes for the head and block headers, three bitmaps at one bit per
    // position, and two bytes for each sparse offset.
    EXPECT_LT(bytes.size(), 200 + 3 * kBlock / 8 + 2 * sparse.size());  // never 8 bytes a position
    Result<TableState> decoded = TableState::decode(bytes);
    ASSERT_TRUE(decoded.is_ok()) << decoded.error();
    EXPECT_EQ(*decoded, state);
    EXPECT_EQ(decoded->deleted_positions.size(), count);
  }
}

// A damaged state cannot be rebuilt exactly (its deleted positions are in no other file): the load fails,
// naming the file and what to do, and the file stays as it is.
TEST(TableState, DamagedFileFailsTheLoadAndStaysAsItIs) {
  const std::string good = sample_state().encode();
  TableState dense = sample_state();
  dense.stored_rows = 70000;
  for (std::uint64_t p = 0; p < 5000; ++p) dense.add_deleted(p);
  const std::string dense_bitmap_state = dense.encode();  // ends with the bitmap's last byte, 0
  // The tail of good is 32 bytes: deleted count (8), block count (8), block number (8), positions
  // in the block (4) and two 2-byte offsets. Replacing the last 4 bytes swaps the offsets to 2, 0;
  // replacing the last 2 turns offset 2 into 3, one past the 3 rows; the byte at size - 32 raises
  // the total to 3 while the block holds two. The \x80 sets a bit that the bitmap's count of 5000
  // does not include.
  const std::pair<const char*, std::string> cases[] = {
      {"cut short", good.substr(0, good.size() - 1)},
      {"unknown version", "\x03" + good.substr(1)},
      {"deleted positions out of order", good.substr(0, good.size() - 4) + "\x02\0\0\0"s},
      {"deleted position past the stored rows", good.substr(0, good.size() - 2) + "\x03\0"s},
      {"deleted count disagrees with its blocks",
       good.substr(0, good.size() - 32) + "\x03" + good.substr(good.size() - 31)},
      {"bitmap disagrees with its count",
       dense_bitmap_state.substr(0, dense_bitmap_state.size() - 1) + "\x80"},
      {"column name not UTF-8", good.substr(0, 28) + "\xff" + good.substr(29)},
      {"empty", ""},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    test::TempDir dir;
    test::write_file(dir / "state.bin", bytes);
    LoadedTableState loaded = load_table_state(dir.path());
    EXPECT_TRUE(loaded.failed());
    EXPECT_EQ(loaded.error.rfind("table state " + (dir / "state.bin").string(), 0), 0u) << loaded.error;
    // The message names a state.bin.corrupt- file, but the load does not create it: the single
    // directory entry below shows that nothing was renamed or added.
    EXPECT_NE(loaded.error.find("state.bin.corrupt-"), std::string::npos) << loaded.error;
    EXPECT_EQ(test::read_file(dir / "state.bin"), bytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(TableState, ReadErrorIsNotDamageAndLeavesTheFileAlone) {
  test::TempDir dir;
  ASSERT_TRUE(sample_state().save(dir.path()).is_ok());
  io::for_test_fail_from(1, /*sticky=*/false);  // the read of state.bin
  LoadedTableState loaded = load_table_state(dir.path());
  io::for_test_reset_faults();
  // Unreadable says nothing about the content, so the same file may load on a later try; the bytes
  // are compared to show it is intact.
  EXPECT_EQ(loaded.origin, TableStateOrigin::Unreadable);
  EXPECT_NE(loaded.error.find("injected fault"), std::string::npos) << loaded.error;
  EXPECT_EQ(test::read_file(dir / "state.bin"), sample_state().encode());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(TableState, FailedSaveKeepsTheOldState) {
  test::TempDir dir;
  ASSERT_TRUE(sample_state().save(dir.path()).is_ok());
  TableState next = sample_state();
  next.stored_rows = 10;
  for (std::uint64_t n = 1; n <= 3; ++n) {  // the write of the temporary file, its rename, the folder sync
    io::for_test_fail_from(n, /*sticky=*/false);
    Status s = next.save(dir.path());
    io::for_test_reset_faults();
    EXPECT_FALSE(s.is_ok()) << n;
    // Only the first two faults strike before the new file takes the old one's place. With n = 3
    // the rename has already happened, so save() reports failure although the new state may be
    // what a load finds; the content is left unchecked there.
    if (n < 3) {
      EXPECT_EQ(load_table_state(dir.path()).state, sample_state()) << n;
    }
  }
}

}  // namespace
}  // namespace vorn::storage
