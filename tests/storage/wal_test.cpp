#include "storage/wal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "storage/memory_store.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

Row make_row(std::uint64_t id, std::int32_t value) {
  return Row{id, 5, 0, {Value::make_int(value), Value::make_text("ab"), Value::null()}};
}

std::string record_bytes(std::string_view table, const Row& row) {
  std::string out;
  Wal::encode_record(out, table, row);
  return out;
}

std::vector<WalRecord> replay_all(Wal& wal, WalReplayStats* stats = nullptr) {
  std::vector<WalRecord> records;
  WalReplayStats got = wal.replay([&](std::string table, Row row) {
    records.push_back(WalRecord{std::move(table), std::move(row)});
  });
  if (stats != nullptr) *stats = got;
  return records;
}

class WalTest : public ::testing::Test {
 protected:
  void TearDown() override { io::for_test_reset_faults(); }
  std::filesystem::path log_path() const { return dir_ / "db" / "wal.log"; }
  std::filesystem::path folder() const { return dir_ / "db"; }

  // A closed log whose file is gone: the next append creates the file and writes at its start.
  void expect_next_append_recreates_the_file(Wal& wal) {
    EXPECT_FALSE(wal.is_open());
    EXPECT_FALSE(std::filesystem::exists(log_path()));
    ASSERT_TRUE(wal.append("t", make_row(1, 1)));
    ASSERT_TRUE(wal.sync());
    EXPECT_EQ(test::read_file(log_path()), record_bytes("t", make_row(1, 1)));
  }

  test::TempDir dir_;
};

TEST_F(WalTest, RecordHasABigEndianLengthThenTableAndRowInTheRecordEncoding) {
  Wal wal(folder());
  ASSERT_TRUE(wal.append("t", Row{1, 5, 0, {Value::make_int(7), Value::make_text("ab"), Value::null()}}));
  ASSERT_TRUE(wal.sync());
  const std::string expected = std::string("\0\0\0\0\0\0\0\x43", 8) +                     // n = 67
                               std::string("\x01\0\0\0\0\0\0\0t", 9) +                    // table "t"
                               std::string("\x01\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0", 16) +  // id, created_by
                               std::string(8, '\0') +                                     // deleted_by
                               std::string("\x03\0\0\0\0\0\0\0", 8) +                     // three values
                               std::string("\x01\0\0\0\x07\0\0\0", 8) +                   // Int 7
                               std::string("\x05\0\0\0\x02\0\0\0\0\0\0\0ab", 14) +        // Text "ab"
                               std::string(4, '\0');                                      // Null
  EXPECT_EQ(test::read_file(log_path()), expected);
}

TEST_F(WalTest, RowsAndTombstonesReplayInOrderAndRaiseTheRowIdGenerator) {
  const std::uint64_t high = kFirstPendingId + 4'000'000'000'000'000'000ull;
  {
    Wal wal(folder());
    ASSERT_TRUE(wal.append("t", make_row(high, 1)));
    ASSERT_TRUE(wal.lock().append_tombstone("t", 3, 9));
    ASSERT_TRUE(wal.append("other", make_row(high - 1, 2)));
  }  // closing writes the buffer out
  Wal wal(folder());
  std::vector<WalRecord> records = replay_all(wal);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (WalRecord{"t", make_row(high, 1)}));
  EXPECT_EQ(records[1], (WalRecord{"t", Row{3, 9, 9, {}}}));
  EXPECT_TRUE(Wal::is_tombstone(records[1].row));
  EXPECT_FALSE(Wal::is_tombstone(records[0].row));
  EXPECT_EQ(records[2].table, "other");
  EXPECT_GT(wal.row_ids().next(), high);
  EXPECT_TRUE(wal.is_open());
}

