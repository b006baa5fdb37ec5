// The storage-safety invariants of the engine, with the flusher run by hand: exactly once, kept after a
// stop, never twice, deletes hold, keys hold, columns stay aligned, and a failed write keeps rows pending.
#include "sql/engine/flusher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "sql/engine/engine_harness.hpp"
#include "storage/file_io.hpp"
#include "storage/table_state.hpp"
#include "support/temp_dir.hpp"

namespace vorn::sql::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FlusherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.create_table(make_schema("t", {column("id", DataType::Int, true), column("name", DataType::Text),
                                     column("score", DataType::Double)}));
  }
  void TearDown() override { io::for_test_reset_faults(); }

  void insert(int id, const std::string& name) {
    h.insert("t", {Value::make_int(id), Value::make_text(name), Value::make_double(id * 1.5)});
  }
  std::vector<std::string> all() { return h.sorted_rows("SELECT id, name FROM t"); }
  storage::TableState state() { return storage::load_table_state(h.data_dir() / "system" / "t").state; }

  EngineHarness h;
};

TEST_F(FlusherTest, EveryRowIsSeenOncePendingStoredAndAfterRestart) {
  insert(1, "a");
  insert(2, "b");
  EXPECT_THAT(all(), ElementsAre("1|a", "2|b"));
  h.flush();
  EXPECT_EQ(state().stored_rows, 2u);
  EXPECT_EQ(h.db()->memtable().pending_count("t"), 0u);
  insert(3, "c");
  EXPECT_THAT(all(), ElementsAre("1|a", "2|b", "3|c"));
  h.restart();
  EXPECT_THAT(all(), ElementsAre("1|a", "2|b", "3|c"));
  h.flush();
  h.restart();
  EXPECT_THAT(all(), ElementsAre("1|a", "2|b", "3|c"));
  EXPECT_EQ(state().stored_rows, 3u);
}

TEST_F(FlusherTest, LogIsEmptiedOnlyWhenNothingIsPending) {
  insert(1, "a");
  h.flush();
  EXPECT_EQ(std::filesystem::file_size(h.data_dir() / "system" / "wal.log"), 0u);
  // A row of a running transaction is not settled: it stays pending and keeps the log.
  std::uint64_t txid = h.engine().txn().begin();
  h.insert_in(txid, "t", {Value::make_int(2), Value::make_text("b"), Value::make_double(0)});
  h.flush();
  EXPECT_EQ(h.db()->memtable().pending_count("t"), 1u);
  EXPECT_EQ(state().stored_rows, 1u);
  h.engine().txn().end_txn(txid);
  h.flush();
  EXPECT_EQ(state().stored_rows, 2u);
  EXPECT_EQ(std::filesystem::file_size(h.data_dir() / "system" / "wal.log"), 0u);
}

TEST_F(FlusherTest, StoredRowsAreNotStoredAgainWhenTheLogOutlivesTheFlush) {
  insert(1, "a");
  std::uint64_t txid = h.engine().txn().begin();  // keeps the log from being emptied
  h.insert_in(txid, "t", {Value::make_int(2), Value::make_text("b"), Value::make_double(0)});
  h.flush();
  h.engine().txn().end_txn(txid);
  ASSERT_GT(std::filesystem::file_size(h.data_dir() / "system" / "wal.log"), 0u);
  h.restart();  // replays both records; the first is at or below flushed_through
  EXPECT_THAT(all(), ElementsAre("1|a", "2|b"));
  h.flush();
  h.restart();
  EXPECT_THAT(all(), ElementsAre("1|a", "2|b"));
  EXPECT_EQ(state().stored_rows, 2u);
}

TEST_F(FlusherTest, DeletedRowsStayGoneThroughFlushAndRestart) {
  insert(1, "stored-then-deleted");
  insert(2, "stored-kept");
  h.flush();
  insert(3, "pending-then-deleted");
  insert(4, "pending-kept");
  ASSERT_TRUE(h.remove("t", 0, "1"));
  ASSERT_TRUE(h.remove("t", 0, "3"));
  EXPECT_THAT(all(), ElementsAre("2|stored-kept", "4|pending-kept"));
  h.restart();  // tombstones replayed: one deletes a stored position, one drops a pending version
  EXPECT_THAT(all(), ElementsAre("2|stored-kept", "4|pending-kept"));
  h.flush();
  EXPECT_THAT(all(), ElementsAre("2|stored-kept", "4|pending-kept"));
  EXPECT_THAT(state().deleted_positions.to_vector(), ElementsAre(0u));
  h.restart();
  EXPECT_THAT(all(), ElementsAre("2|stored-kept", "4|pending-kept"));
  // The freed key can be used again.
  insert(1, "again");
  h.flush();
  h.restart();
  EXPECT_THAT(all(), ElementsAre("1|again", "2|stored-kept", "4|pending-kept"));
}

