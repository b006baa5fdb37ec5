#include "storage/table_state.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "storage/file_io.hpp"
#include "support/temp_dir.hpp"

namespace vorn::storage {
namespace {

using namespace std::string_literals;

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
  EXPECT_EQ(loaded.origin, TableStateOrigin::Missing);
  EXPECT_EQ(loaded.state, TableState{});
  EXPECT_EQ(loaded.state.committed_length("id"), 0u);
}

TEST(TableState, SavedStateHasItsLayoutAndLoadsBackTheSame) {
  test::TempDir dir;
  TableState state = sample_state();
  ASSERT_TRUE(state.save(dir.path()).is_ok());
  EXPECT_FALSE(io::exists(dir / "state.bin.tmp"));
  const std::string expected = "\x01\0\0\0"s + "\x03\0\0\0\0\0\0\0"s +                   // version, rows
                               "\x02\0\0\0\0\0\0\0"s +                                   // two columns
                               "\x02\0\0\0\0\0\0\0"s + "id" + "\x28\0\0\0\0\0\0\0"s +    // id: 40
                               "\x04\0\0\0\0\0\0\0"s + "name" + "\x39\0\0\0\0\0\0\0"s +  // name: 57
                               "\x05\0\0\0\0\0\0\x10"s +                                 // flushed_through
                               "\x04\0\0\0\0\0\0\0"s +                                   // next_serial
                               "\x02\0\0\0\0\0\0\0"s + "\0\0\0\0\0\0\0\0"s + "\x02\0\0\0\0\0\0\0"s;
  EXPECT_EQ(test::read_file(dir / "state.bin"), expected);

  LoadedTableState loaded = load_table_state(dir.path());
  EXPECT_EQ(loaded.origin, TableStateOrigin::Read);
  EXPECT_EQ(loaded.state, state);
  EXPECT_EQ(loaded.state.committed_length("name"), 57u);
}

TEST(TableState, DeletedPositionsStayOrderedWithoutRepeats) {
  TableState state;
  for (std::uint64_t p : {5u, 1u, 5u, 3u}) state.add_deleted(p);
  EXPECT_EQ(state.deleted_positions, (std::vector<std::uint64_t>{1, 3, 5}));
  EXPECT_TRUE(state.is_deleted(3));
  EXPECT_FALSE(state.is_deleted(4));

  // A file with them out of order still reads as a set.
  std::string bytes = state.encode();
  bytes.replace(bytes.size() - 24, 24, "\x05\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0"s);
  Result<TableState> decoded = TableState::decode(bytes);
  ASSERT_TRUE(decoded.is_ok()) << decoded.error();
  EXPECT_EQ(decoded->deleted_positions, (std::vector<std::uint64_t>{1, 5}));

  // Many at once, unordered and overlapping what is there, merge into the same set.
  state.add_deleted(std::vector<std::uint64_t>{9, 3, 0, 9, 4});
  EXPECT_EQ(state.deleted_positions, (std::vector<std::uint64_t>{0, 1, 3, 4, 5, 9}));
}

TEST(TableState, DamagedFileIsSetAsideWithAWarningAndReadsAsEmpty) {
  const std::string good = sample_state().encode();
  const std::pair<const char*, std::string> cases[] = {
      {"cut short", good.substr(0, good.size() - 1)},
      {"unknown version", "\x02" + good.substr(1)},
      {"column name not UTF-8", good.substr(0, 28) + "\xff" + good.substr(29)},
      {"empty", ""},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    test::TempDir dir;
    test::write_file(dir / "state.bin", bytes);
    testing::internal::CaptureStderr();
    LoadedTableState loaded = load_table_state(dir.path());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded.origin, TableStateOrigin::SetAside);
    EXPECT_EQ(loaded.state, TableState{});
    EXPECT_EQ(err.rfind("WARNING: table state " + (dir / "state.bin").string(), 0), 0u) << err;
    EXPECT_FALSE(io::exists(dir / "state.bin"));
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      kept = kept || (entry.path().filename().string().starts_with("state.bin.corrupt-") &&
                      test::read_file(entry.path()) == bytes);
    }
    EXPECT_TRUE(kept);
  }
}

TEST(TableState, ReadErrorIsNotDamageAndLeavesTheFileAlone) {
  test::TempDir dir;
  ASSERT_TRUE(sample_state().save(dir.path()).is_ok());
  io::for_test_fail_from(1, /*sticky=*/false);  // the read of state.bin
  LoadedTableState loaded = load_table_state(dir.path());
  io::for_test_reset_faults();
  EXPECT_EQ(loaded.origin, TableStateOrigin::Unreadable);
  EXPECT_NE(loaded.error.find("injected fault"), std::string::npos) << loaded.error;
  EXPECT_EQ(test::read_file(dir / "state.bin"), sample_state().encode());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(TableState, DamagedFileThatCannotBeSetAsideFailsTheLoad) {
  test::TempDir dir;
  test::write_file(dir / "state.bin", "damaged");
  io::for_test_fail_from(2, /*sticky=*/false);  // the rename that sets it aside
  testing::internal::CaptureStderr();
  LoadedTableState loaded = load_table_state(dir.path());
  testing::internal::GetCapturedStderr();
  io::for_test_reset_faults();
  EXPECT_TRUE(loaded.failed());
  EXPECT_EQ(test::read_file(dir / "state.bin"), "damaged");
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
    if (n < 3) {
      EXPECT_EQ(load_table_state(dir.path()).state, sample_state()) << n;
    }
  }
}

}  // namespace
}  // namespace vorn::storage