TEST_F(WalTest, AppendsWaitInTheBufferUntilSyncOrAFullBuffer) {
  Wal wal(folder());
  ASSERT_TRUE(wal.append("t", make_row(1, 1)));
  EXPECT_EQ(test::read_file(log_path()).size(), 0u);
  ASSERT_TRUE(wal.sync());
  EXPECT_EQ(test::read_file(log_path()), record_bytes("t", make_row(1, 1)));

  Row big{2, 5, 0, {Value::make_text(std::string(100'000, 'x'))}};
  std::size_t appended = 0;
  while (test::read_file(log_path()).size() == record_bytes("t", make_row(1, 1)).size()) {
    ASSERT_TRUE(wal.append("t", big));
    ASSERT_LT(++appended, 20u) << "the buffer must be written out once it holds 1 MiB";
  }
  EXPECT_GE(appended * record_bytes("t", big).size(), Wal::kBufferSize);
}

struct TailDamage {
  const char* what;
  // Changes the bytes of a log that holds three whole records.
  std::string (*damage)(std::string bytes, std::size_t record_size);
  std::size_t delivered;  // records replayed before the damage
  bool cut;               // the file is cut back to the end of the delivered records
};

TEST_F(WalTest, DamagedTailStopsReplayIsCutBackAndLaterAppendsStayReadable) {
  const TailDamage cases[] = {
      {"cut inside the last payload", [](std::string b, std::size_t) { return b.substr(0, b.size() - 3); }, 2,
       true},
      {"cut inside a length field", [](std::string b, std::size_t) { return b + std::string("\0\0\0", 3); },
       3, true},
      {"all-zero length field", [](std::string b, std::size_t) { return b + std::string(8, '\0') + "junk"; },
       3, true},
      {"length past the end",
       [](std::string b, std::size_t) { return b + std::string("\0\0\0\0\0\0\x10\0abc", 11); }, 3, true},
      {"length with its top bit set",
       [](std::string b, std::size_t) { return b + std::string("\x80\0\0\0\0\0\0\x01x", 9); }, 3, true},
      {"zero length in the middle",
       [](std::string b, std::size_t size) {
         b.replace(size, 8, std::string(8, '\0'));
         return b;
       },
       1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string whole;
    for (std::uint64_t id = 1; id <= 3; ++id) whole += record_bytes("t", make_row(id, 1));
    const std::size_t record_size = whole.size() / 3;
    std::filesystem::create_directories(folder());
    test::write_file(log_path(), c.damage(whole, record_size));

    {
      Wal wal(folder());
      WalReplayStats stats;
      std::vector<WalRecord> records = replay_all(wal, &stats);
      ASSERT_EQ(records.size(), c.delivered);
      EXPECT_EQ(stats.cut_bytes > 0, c.cut);
      EXPECT_EQ(test::read_file(log_path()).size(), c.delivered * record_size);
      ASSERT_TRUE(wal.append("t", make_row(42, 4)));
    }
    Wal wal(folder());
    std::vector<WalRecord> records = replay_all(wal);
    ASSERT_EQ(records.size(), c.delivered + 1);
    EXPECT_EQ(records.back().row, make_row(42, 4));
  }
}

TEST_F(WalTest, ReadFailureIsReportedAsAnErrorAndLeavesTheFileAsItWas) {
  std::string whole;
  for (std::uint64_t id = 1; id <= 400; ++id) whole += record_bytes("t", make_row(id, 1));  // several reads
  bool reached_the_end = false;
  for (std::uint64_t fail_at = 1; !reached_the_end; ++fail_at) {
    SCOPED_TRACE(fail_at);
    ASSERT_LT(fail_at, 100u);
    std::filesystem::create_directories(folder());
    test::write_file(log_path(), whole);
    Wal wal(folder());
    io::for_test_fail_from(fail_at, /*sticky=*/false);
    WalReplayStats stats;
    std::vector<WalRecord> records = replay_all(wal, &stats);
    const bool injected = io::for_test_operation_count() >= fail_at;
    io::for_test_reset_faults();
    if (stats.read_status) {
      EXPECT_EQ(records.size(), 400u);  // the fault hit reopening the writer, after the last read
      reached_the_end = !injected;
    } else {
      EXPECT_THAT(stats.read_status.message(), ::testing::HasSubstr("injected fault"));
      EXPECT_EQ(stats.cut_bytes, 0u);
    }
    EXPECT_EQ(test::read_file(log_path()), whole) << "a read error is no damage: nothing is cut";
  }
}

TEST_F(WalTest, LogThatExistsButCannotBeOpenedIsAReadError) {
  std::filesystem::create_directories(folder());
  test::write_file(log_path(), record_bytes("t", make_row(1, 1)));
  Wal wal(folder());
  io::for_test_fail_from(1, /*sticky=*/true);
  WalReplayStats stats;
  EXPECT_TRUE(replay_all(wal, &stats).empty());
  io::for_test_reset_faults();
  EXPECT_FALSE(stats.read_status);
  EXPECT_EQ(test::read_file(log_path()), record_bytes("t", make_row(1, 1)));
}

TEST_F(WalTest, RecordThatDoesNotDecodeIsSkippedAndTheRestIsDelivered) {
  std::string bad = record_bytes("t", make_row(2, 1));
  bad[8 + 9 + 24 + 8] = 9;  // the first value's variant index: 9 is no variant
  std::string not_utf8 = record_bytes("\xff", make_row(3, 1));
  std::filesystem::create_directories(folder());
  test::write_file(log_path(),
                   record_bytes("t", make_row(1, 1)) + bad + not_utf8 + record_bytes("t", make_row(4, 1)));
  Wal wal(folder());
  WalReplayStats stats;
  std::vector<WalRecord> records = replay_all(wal, &stats);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].row.id, 1u);
  EXPECT_EQ(records[1].row.id, 4u);
  EXPECT_EQ(stats.skipped, 2u);
  EXPECT_EQ(stats.cut_bytes, 0u) << "whole records stay in the file";
}

TEST_F(WalTest, EmptyLogStaysOpenAndMissingLogStaysClosedUntilTheNextAppend) {
  {
    Wal wal(folder());
    EXPECT_TRUE(replay_all(wal).empty());
    EXPECT_TRUE(wal.is_open());
  }
  std::filesystem::remove(log_path());
  Wal wal(folder());  // creates the file again
  std::filesystem::remove(log_path());
  EXPECT_TRUE(replay_all(wal).empty());
  expect_next_append_recreates_the_file(wal);
}

TEST_F(WalTest, TruncateDropsWrittenAndBufferedRecordsAndTheNextAppendStartsAtZero) {
  Wal wal(folder());
  ASSERT_TRUE(wal.append("t", make_row(1, 1)));
  ASSERT_TRUE(wal.sync());
  ASSERT_TRUE(wal.append("t", make_row(2, 1)));
  ASSERT_TRUE(wal.truncate());
  EXPECT_EQ(test::read_file(log_path()).size(), 0u);
  ASSERT_TRUE(wal.append("t", make_row(3, 1)));
  ASSERT_TRUE(wal.sync());
  EXPECT_EQ(test::read_file(log_path()), record_bytes("t", make_row(3, 1)));
}

TEST_F(WalTest, TruncateOfADeletedFileFailsAndTheNextAppendRecreatesIt) {
  Wal wal(folder());
  std::filesystem::remove(log_path());
  EXPECT_FALSE(wal.truncate());
  expect_next_append_recreates_the_file(wal);
}

TEST_F(WalTest, FailedWriteOutKeepsTheBufferForTheNextSync) {
  Wal wal(folder());
  ASSERT_TRUE(wal.append("t", make_row(1, 1)));
  io::for_test_fail_from(1, /*sticky=*/false);  // the buffer's write
  EXPECT_FALSE(wal.sync());
  io::for_test_reset_faults();
  ASSERT_TRUE(wal.append("t", make_row(2, 1)));
  ASSERT_TRUE(wal.sync());
  EXPECT_EQ(test::read_file(log_path()),
            record_bytes("t", make_row(1, 1)) + record_bytes("t", make_row(2, 1)));
}

TEST_F(WalTest, RewriteReplacesTheLogWithExactlyTheGivenRecords) {
  Wal wal(folder());
  ASSERT_TRUE(wal.append("t", make_row(1, 1)));
  ASSERT_TRUE(wal.sync());
  ASSERT_TRUE(wal.append("t", make_row(2, 1)));  // buffered only: dropped by the rewrite
  const std::vector<WalRecord> kept = {{"t", make_row(7, 7)}, {"u", Wal::tombstone(3, 9)}};
  ASSERT_TRUE(wal.rewrite(kept));
  EXPECT_FALSE(std::filesystem::exists(folder() / "wal.log.tmp"));
  ASSERT_TRUE(wal.append("t", make_row(8, 8)));
  std::vector<WalRecord> expected = kept;
  expected.push_back({"t", make_row(8, 8)});
  EXPECT_EQ(replay_all(wal), expected);
}

TEST_F(WalTest, RewriteFailingAtAnyStepLeavesTheOldLogOrTheNewOneNeverAMix) {
  const std::vector<WalRecord> old_records = {{"t", make_row(1, 1)}, {"t", make_row(2, 2)}};
  const std::vector<WalRecord> new_records = {{"t", make_row(2, 2)}};
  bool completed = false;
  for (std::uint64_t fail_at = 1; !completed; ++fail_at) {
    SCOPED_TRACE(fail_at);
    ASSERT_LT(fail_at, 20u);
    std::filesystem::remove_all(folder());
    Wal wal(folder());
    for (const auto& r : old_records) ASSERT_TRUE(wal.append(r.table, r.row));
    ASSERT_TRUE(wal.sync());
    io::for_test_fail_from(fail_at, /*sticky=*/false);
    completed = wal.rewrite(new_records).is_ok();
    bool injected = io::for_test_operation_count() >= fail_at;
    io::for_test_reset_faults();
    if (completed && injected) completed = false;  // a late step (the folder sync) failed after the rename
    std::vector<WalRecord> now = replay_all(wal);
    EXPECT_TRUE(now == old_records || now == new_records);
    EXPECT_FALSE(std::filesystem::exists(folder() / "wal.log.tmp"));
    // Whatever happened, the log takes appends that a later replay reads.
    ASSERT_TRUE(wal.append("t", make_row(9, 9)));
    ASSERT_TRUE(wal.sync());
    EXPECT_EQ(replay_all(wal).back().row, make_row(9, 9));
  }
}

TEST_F(WalTest, LockedStepsKeepLogOrderIdOrderAndListOrderTheSame) {
  Wal wal(folder());
  MemoryStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto log = wal.lock();
        Row row = make_row(log.next_row_id(), i);
        ASSERT_TRUE(log.append("t", row));
        store.insert("t", std::move(row), 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<WalRecord> records = replay_all(wal);
  VersionList list = store.snapshot("t");
  ASSERT_EQ(records.size(), 2000u);
  ASSERT_EQ(list.size(), 2000u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].row.id, list[i]->id);
    if (i > 0) {
      ASSERT_GT(records[i].row.id, records[i - 1].row.id);
    }
  }
}

}  // namespace
}  // namespace vorn