TEST_F(FlusherTest, ReplayedDeletionOfAStoredRowSurvivesTheLogReset) {
  insert(1, "a");
  insert(2, "b");
  h.flush();
  ASSERT_TRUE(h.remove("t", 0, "2"));
  h.restart();  // the deletion lives only in the log and in memory now
  h.flush();    // nothing is pending: the state is saved before the log is emptied
  EXPECT_EQ(std::filesystem::file_size(h.data_dir() / "system" / "wal.log"), 0u);
  h.restart();
  EXPECT_THAT(all(), ElementsAre("1|a"));
}

TEST_F(FlusherTest, MarkedCopiesAreNeverReturnedOrCounted) {
  insert(1, "a");
  insert(2, "b");
  h.flush();
  std::uint64_t txid = h.engine().txn().begin();
  ASSERT_TRUE(h.remove_in(txid, "t", 0, "1"));
  // Another statement does not see the running deletion: the stored row is still there, exactly once.
  EXPECT_THAT(all(), ElementsAre("1|a", "2|b"));
  EXPECT_THAT(h.rows("SELECT COUNT(*) FROM t"), ElementsAre("2"));
  EXPECT_THAT(h.rows("SELECT name FROM t WHERE id = 1"), ElementsAre("a"));
  h.engine().txn().end_txn(txid);
  EXPECT_THAT(all(), ElementsAre("2|b"));
  EXPECT_THAT(h.rows("SELECT COUNT(*) FROM t"), ElementsAre("1"));
  EXPECT_THAT(h.rows("SELECT name FROM t WHERE id = 1"), IsEmpty());
}

// Deletions spread over three blocks of 65,536 positions, one block dense enough to be written as a bitmap,
// stay gone after the flush and a restart, and a deleted key can be inserted again.
TEST_F(FlusherTest, DeletionsAcrossManyPositionBlocksHoldThroughRestart) {
  constexpr int kRows = 140000;  // positions 0 .. 139,999 once flushed
  for (int id = 1; id <= kRows; ++id) insert(id, id > 70000 && id <= 75000 ? "dense" : "n");
  h.flush();
  auto run = [&](const std::string& text) { return h.sql(text).text(); };
  auto name_of = [&](int id) { return h.rows("SELECT name FROM t WHERE id = " + std::to_string(id)); };
  EXPECT_EQ(run("DELETE FROM t WHERE name = 'dense'"), "Query OK. 5000 rows deleted.");
  for (int id : {1, 65536, 65537, 131072, 140000}) {
    EXPECT_EQ(run("DELETE FROM t WHERE id = " + std::to_string(id)), "Query OK. 1 rows deleted.");
  }
  const std::string left = std::to_string(kRows - 5005);
  EXPECT_THAT(h.rows("SELECT COUNT(*) FROM t"), ElementsAre(left));
  h.flush();
  EXPECT_EQ(state().deleted_positions.size(), 5005u);
  EXPECT_TRUE(state().is_deleted(131071));
  h.restart();
  EXPECT_THAT(h.rows("SELECT COUNT(*) FROM t"), ElementsAre(left));
  for (int id : {1, 65536, 65537, 70001, 72500, 75000, 131072, 140000})
    EXPECT_THAT(name_of(id), IsEmpty()) << id;
  for (int id : {2, 65535, 65538, 70000, 75001, 131071, 139999})
    EXPECT_THAT(name_of(id), ElementsAre("n")) << id;
  insert(72500, "again");
  h.flush();
  h.restart();
  EXPECT_THAT(name_of(72500), ElementsAre("again"));
  EXPECT_THAT(h.rows("SELECT COUNT(*) FROM t WHERE name = 'dense'"), ElementsAre("0"));
  EXPECT_THAT(h.rows("SELECT COUNT(*) FROM t"), ElementsAre(std::to_string(kRows - 5004)));
}

// A pass used to stop at the first version whose deletion was not settled, so under a steady load of UPDATEs
// (each one marking some older pending version) the pending list and the log grew without end.
TEST_F(FlusherTest, ARunningDeletionDoesNotHoldBackTheRowsAfterIt) {
  insert(1, "a");
  insert(2, "b");
  insert(3, "c");
  std::uint64_t txid = h.engine().txn().begin();
  ASSERT_TRUE(h.remove_in(txid, "t", 0, "1"));
  h.flush();
  EXPECT_EQ(state().stored_rows, 3u);
  EXPECT_THAT(state().deleted_positions.to_vector(), ElementsAre(0u));
  EXPECT_EQ(h.db()->memtable().pending_count("t"), 1u);  // row 1's mark, carried over to its position
  // Until the deletion's transaction ends, other statements still see the row, exactly once.
  EXPECT_THAT(all(), ElementsAre("1|a", "2|b", "3|c"));
  EXPECT_THAT(h.rows("SELECT COUNT(*) FROM t"), ElementsAre("3"));
  EXPECT_THAT(h.rows("SELECT name FROM t WHERE id = 1"), ElementsAre("a"));
  h.engine().txn().end_txn(txid);
  EXPECT_THAT(all(), ElementsAre("2|b", "3|c"));
  EXPECT_THAT(h.rows("SELECT name FROM t WHERE id = 1"), IsEmpty());
  h.flush();
  EXPECT_EQ(h.db()->memtable().pending_count("t"), 0u);
  h.restart();
  EXPECT_THAT(all(), ElementsAre("2|b", "3|c"));
  EXPECT_THAT(h.rows("SELECT COUNT(*) FROM t"), ElementsAre("2"));
}

