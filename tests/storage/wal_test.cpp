/*
 * Drives a write-ahead log on real files in a temporary folder and compares the bytes on disk, or
 * the records a replay hands back, with what was appended. Expected files come from the log's own
 * encoder, and one test pins that encoding byte by byte, which gives the other comparisons their
 * meaning. Crashes are played by opening a second log on the same folder or on a copy of the
 * bytes, disk errors by failing the Nth file operation. The fault hooks are global state: tests
 * arm them after constructing the log, so that counting starts at the step under test.
 */
#include "storage/wal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "storage/memory_store.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

// As a record of table "t" this row takes 75 bytes: 8 for the length, 9 for the table name, 24 for
// the three numbers, 8 for the value count, then 8, 14 and 4 for the int, the text and the null.
// The size does not depend on id or value, so tests can cut and patch logs at computed offsets.
// created_by is 5 in all of these rows, which matters wherever a statement numbered 5 is open.
Row make_row(std::uint64_t id, std::int32_t value) {
  return Row{id, 5, 0, {Value::make_int(value), Value::make_text("ab"), Value::null()}};
}

std::string record_bytes(std::string_view table, const Row& row) {
  std::string out;
  Wal::encode_record(out, table, row);
  return out;
}

// The callback moves its arguments into the list, so the records outlive the replay. stats may be
// null when a test judges by the records alone.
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
  // Runs also when an ASSERT left the test early with a fault still armed; the next test would
  // otherwise inherit that fault.
  void TearDown() override { io::for_test_reset_faults(); }
  std::filesystem::path log_path() const { return dir_ / "db" / "wal.log"; }
  std::filesystem::path folder() const { return dir_ / "db"; }

  // A closed log whose file is gone: the next append creates the file and writes at its start.
  void expect_next_append_recreates_the_file(Wal& wal) {
    EXPECT_FALSE(wal.is_open());
    EXPECT_FALSE(std::filesystem::exists(log_path()));
    ASSERT_TRUE(wal.append("t", make_row(1, 1)));
    // Without the sync the record would still sit in the buffer and the file would read as empty.
    ASSERT_TRUE(wal.sync());
    EXPECT_EQ(test::read_file(log_path()), record_bytes("t", make_row(1, 1)));
  }

  test::TempDir dir_;
};

TEST_F(WalTest, RecordHasABigEndianLengthThenTableAndRowInTheRecordEncoding) {
  Wal wal(folder());
  ASSERT_TRUE(wal.append("t", Row{1, 5, 0, {Value::make_int(7), Value::make_text("ab"), Value::null()}}));
  ASSERT_TRUE(wal.sync());
  // The length is big-endian, the numbers after it are little-endian. It counts what follows it
  // and not itself: 9 + 24 + 8 + 8 + 14 + 4 = 67, which is 0x43, so the file has 75 bytes. The
  // literals with zero bytes inside carry explicit sizes, because a plain C string would end at
  // the first zero.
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
  // The highest id is appended first and a lower one last. A generator that merely followed the
  // last record would stand at high - 1 and give out high a second time.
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
  // A tombstone names the deleted row by its id, carries the deleting number as both created_by
  // and deleted_by, and has no values: (3, 9) becomes {3, 9, 9, {}}.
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
  // The file keeps its 75 bytes from the sync while big records collect in the buffer. Each takes
  // 100'061 bytes, so ten of them, 1'000'610 bytes, still fit into 1 MiB (1'048'576 bytes) and the
  // eleventh brings on the write. The limit of 20 turns a write that does not come into a failure
  // instead of an endless loop.
  while (test::read_file(log_path()).size() == record_bytes("t", make_row(1, 1)).size()) {
    ASSERT_TRUE(wal.append("t", big));
    ASSERT_LT(++appended, 20u) << "the buffer must be written out once it holds 1 MiB";
  }
  EXPECT_GE(appended * record_bytes("t", big).size(), Wal::kBufferSize);
}

