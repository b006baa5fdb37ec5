// The write path under I/O faults and power cuts: a change is answered only once its log records are in
// the file, a full disk refuses changes instead of losing them, a failed log sync stops writes and flush
// passes on that database, the logs are synced while statements hold tables, and a failed folder sync
// after a table state's rename leaves a database that the next pass and the next start both handle.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <thread>

#include "catalog/system_catalog.hpp"
#include "sql/engine/engine.hpp"
#include "sql/parser/parser.hpp"
#include "support/fault_file_system.hpp"
#include "support/temp_dir.hpp"

namespace vorn::sql::faults {
namespace {

namespace fs = std::filesystem;
using test::FaultFileSystem;
using namespace std::chrono_literals;

class WritePathTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override { engine_.reset(); }

  void open(bool run_flusher = false) {
    engine_.reset();
    auto catalog = std::make_shared<GuardedCatalog>(SystemCatalog::open(dir_.path(), "admin").value());
    EngineOptions options;
    options.run_flusher = run_flusher;
    options.flush_pause = 200ms;
    options.stop_retry_pause = 0ms;
    engine_ = std::make_unique<Engine>(std::move(catalog), dir_.path(), std::move(options));
    for (const char* name : {"shop", "alpha", "beta"}) {
      if (fs::exists(dir_ / name)) {
        ASSERT_TRUE(engine_->load_database(name));
      }
    }
  }

  std::string sql(std::string_view text, std::string_view db = "shop") {
    Session session;
    session.user = "admin";
    if (!db.empty()) session.current_db = std::string(db);
    auto statement = Parser(text).parse_statement();
    if (!statement) return "Syntax Err: " + statement.error();
    QueryResult result = engine_->execute(std::move(statement).value(), session);
    if (result.is_message()) return result.text();
    std::string rows;
    for (const Row& row : result.as_table().rows) {
      for (const Value& value : row.values) rows += value.to_string() + " ";
      rows += ";";
    }
    return rows;
  }

  void create_shop() {
    ASSERT_EQ(sql("CREATE DATABASE shop", ""), "Query OK. Database 'shop' created.");
    ASSERT_EQ(sql("CREATE TABLE t (k INT PRIMARY KEY, v INT)"), "Query OK. Table 't' created.");
  }

  std::shared_ptr<LoadedDatabase> db(std::string_view name) {
    const auto lock = engine_->lock_map_shared();
    return engine_->find_database(lock, name);
  }