TEST_F(FlusherTest, IndexIsCompleteAfterRestart) {
  insert(1, "stored");
  insert(2, "stored-deleted");
  h.flush();
  ASSERT_TRUE(h.remove("t", 0, "2"));
  h.flush();
  insert(3, "pending");
  h.restart();
  auto index = h.index("t");
  const LockedIndex::Shared held = index->read();
  EXPECT_EQ(held->map.size(), 2u);
  EXPECT_EQ(held->map.at("1"), 0u);
  EXPECT_FALSE(is_stored_position(held->map.at("3")));
  EXPECT_EQ(held->map.count("2"), 0u);
}

TEST(FlusherSerial, CounterSurvivesLogResetAndReplayRaisesIt) {
  EngineHarness h;
  h.create_table(make_schema("s", {column("id", DataType::Serial, true), column("v", DataType::Text)}));
  auto next = [&] {
    auto index = h.index("s");
    return index->write()->next_row_id++;
  };
  auto insert_serial = [&](const std::string& v) {
    h.insert("s", {Value::make_int(static_cast<std::int32_t>(next())), Value::make_text(v)});
  };
  insert_serial("a");  // 1
  insert_serial("b");  // 2
  ASSERT_TRUE(h.remove("s", 0, "2"));
  h.flush();  // 1 stored, 2 dropped; the counter (3) goes into the state
  h.restart();
  EXPECT_EQ(next(), 3u);
  h.restart();
  // A replayed key at or above the counter raises it.
  h.insert("s", {Value::make_int(40), Value::make_text("x")});
  h.restart();
  EXPECT_EQ(next(), 41u);
}

TEST_F(FlusherTest, ColumnsStayAlignedWithNulls) {
  h.insert("t", {Value::make_int(1), Value(), Value::make_double(2.5)});
  h.insert("t", {Value::make_int(2), Value::make_text("x"), Value()});
  h.flush();
  h.insert("t", {Value::make_int(3), Value(), Value()});
  h.flush();
  h.restart();
  EXPECT_THAT(h.sorted_rows("SELECT * FROM t"), ElementsAre("1|NULL|2.5", "2|x|NULL", "3|NULL|NULL"));
}

TEST_F(FlusherTest, FailedWritesKeepRowsPendingAndLoseNothing) {
  insert(1, "a");
  h.flush();
  insert(2, "b");
  insert(3, "c");
  // Fail the Nth file operation of the pass, for every N until a pass gets through.
  for (std::uint64_t n = 1; n < 200; ++n) {
    io::for_test_fail_from(n, /*sticky=*/true);
    h.flush();
    io::for_test_reset_faults();
    EXPECT_THAT(all(), ElementsAre("1|a", "2|b", "3|c")) << "failing operation " << n;
    if (h.db()->memtable().pending_count("t") == 0) break;
  }
  EXPECT_EQ(h.db()->memtable().pending_count("t"), 0u);
  h.restart();
  EXPECT_THAT(all(), ElementsAre("1|a", "2|b", "3|c"));
  h.flush();
  h.restart();
  EXPECT_THAT(all(), ElementsAre("1|a", "2|b", "3|c"));
}

TEST_F(FlusherTest, CachedColumnsAreExtendedNotReread) {
  insert(1, "a");
  h.flush();
  EXPECT_THAT(all(), ElementsAre("1|a"));  // fills the cache
  insert(2, "b");
  h.flush();
  auto data = h.db()->find_table_data("t");
  ASSERT_NE(data->cached_column("name"), nullptr);
  EXPECT_EQ(data->cached_column("name")->size(), 2u);
  // No file is touched by a SELECT of the unchanged table.
  io::for_test_reset_faults();
  std::uint64_t before = io::for_test_operation_count();
  EXPECT_THAT(all(), ElementsAre("1|a", "2|b"));
  EXPECT_EQ(io::for_test_operation_count(), before);
}