// One way to spoil a log, with the outcome replay must show. The cases are lambdas without
// captures, so a plain function pointer can hold them.
struct TailDamage {
  const char* what;
  // Changes the bytes of a log that holds three whole records.
  std::string (*damage)(std::string bytes, std::size_t record_size);
  std::size_t delivered;  // records replayed before the damage
  bool cut;               // the file is cut back to the end of the delivered records
};

TEST_F(WalTest, DamagedTailStopsReplayIsCutBackAndLaterAppendsStayReadable) {
  // Three records make 225 bytes. Losing the last 3 leaves 222, of which two whole records, 150
  // bytes, are kept. The length 0x1000 claims 4096 bytes where 3 follow. The zero length in the
  // middle stands at offset 75: from there replay cannot tell where the next record begins, so the
  // intact third record goes too and 75 bytes stay.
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
    // This second log shows that the cut fell on a record boundary. Had damaged bytes stayed in
    // front of record 42, replay would stop at them and miss it.
    Wal wal(folder());
    std::vector<WalRecord> records = replay_all(wal);
    ASSERT_EQ(records.size(), c.delivered + 1);
    EXPECT_EQ(records.back().row, make_row(42, 4));
  }
}

TEST_F(WalTest, ReadFailureIsReportedAsAnErrorAndLeavesTheFileAsItWas) {
  std::string whole;
  std::uint64_t records_in_log = 0;
  while (whole.size() < 3 * Wal::kReadBufferSize) {  // several reads
    ++records_in_log;
    whole += record_bytes("t", make_row(records_in_log, 1));
  }
  bool reached_the_end = false;
  // Each round fails one file operation, one later than the round before, until a round ends
  // without reaching its fault. The log spans at least three read buffers, so faults also fall
  // after some records were already handed over.
  for (std::uint64_t fail_at = 1; !reached_the_end; ++fail_at) {
    SCOPED_TRACE(fail_at);
    ASSERT_LT(fail_at, 100u);
    std::filesystem::create_directories(folder());
    test::write_file(log_path(), whole);
    Wal wal(folder());
    // Armed after the constructor, so operation 1 belongs to the replay and not to opening the
    // log.
    io::for_test_fail_from(fail_at, /*sticky=*/false);
    WalReplayStats stats;
    std::vector<WalRecord> records = replay_all(wal, &stats);
    const bool injected = io::for_test_operation_count() >= fail_at;
    io::for_test_reset_faults();
    if (stats.read_status) {
      EXPECT_EQ(records.size(), records_in_log);  // the fault hit reopening the writer, after the last read
      reached_the_end = !injected;
    } else {
      EXPECT_THAT(stats.read_status.message(), ::testing::HasSubstr("injected fault"));
      EXPECT_EQ(stats.cut_bytes, 0u);
    }
    EXPECT_EQ(test::read_file(log_path()), whole) << "a read error is no damage: nothing is cut";
  }
}