  test::TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(WritePathTest, AnAnsweredInsertIsInTheLogFileBeforeAnySyncOrFlush) {
  create_shop();
  ASSERT_EQ(sql("INSERT INTO t VALUES (1, 1)"), "Inserted 1 rows");
  // A crash of the process now keeps what the file holds; the buffer would be gone.
  EXPECT_GT(fs::file_size(dir_ / "shop" / "wal.log"), 0u);
}

TEST_F(WritePathTest, AFullDiskRefusesChangesWithTheErrorAndLosesNothingAnswered) {
  create_shop();
  ASSERT_EQ(sql("INSERT INTO t VALUES (1, 1)"), "Inserted 1 rows");
  {
    FaultFileSystem files(dir_.path());
    files.plan({.at = 1, .error = ENOSPC, .sticky = true});
    const std::string refused = sql("INSERT INTO t VALUES (2, 2)");
    EXPECT_NE(refused.find(std::strerror(ENOSPC)), std::string::npos) << refused;
    const std::string next = sql("UPDATE t SET v = 10 WHERE k = 1");
    EXPECT_NE(next.find(std::strerror(ENOSPC)), std::string::npos) << "writes stay stopped: " << next;
    Status stopped = engine_->stop();
    EXPECT_FALSE(stopped);
    EXPECT_NE(stopped.message().find("database 'shop'"), std::string::npos) << stopped.message();
    files.plan({});  // space again: the kept records are written
    ASSERT_TRUE(engine_->sync_wal(*db("shop")));
    EXPECT_EQ(sql("INSERT INTO t VALUES (3, 3)"), "Inserted 1 rows");
    EXPECT_EQ(sql("SELECT k, v FROM t"), "1 1 ;2 2 ;3 3 ;");
  }
  open();
  EXPECT_EQ(sql("SELECT k, v FROM t"), "1 1 ;2 2 ;3 3 ;") << "the refused INSERT's kept record was written";
}

TEST_F(WritePathTest, AFailedLogSyncStopsFlushPassesAndTheLogResetUntilASyncSucceeds) {
  create_shop();
  ASSERT_EQ(sql("INSERT INTO t VALUES (1, 1), (2, 2)"), "Inserted 2 rows");
  ASSERT_TRUE(engine_->sync_wal(*db("shop")));  // the new log's folder too
  {
    FaultFileSystem files(dir_.path());
    files.plan({.at = 1, .error = EIO});  // the pass's log sync, once
    engine_->for_test_flush_pass();
    EXPECT_EQ(files.operation_name(1), "sync " + (dir_ / "shop" / "wal.log").string());
    const std::string shop = (dir_ / "shop").string();
    for (std::uint64_t n = 2; n <= files.operations(); ++n) {
      EXPECT_EQ(files.operation_name(n).find(shop), std::string::npos)
          << "nothing else runs on the database: " << files.operation_name(n);
    }
    EXPECT_NE(sql("INSERT INTO t VALUES (3, 3)").find(std::strerror(EIO)), std::string::npos);
    // A power cut now keeps the rows: the log was neither emptied nor trusted.
    files.plan({});
    engine_->for_test_flush_pass();  // syncs (writes resume), then flushes
    EXPECT_EQ(sql("INSERT INTO t VALUES (3, 3)"), "Inserted 1 rows");
    ASSERT_TRUE(engine_->sync_wal(*db("shop")));
    files.cut_power(false);
    engine_.reset();
    files.restore_power();
  }
  open();
  EXPECT_EQ(sql("SELECT k, v FROM t"), "1 1 ;2 2 ;3 3 ;");
}

// After a failed log sync the file is not trusted: the kernel may have dropped what that sync covered and
// reports it only once, so a later sync that succeeds proves nothing. Writes resume only once the pass has
// rewritten the log from what memory holds and synced it; rows answered before the failure survive a power
// cut. A running transaction keeps them pending, so only the log holds them.
TEST_F(WritePathTest, AFailedLogSyncIsMendedByARewriteFromMemoryBeforeWritesResume) {
  create_shop();
  ASSERT_TRUE(engine_->sync_wal(*db("shop")));  // the new log's folder too
  {
    FaultFileSystem files(dir_.path());
    const std::uint64_t reader = engine_->txn().begin();
    ASSERT_EQ(sql("INSERT INTO t VALUES (1, 1), (2, 2)"), "Inserted 2 rows");  // in the file, not synced
    files.plan({.at = 1, .error = EIO});                                       // the log's sync, once
    ASSERT_FALSE(engine_->sync_wal(*db("shop")));
    ASSERT_EQ(files.operation_name(1), "sync " + (dir_ / "shop" / "wal.log").string());
    files.plan({});
    EXPECT_FALSE(engine_->sync_wal(*db("shop"))) << "a sync alone does not make the log whole again";
    EXPECT_NE(sql("INSERT INTO t VALUES (3, 3)").find(std::strerror(EIO)), std::string::npos);
    engine_->for_test_flush_pass();  // rewrites the log, then flushes nothing (the rows are not settled)
    EXPECT_EQ(sql("INSERT INTO t VALUES (3, 3)"), "Inserted 1 rows");
    ASSERT_TRUE(engine_->sync_wal(*db("shop")));
    engine_->txn().end_txn(reader);
    files.cut_power(false);
    engine_.reset();
    files.restore_power();
  }
  open();
  EXPECT_EQ(sql("SELECT k, v FROM t"), "1 1 ;2 2 ;3 3 ;");
}

TEST_F(WritePathTest, LogsAreSyncedWhileAStatementHoldsAnotherDatabasesTable) {
  ASSERT_EQ(sql("CREATE DATABASE alpha", ""), "Query OK. Database 'alpha' created.");
  ASSERT_EQ(sql("CREATE TABLE a (k INT, v INT)", "alpha"), "Query OK. Table 'a' created.");
  ASSERT_EQ(sql("CREATE DATABASE beta", ""), "Query OK. Database 'beta' created.");
  ASSERT_EQ(sql("CREATE TABLE b (k INT, v INT)", "beta"), "Query OK. Table 'b' created.");
  open(/*run_flusher=*/true);
  std::this_thread::sleep_for(300ms);  // the first passes have synced the new logs' folders
  {
    FaultFileSystem files(dir_.path());
    ASSERT_EQ(sql("INSERT INTO a VALUES (1, 1)", "alpha"), "Inserted 1 rows");
    // As a long UPDATE does: alpha's marks are held, so its pending row cannot be stored meanwhile.
    std::shared_lock marking(db("alpha")->mark_lock());
    ASSERT_EQ(sql("INSERT INTO b VALUES (2, 2)", "beta"), "Inserted 1 rows");
    std::this_thread::sleep_for(600ms);
    files.cut_power(false);
    marking.unlock();
    engine_.reset();
    files.restore_power();
  }
  open();
  EXPECT_EQ(sql("SELECT k, v FROM b", "beta"), "2 2 ;") << "beta's answered row was not synced in time";
  EXPECT_EQ(sql("SELECT k, v FROM a", "alpha"), "1 1 ;");
}

TEST_F(WritePathTest, AFailedFolderSyncAfterTheStateRenameLeavesALoadableDatabase) {
  create_shop();
  ASSERT_EQ(sql("INSERT INTO t VALUES (1, 1), (2, 2)"), "Inserted 2 rows");
  const fs::path table_folder = dir_ / "shop" / "t";
  {
    FaultFileSystem files(dir_.path());
    files.plan_on("sync-folder " + table_folder.string(),
                  "rename " + (table_folder / "state.bin.tmp").string(), EIO);
    engine_->for_test_flush_pass();
    ASSERT_TRUE(files.fault_happened());
    ASSERT_EQ(sql("INSERT INTO t VALUES (3, 3)"), "Inserted 1 rows");
    // The next pass appends from where state.bin says the files end and fails before its own state: a
    // start must find the files as state.bin describes them.
    files.plan_on("write " + (table_folder / "state.bin.tmp").string(), "", EIO);
    engine_->for_test_flush_pass();
    ASSERT_TRUE(files.fault_happened());
    EXPECT_EQ(sql("SELECT k, v FROM t"), "1 1 ;2 2 ;3 3 ;");
  }
  open();
  EXPECT_EQ(sql("SELECT k, v FROM t"), "1 1 ;2 2 ;3 3 ;");
  engine_->for_test_flush_pass();
  open();
  EXPECT_EQ(sql("SELECT k, v FROM t"), "1 1 ;2 2 ;3 3 ;");
}

}  // namespace
}  // namespace vorn::sql::faults