TEST_F(FlusherTest, StatementsStartingOnAColdColumnReadItsFileOnce) {
  for (int id = 1; id <= 2000; ++id) insert(id, "name " + std::to_string(id));
  h.flush();
  auto data = h.db()->find_table_data("t");
  auto count_reads = [&](int statements) {
    data->clear_cached_columns();
    io::for_test_reset_faults();
    const std::uint64_t before = io::for_test_operation_count();
    std::vector<std::thread> threads;
    for (int i = 0; i < statements; ++i) {
      threads.emplace_back([&] { EXPECT_TRUE(h.sql("SELECT SUM(score) FROM t").is_table()); });
    }
    for (std::thread& thread : threads) thread.join();
    return io::for_test_operation_count() - before;
  };
  const std::uint64_t one = count_reads(1);
  EXPECT_GT(one, 0u);
  EXPECT_EQ(count_reads(8), one);
}

TEST_F(FlusherTest, AnUnreadableColumnFailsTheStatementInsteadOfReadingNulls) {
  insert(1, "a");
  h.flush();
  h.restart();
  h.db()->find_table_data("t")->clear_cached_columns();
  io::for_test_fail_from(1, /*sticky=*/true);
  QueryResult failed = h.sql("SELECT name FROM t");
  io::for_test_reset_faults();
  ASSERT_TRUE(failed.is_message());
  EXPECT_THAT(failed.text(), ::testing::StartsWith("Error: Internal error: IO Error "));
  EXPECT_THAT(failed.text(), ::testing::HasSubstr("injected fault"));
  EXPECT_THAT(all(), ElementsAre("1|a"));  // nothing wrong was cached
}

// A damaged state keeps its database unloaded until a person sets the file aside; the state is then
// rebuilt from the column files.
TEST_F(FlusherTest, DamagedStateIsRebuiltFromTheColumnFilesOnceSetAside) {
  insert(1, "a");
  insert(2, "b");
  h.flush();
  h.restart();
  const std::filesystem::path state = h.data_dir() / "system" / "t" / "state.bin";
  vorn::test::write_file(state, "garbage");
  h.restart();
  EXPECT_EQ(h.db(), nullptr);
  EXPECT_EQ(vorn::test::read_file(state), "garbage");
  std::filesystem::rename(state, h.data_dir() / "system" / "t" / "state.bin.corrupt-by-hand");
  h.restart();
  EXPECT_THAT(all(), ElementsAre("1|a", "2|b"));
}

TEST(FlusherLogRewrite, ALogThatKeepsPendingRecordsShrinksToThem) {
  EngineOptions options = EngineHarness::no_flusher();
  options.log_rewrite_bytes = 1;
  EngineHarness h(options);
  h.create_table(make_schema("t", {column("id", DataType::Int, true), column("v", DataType::Text)}));
  for (int id = 1; id <= 50; ++id)
    h.insert("t", {Value::make_int(id), Value::make_text(std::string(100, 'x'))});
  std::uint64_t txid = h.engine().txn().begin();  // keeps its row (and so the log) pending
  h.insert_in(txid, "t", {Value::make_int(51), Value::make_text("late")});
  h.flush();
  const auto log = h.data_dir() / "system" / "wal.log";
  const auto size = std::filesystem::file_size(log);
  EXPECT_GT(size, 0u);
  EXPECT_LT(size, 200u);  // just the one pending record
  h.engine().txn().end_txn(txid);
  h.restart();
  EXPECT_EQ(h.rows("SELECT COUNT(*) FROM t"), std::vector<std::string>{"51"});
  EXPECT_THAT(h.rows("SELECT v FROM t WHERE id = 51"), ElementsAre("late"));
}

TEST(FlusherDropTable, DroppedRowsNeverComeBackAndOtherTablesKeepTheirs) {
  EngineHarness h;
  h.create_table(make_schema("gone", {column("id", DataType::Int, true)}));
  h.create_table(make_schema("kept", {column("id", DataType::Int, true)}));
  h.insert("gone", {Value::make_int(1)});
  h.insert("kept", {Value::make_int(1)});
  h.insert("kept", {Value::make_int(2)});
  h.flush();
  ASSERT_TRUE(h.remove("kept", 0, "2"));
  h.insert("gone", {Value::make_int(2)});
  h.restart();  // the deletion in "kept" is now only in memory and in the log
  {
    const auto lock = h.engine().lock_map_exclusive();
    auto db = h.engine().find_database(lock, "system");
    ASSERT_TRUE(h.engine().drop_table_data(lock, *db, "gone"));
    db->tables(lock).remove_table("gone");
    std::filesystem::remove_all(h.data_dir() / "system" / "gone");
  }
  h.create_table(make_schema("gone", {column("id", DataType::Int, true)}));
  h.restart();
  EXPECT_THAT(h.rows("SELECT id FROM gone"), ElementsAre());
  EXPECT_THAT(h.rows("SELECT id FROM kept"), ElementsAre("1"));
}

}  // namespace
}  // namespace vorn::sql::test