// Records are decoded where the read buffer holds them: records that straddle its refills and a record
// larger than the whole buffer come back exactly as appended.
TEST_F(WalTest, RecordsAcrossBufferRefillsAndLargerThanTheBufferReplayWhole) {
  std::vector<Row> rows;
  for (std::uint64_t id = 1; id <= 9000; ++id) {
    // Text lengths run from 0 to 96, so these records take 73 to 169 bytes and the end of the read
    // buffer falls at changing places within a record.
    rows.push_back(Row{id,
                       5,
                       0,
                       {Value::make_int(static_cast<std::int32_t>(id)),
                        Value::make_text(std::string(id % 97, 'x')), Value::null()}});
  }
  // Placed in the middle, the oversized record also checks that reading finds its step again for
  // the small records behind it.
  rows.insert(rows.begin() + 4500,
              Row{9001, 5, 0, {Value::make_text(std::string(Wal::kReadBufferSize + 1000, 'y'))}});
  {
    Wal wal(folder());
    for (const Row& row : rows) ASSERT_TRUE(wal.append("t", row));
    ASSERT_TRUE(wal.sync());
  }
  ASSERT_GT(std::filesystem::file_size(log_path()), 3 * Wal::kReadBufferSize);
  Wal wal(folder());
  WalReplayStats stats;
  const std::vector<WalRecord> records = replay_all(wal, &stats);
  ASSERT_EQ(records.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(records[i].row, rows[i]) << i;
  EXPECT_EQ(stats.cut_bytes, 0u);
  EXPECT_EQ(stats.skipped, 0u);
}

TEST_F(WalTest, LogThatExistsButCannotBeOpenedIsAReadError) {
  std::filesystem::create_directories(folder());
  test::write_file(log_path(), record_bytes("t", make_row(1, 1)));
  Wal wal(folder());
  // Sticky, so that a second try would fail as well. No records come back, exactly as from an
  // empty log, and read_status is what tells the two apart.
  io::for_test_fail_from(1, /*sticky=*/true);
  WalReplayStats stats;
  EXPECT_TRUE(replay_all(wal, &stats).empty());
  io::for_test_reset_faults();
  EXPECT_FALSE(stats.read_status);
  EXPECT_EQ(test::read_file(log_path()), record_bytes("t", make_row(1, 1)));
}

TEST_F(WalTest, RecordThatDoesNotDecodeIsSkippedKeptAsideAndTheRestIsDelivered) {
  std::string bad = record_bytes("t", make_row(2, 1));
  // The offset skips 8 bytes of length, 9 of table name, 24 of the row's three numbers and 8 of
  // the value count, 49 in all. The length field stays right, so replay can step over the record
  // and go on; that sets this case apart from a damaged tail, where reading has to stop.
  bad[8 + 9 + 24 + 8] = 9;  // the first value's variant index: 9 is no variant
  // The table name is the single byte 0xff, which cannot occur in UTF-8. The row behind it would
  // decode.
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
  // Emptying the log later must not erase them without a trace: they are kept beside it.
  ASSERT_FALSE(stats.kept_aside.empty());
  EXPECT_EQ(test::read_file(stats.kept_aside), bad + not_utf8);
}

TEST_F(WalTest, EmptyLogStaysOpenAndMissingLogStaysClosedUntilTheNextAppend) {
  {
    Wal wal(folder());
    EXPECT_TRUE(replay_all(wal).empty());
    EXPECT_TRUE(wal.is_open());
  }
  std::filesystem::remove(log_path());
  Wal wal(folder());  // creates the file again
  // The file vanishes under an open log. The replay must notice this and leave the log closed,
  // because records written on through the old descriptor would go into a file without a name and
  // be lost with it.
  std::filesystem::remove(log_path());
  EXPECT_TRUE(replay_all(wal).empty());
  expect_next_append_recreates_the_file(wal);
}

TEST_F(WalTest, TruncateDropsWrittenAndBufferedRecordsAndTheNextAppendStartsAtZero) {
  Wal wal(folder());
  ASSERT_TRUE(wal.append("t", make_row(1, 1)));
  ASSERT_TRUE(wal.sync());
  // This record is in the buffer only. If truncate emptied just the file, the next sync would
  // write it out in front of record 3.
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
  // The failure must also close the log, as the helper checks next, so that the following append
  // opens a file that can be found by its path.
  EXPECT_FALSE(wal.truncate());
  expect_next_append_recreates_the_file(wal);
}

TEST_F(WalTest, FailedWriteOutKeepsTheBufferAndStopsAppendsUntilASyncSucceeds) {
  Wal wal(folder());
  ASSERT_TRUE(wal.append("t", make_row(1, 1)));
  io::for_test_fail_from(1, /*sticky=*/false);  // the buffer's write
  EXPECT_FALSE(wal.sync());
  io::for_test_reset_faults();
  // The refusal carries the text of the first failure, so a caller learns the cause even when an
  // earlier call met it.
  Status refused = wal.append("t", make_row(2, 1));
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.message().find("injected fault"), std::string::npos) << refused.message();
  // failure() gives a status that tests as false while writes are stopped, so true further down
  // means that the log accepts appends again.
  EXPECT_FALSE(wal.failure());
  ASSERT_TRUE(wal.sync());  // writes the kept buffer
  EXPECT_TRUE(wal.failure());
  ASSERT_TRUE(wal.append("t", make_row(2, 1)));
  ASSERT_TRUE(wal.sync());
  // Record 2 stands here once: the refused append left nothing in the buffer.
  EXPECT_EQ(test::read_file(log_path()),
            record_bytes("t", make_row(1, 1)) + record_bytes("t", make_row(2, 1)));
}

// A failed sync of the file is not retried: what it covered may be gone from the disk although the file
// still shows it, so writes stay stopped, later syncs give the failure, and only a rewrite ends it.
TEST_F(WalTest, FailedSyncOfTheFileStopsAppendsUntilARewrite) {
  Wal wal(folder());
  ASSERT_TRUE(wal.append("t", make_row(1, 1)));
  ASSERT_TRUE(wal.sync());  // the new log's folder too
  ASSERT_TRUE(wal.append("t", make_row(2, 1)));
  // With the buffer already written, the next sync has no write to do and the single fault lands
  // on the file's sync. Were the record still buffered, the fault would hit the write instead,
  // which a later sync can repeat.
  ASSERT_TRUE(wal.write_out());
  io::for_test_fail_from(1, /*sticky=*/false);  // the file's sync
  EXPECT_FALSE(wal.sync());
  io::for_test_reset_faults();
  EXPECT_TRUE(wal.needs_rewrite());
  EXPECT_FALSE(wal.sync()) << "a later sync proves nothing";
  EXPECT_FALSE(wal.append("t", make_row(3, 1)));
  // The rewrite takes its records from memory and not from the file, whose content on the disk is
  // in doubt after the failed sync.
  const std::vector<WalRecord> held{{"t", make_row(1, 1)}, {"t", make_row(2, 1)}};
  ASSERT_TRUE(wal.rewrite(held));
  EXPECT_FALSE(wal.needs_rewrite());
  EXPECT_TRUE(wal.failure());
  ASSERT_TRUE(wal.append("t", make_row(3, 1)));
  ASSERT_TRUE(wal.sync());
  EXPECT_EQ(test::read_file(log_path()), record_bytes("t", make_row(1, 1)) +
                                             record_bytes("t", make_row(2, 1)) +
                                             record_bytes("t", make_row(3, 1)));
}

TEST_F(WalTest, WriteOutPutsEveryAppendedRecordIntoTheFileWithoutASync) {
  Wal wal(folder());
  ASSERT_TRUE(wal.append("t", make_row(1, 1)));
  EXPECT_EQ(test::read_file(log_path()), "") << "appends are buffered";
  ASSERT_TRUE(wal.write_out());
  EXPECT_EQ(test::read_file(log_path()), record_bytes("t", make_row(1, 1)));
  // With all operations failing from here on, success shows that write_out made none.
  io::for_test_fail_from(1, /*sticky=*/true);
  ASSERT_TRUE(wal.write_out()) << "nothing is waiting: no write";
  io::for_test_reset_faults();
}

TEST_F(WalTest, ConcurrentWriteOutsShareWritesAndLoseNothing) {
  Wal wal(folder());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The ids of the threads do not overlap: thread 2 at step 5 gets 2 * 200 + 5 + 1 = 406,
        // and together they run from 1 to 1600. The count alone would miss a record written twice
        // in place of a lost one, so the distinct ids are counted too.
        const std::uint64_t id = static_cast<std::uint64_t>(t * kPerThread + i + 1);
        // A failed ASSERT ends this thread's work only; the records it then leaves out show up in
        // the count after the join.
        ASSERT_TRUE(wal.append("t", make_row(id, 1)));
        ASSERT_TRUE(wal.write_out());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<WalRecord> records = replay_all(wal);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::set<std::uint64_t> ids;
  for (const WalRecord& record : records) ids.insert(record.row.id);
  EXPECT_EQ(ids.size(), records.size());
}

// Holds the first write after arm() until release(): a leader's write that takes long, as on a slow disk.
class HeldWriteFileSystem : public io::FileSystem {
 public:
  void arm() { armed_ = true; }
  // Returns at once when the write is already held. Neither held_ nor released_ is ever set back,
  // so one object serves for one hold.
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  ssize_t write(int fd, const void* bytes, std::size_t size) override {
    // The exchange picks a single write for the hold, even when several threads write at once; the
    // others go straight to the file.
    if (armed_.exchange(false)) {
      std::unique_lock lock(mutex_);
      held_ = true;
      // One condition variable serves both waits, hence notify_all. Waiting gives up the mutex,
      // which lets release() take it while the write hangs. If release() came first, the write
      // does not wait at all.
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return io::FileSystem::write(fd, bytes, size);
  }

 private:
  std::atomic<bool> armed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

TEST_F(WalTest, WaitersBehindASlowWriteSleepAndAreWokenWhenItEnds) {
  Wal wal(folder());
  HeldWriteFileSystem held;
  io::FileSystem* previous = io::for_test_install_file_system(&held);
  held.arm();
  ASSERT_TRUE(wal.append("t", make_row(1, 1)));
  std::thread leader([&] { EXPECT_TRUE(wal.write_out()); });
  // From here on the leader is inside its write with record 1. Record 2 comes too late for that
  // write, and its append must not block behind it.
  held.wait_until_held();
  // Both wait far longer than a waiter spins, so they are asleep when the write ends: one behind the leader
  // for its own record, one (the sync) for the leader to be done with the file.
  ASSERT_TRUE(wal.append("t", make_row(2, 1)));
  std::promise<Status> follower_done, sync_done;
  std::thread follower([&] { follower_done.set_value(wal.write_out()); });
  std::thread syncer([&] { sync_done.set_value(wal.sync()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  held.release();
  for (std::promise<Status>* done : {&follower_done, &sync_done}) {
    // A promise gives out its future once, and each is asked once here. After a timeout the
    // process ends on the spot: a join would hang, and leaving the function would destroy threads
    // not yet joined, which calls std::terminate.
    if (done->get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "a waiter was not woken when the leader's write ended";
      std::_Exit(1);  // its thread would outlive the log
    }
  }
  leader.join();
  follower.join();
  syncer.join();
  // held was declared after the log and is destroyed before it, so it has to be uninstalled before
  // the log closes.
  io::for_test_install_file_system(previous);
  EXPECT_EQ(test::read_file(log_path()),
            record_bytes("t", make_row(1, 1)) + record_bytes("t", make_row(2, 1)));
}

TEST_F(WalTest, ReplacementIsLoggedWholeOrNotAtAllWhenTheWriteOutFails) {
  // The filler leaves the buffer just short of full after the new version; its tombstone fills it.
  const Row version = make_row(kFirstPendingId, 2);
  // A record with one text value has 61 bytes besides the text. After the filler and the version
  // 20 bytes of the buffer are free, fewer than the tombstone's 49 (8 + 9 + 24 + 8), so the
  // write-out falls into the replacement itself.
  const std::size_t filler_size = Wal::kBufferSize - 20 - record_bytes("t", version).size();
  const Row filler{1, 5, 0, {Value::make_text(std::string(filler_size - 61, 'f'))}};
  ASSERT_EQ(record_bytes("t", filler).size(), filler_size);
  Wal wal(folder());
  ASSERT_TRUE(wal.append("t", filler));
  io::for_test_fail_from(1, /*sticky=*/false);  // the write-out
  // The last argument is the id of the row being replaced. Its tombstone takes over the version's
  // created_by, 5, as the final check shows.
  EXPECT_FALSE(wal.lock().append_replacement("t", version, 1));
  io::for_test_reset_faults();
  ASSERT_TRUE(wal.sync());
  EXPECT_EQ(test::read_file(log_path()), record_bytes("t", filler))
      << "neither the version nor its tombstone";
  ASSERT_TRUE(wal.lock().append_replacement("t", version, 1));
  // There is no sync before this replay: it covers records that still wait in the buffer as well.
  EXPECT_EQ(replay_all(wal),
            (std::vector<WalRecord>{{"t", filler}, {"t", version}, {"t", Wal::tombstone(1, 5)}}));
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
  // Each round starts on a new folder and fails one step later, until the rewrite gets through
  // without reaching its fault. The old log holds records 1 and 2, the new one 2 alone, so a mix
  // such as 1, 2, 2 would match neither.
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
    // Whatever happened, after a sync the log takes appends that a later replay reads.
    ASSERT_TRUE(wal.sync());
    ASSERT_TRUE(wal.append("t", make_row(9, 9)));
    ASSERT_TRUE(wal.sync());
    EXPECT_EQ(replay_all(wal).back().row, make_row(9, 9));
  }
}

// Markers are ordinary records under a table name of their own, so they share the length field and
// the encoding of rows.
std::string marker_bytes(Wal::Marker kind, std::uint64_t txid) {
  return record_bytes(Wal::kMarkerTable, Wal::marker(kind, txid));
}

class WalStatementTest : public WalTest {
 protected:
  // What a replay of `bytes` as a log (in a folder of its own) hands over.
  std::vector<WalRecord> replay_bytes(const std::string& bytes, WalReplayStats* stats = nullptr) {
    const std::filesystem::path copy = dir_ / "copy";
    // A replay may change the file it reads, so it gets a copy and the log under test keeps its
    // bytes. The copy of an earlier call is removed first.
    std::filesystem::remove_all(copy);
    std::filesystem::create_directories(copy);
    test::write_file(copy / "wal.log", bytes);
    Wal wal(copy);
    return replay_all(wal, stats);
  }
  // The file as a crash would leave it now: what a sync wrote.
  std::string crash_image(Wal& wal) {
    // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(wal.sync());
    return test::read_file(log_path());
  }
};

TEST_F(WalStatementTest, EndMarkerThatCannotBeLoggedYetIsKeptAndLoggedWhenTheLogOpens) {
  // The row is statement 7's own (created_by 7), so replay hands it over only once 7's end marker is in.
  const Row row{1, 7, 0, {Value::make_int(7), Value::make_text("ab"), Value::null()}};
  Wal wal(folder());
  {
    Wal::Statement statement(wal, 7);
    ASSERT_TRUE(statement.lock().append("t", row));
    ASSERT_TRUE(wal.write_out());  // the statement's records are in the file
    io::for_test_fail_from(1, /*sticky=*/true);
    EXPECT_FALSE(wal.truncate());   // leaves the log closed, its file as it was
    EXPECT_FALSE(statement.end());  // the log cannot be opened for the end marker
    io::for_test_reset_faults();
  }
  EXPECT_FALSE(wal.failure()) << "writes stop until the marker is logged";
  // The sync opens the log again and writes the marker that end() could not. Were it forgotten,
  // the row would stay in the file but no replay would hand it over.
  ASSERT_TRUE(wal.sync());
  EXPECT_EQ(replay_all(wal), (std::vector<WalRecord>{{"t", row}}));
}

TEST_F(WalStatementTest, StatementCutAtAnyRecordBoundaryReplaysWholeOrNotAtAll) {
  // In file order: a record of no statement, statement 7 (large enough to cross the buffer, so part of it is
  // written out before it ends), with statement 8 begun and ended inside it.
  struct Appended {
    std::string bytes;
    std::optional<WalRecord> record;  // none for a marker
    std::uint64_t statement;          // 0: none
  };
  std::vector<Appended> file;
  const Row big_values{0, 7, 0, {Value::make_text(std::string(100'000, 'x'))}};
  {
    Wal wal(folder());
    const WalRecord plain{"t", make_row(1, 1)};
    ASSERT_TRUE(wal.append(plain.table, plain.row));
    file.push_back({record_bytes(plain.table, plain.row), plain, 0});
    Wal::Statement seven(wal, 7);
    file.push_back({marker_bytes(Wal::Marker::kStatementBegins, 7), std::nullopt, 7});
    // Twelve rows of 100'061 bytes make 1'200'732 bytes, more than the buffer holds, so the start
    // of statement 7 reaches the file before its end is known.
    for (std::uint64_t i = 0; i < 12; ++i) {
      Row row = big_values;
      row.id = kFirstPendingId + i;
      ASSERT_TRUE(seven.lock().append("t", row));
      file.push_back({record_bytes("t", row), WalRecord{"t", row}, 7});
      // Statement 8 lies inside 7, so a cut can fall where 8 has ended and 7 has not. With 8
      // records kept (the plain one, begin 7, three rows, begin 8, its row, end 8) a replay gives
      // the plain record and the row of 8.
      if (i == 2) {
        Wal::Statement eight(wal, 8);
        const Row other{kFirstPendingId + 100, 8, 0, {Value::make_int(8)}};
        ASSERT_TRUE(eight.lock().append("u", other));
        ASSERT_TRUE(eight.end());
        file.push_back({marker_bytes(Wal::Marker::kStatementBegins, 8), std::nullopt, 8});
        file.push_back({record_bytes("u", other), WalRecord{"u", other}, 8});
        file.push_back({marker_bytes(Wal::Marker::kStatementEnds, 8), std::nullopt, 8});
      }
    }
    ASSERT_TRUE(seven.lock().append_tombstone("t", 3, 7));
    file.push_back({record_bytes("t", Wal::tombstone(3, 7)), WalRecord{"t", Wal::tombstone(3, 7)}, 7});
    EXPECT_GT(test::read_file(log_path()).size(), 0u) << "the buffer was written out inside the statement";
    ASSERT_TRUE(seven.end());
    file.push_back({marker_bytes(Wal::Marker::kStatementEnds, 7), std::nullopt, 7});
    ASSERT_TRUE(wal.sync());
  }
  std::string whole;
  for (const Appended& a : file) whole += a.bytes;
  ASSERT_EQ(test::read_file(log_path()), whole) << "markers bracket each statement's records";

  std::size_t cut = 0;
  // The log has 19 records, which makes 20 cuts, from the empty file to the whole one. cut grows
  // by the size of the record just added.
  for (std::size_t kept = 0; kept <= file.size(); ++kept) {
    SCOPED_TRACE("cut after " + std::to_string(kept) + " records");
    if (kept > 0) cut += file[kept - 1].bytes.size();
    std::set<std::uint64_t> ended;
    for (std::size_t i = 0; i < kept; ++i) {
      if (!file[i].record && file[i].bytes == marker_bytes(Wal::Marker::kStatementEnds, file[i].statement))
        ended.insert(file[i].statement);
    }
    std::vector<WalRecord> expected;
    // The expected records stand in file order, not in the order in which the statements ended: in
    // the whole log three rows of 7 come before the row of 8, although 8 ended first.
    for (std::size_t i = 0; i < kept; ++i) {
      if (file[i].record && (file[i].statement == 0 || ended.count(file[i].statement) != 0))
        expected.push_back(*file[i].record);
    }
    WalReplayStats stats;
    EXPECT_EQ(replay_bytes(whole.substr(0, cut), &stats), expected);
    // A file that ends between two records is not damaged, so nothing is cut even when a statement
    // was left open.
    EXPECT_EQ(stats.cut_bytes, 0u);
  }
}

TEST_F(WalStatementTest, NumberUsedAgainAfterACrashDoesNotCompleteTheStatementCutShort) {
  // Transaction numbers start again after a restart: statement 5 of the first run was cut short, statement
  // 5 of the second run ended.
  const std::string bytes = marker_bytes(Wal::Marker::kStatementBegins, 5) +
                            record_bytes("t", make_row(1, 1)) +
                            marker_bytes(Wal::Marker::kStatementBegins, 5) +
                            record_bytes("t", make_row(2, 2)) + marker_bytes(Wal::Marker::kStatementEnds, 5);
  WalReplayStats stats;
  // Both rows have created_by 5 and so bear the number of both statements. The second begin marker
  // discards what the first had gathered: row 1 counts as dropped, and the end marker completes
  // row 2 alone.
  EXPECT_EQ(replay_bytes(bytes, &stats), (std::vector<WalRecord>{{"t", make_row(2, 2)}}));
  EXPECT_EQ(stats.dropped, 1u);

  // A replay closes the statements it found cut short, so that no later record completes them.
  std::filesystem::create_directories(folder());
  test::write_file(log_path(),
                   marker_bytes(Wal::Marker::kStatementBegins, 5) + record_bytes("t", make_row(1, 1)));
  {
    Wal wal(folder());
    EXPECT_TRUE(replay_all(wal).empty());
    ASSERT_TRUE(wal.append("t", make_row(3, 3)));  // of no statement, with the number 5
    // Row 3 also has created_by 5. Were the old statement still open in the file, a replay would
    // hold row 3 back as part of it, and the next begin marker for 5 would drop it together with
    // row 1.
    EXPECT_EQ(replay_bytes(crash_image(wal)), (std::vector<WalRecord>{{"t", make_row(3, 3)}}));
    Wal::Statement again(wal, 5);
    ASSERT_TRUE(again.lock().append("t", make_row(2, 2)));
    ASSERT_TRUE(again.end());
    EXPECT_EQ(replay_bytes(crash_image(wal)),
              (std::vector<WalRecord>{{"t", make_row(3, 3)}, {"t", make_row(2, 2)}}));
  }
}

TEST_F(WalStatementTest, RunningStatementStaysOpenAcrossARewriteAndAnEmptying) {
  Wal wal(folder());
  Wal::Statement running(wal, 9);
  ASSERT_TRUE(running.lock().append("t", Row{kFirstPendingId + 1, 9, 0, {}}));
  {
    Wal::Statement ended(wal, 4);
    // This row's created_by is 5, so nothing ties it to the running statement 9 and the rewrite
    // can store it as a finished record.
    ASSERT_TRUE(ended.lock().append("t", make_row(kFirstPendingId, 4)));
  }
  const std::vector<WalRecord> pending = {{"t", make_row(kFirstPendingId, 4)},
                                          {"t", Row{kFirstPendingId + 1, 9, 0, {}}}};
  // The rewrite gets both records but must keep the second one marked as part of an open
  // statement. Without a begin marker for 9 in the new file, a crash at this point would make half
  // a statement replay as if it were complete.
  ASSERT_TRUE(wal.rewrite(pending));
  EXPECT_EQ(replay_bytes(crash_image(wal)), std::vector<WalRecord>{pending[0]})
      << "the ended statement's record is kept, the running one's waits for its end";
  ASSERT_TRUE(running.lock().append("t", Row{kFirstPendingId + 2, 9, 0, {}}));
  // One end marker completes both the record carried over by the rewrite and the one appended
  // after it.
  ASSERT_TRUE(running.end());
  std::vector<WalRecord> all = pending;
  all.push_back({"t", Row{kFirstPendingId + 2, 9, 0, {}}});
  EXPECT_EQ(replay_bytes(crash_image(wal)), all);

  Wal::Statement next(wal, 10);
  ASSERT_TRUE(next.lock().append("t", Row{kFirstPendingId + 3, 10, 0, {}}));
  // Emptying the log removes the begin marker of 10 along with its first row. Without a new
  // marker, the row appended next would replay at once, before its statement has ended. After the
  // end that row is delivered and the first one stays gone.
  ASSERT_TRUE(wal.truncate());
  ASSERT_TRUE(next.lock().append("t", Row{kFirstPendingId + 4, 10, 0, {}}));
  EXPECT_TRUE(replay_bytes(crash_image(wal)).empty()) << "a new begin marker follows the emptying";
  ASSERT_TRUE(next.end());
  EXPECT_EQ(replay_bytes(crash_image(wal)),
            (std::vector<WalRecord>{{"t", Row{kFirstPendingId + 4, 10, 0, {}}}}));
}

TEST_F(WalTest, LockedStepsKeepLogOrderIdOrderAndListOrderTheSame) {
  Wal wal(folder());
  MemoryStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // The lock is held while the id is drawn, the row logged and the version inserted. If it
        // were given up between these steps, another thread could draw a higher id and log it
        // first, and the three orders would differ.
        auto log = wal.lock();
        Row row = make_row(log.next_row_id(), i);
        // The append has to come before the move below, because a row that was moved from no
        // longer holds its values.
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
  // Log and list are compared position by position over 4 * 500 = 2000 entries. Strictly rising
  // ids also rule out duplicates.
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].row.id, list[i]->id);
    if (i > 0) {
      ASSERT_GT(records[i].row.id, records[i - 1].row.id);
    }
  }
}

}  // namespace
}  // namespace vorn
