#include "sql/commands/backup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "sql/commands/ddl_harness.hpp"
#include "sql/engine/db_info.hpp"
#include "storage/file_io.hpp"
#include "support/fault_file_system.hpp"

namespace vorn::sql::test {
namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

void write_info(const fs::path& folder, const std::string& db_type, const std::string& created_at) {
  fs::create_directories(folder);
  DBMetaData meta{"sales", created_at, db_type, "VornDB v12.0", "Snapshot of sales"};
  vorn::test::write_file(folder / "db_info.json", encode_db_info(meta).value());
}

Lines names_in(const fs::path& folder) {
  Lines names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BackupNames, PlainFolderNamesOnly) {
  for (const char* name : {"nightly", "a.b", "sales_backup_20261214_160509", "ä", "-x", ".hidden"}) {
    EXPECT_TRUE(is_plain_folder_name(name)) << name;
  }
  const std::string refused[] = {"",           "a/b",
                                 "a\\b",       "c:",
                                 "..",         ".",
                                 "x.",         "x ",
                                 "../x",       "/x",
                                 "x/",         ".tmp-new-sales",
                                 ".tmp-old-x", std::string("a\0b", 3)};
  for (const std::string& name : refused) EXPECT_FALSE(is_plain_folder_name(name)) << name;
}

TEST(BackupNames, DefaultNameCarriesTheLocalTime) {
  EXPECT_TRUE(has_shape(default_backup_name("sales"), "sales_backup_########_######"))
      << default_backup_name("sales");
}

TEST(BackupSize, CountsFilesAndFoldersButNotWhatLinksPointTo) {
  vorn::test::TempDir dir;
  fs::create_directories(dir / "b" / "sub");
  vorn::test::write_file(dir / "b" / "one", std::string(1000, 'x'));
  vorn::test::write_file(dir / "b" / "sub" / "two", std::string(536, 'y'));
  EXPECT_EQ(dir_size(dir / "b").value(), 1536u);

  vorn::test::write_file(dir / "big", std::string(100000, 'z'));
  fs::create_symlink(dir / "big", dir / "b" / "file_link");
  fs::create_directory_symlink(dir / "b" / "sub", dir / "b" / "folder_link");
  const std::uint64_t links = (dir / "big").string().size() + (dir / "b" / "sub").string().size();
  EXPECT_EQ(dir_size(dir / "b").value(), 1536u + links);
  EXPECT_EQ(dir_size(dir / "b" / "folder_link").value(), 536u);  // the given path's link is followed
  EXPECT_EQ(dir_size(dir / "missing").value(), 0u);
  EXPECT_EQ(dir_size(dir / "big").value(), 0u);
}

TEST(BackupListing, ListsOnlyReadableBackupsNewestFirst) {
  vorn::test::TempDir dir;
  write_info(dir / "older", "Backup", "2026-01-02 10:00:00");
  write_info(dir / "newer", "Backup", "2026-03-01 09:00:00");
  write_info(dir / "database", "Standard", "2026-05-01 09:00:00");
  write_info(dir / "lower", "backup", "2026-05-01 09:00:00");
  write_info(dir / ".tmp-new-copy", "Backup", "2026-05-01 09:00:00");
  fs::create_directories(dir / "no_key");
  vorn::test::write_file(
      dir / "no_key" / "db_info.json",
      R"({"name":"s","created_at":"2026-05-01 09:00:00","db_type":"Backup","engine_version":"v"})");
  fs::create_directories(dir / "no_file");
  vorn::test::write_file(dir / "db_info.json", "{}");
  write_info(dir / "target", "Backup", "2026-02-01 00:00:00");
  fs::create_directory_symlink(dir / "target", dir / "linked");

  std::vector<BackupInfo> backups = list_backups(dir.path());
  Lines names;
  for (const BackupInfo& backup : backups) names.push_back(backup.filename);
  // "linked" and "target" have the same time and keep the listing's order.
  Lines ties;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name == "linked" || name == "target") ties.push_back(name);
  }
  EXPECT_EQ(names, (Lines{"newer", ties[0], ties[1], "older"}));
  EXPECT_EQ(backups[0].database, "sales");
  EXPECT_EQ(backups[0].description, "Snapshot of sales");
  EXPECT_TRUE(list_backups(dir / "missing").empty());
}

TEST(BackupListing, SizeIsShownInKilobytesWithTwoDecimals) {
  EngineHarness h;
  write_info(h.data_dir() / "snap", "Backup", "2026-01-02 10:00:00");
  const std::uint64_t info = fs::file_size(h.data_dir() / "snap" / "db_info.json");
  vorn::test::write_file(h.data_dir() / "snap" / "pad", std::string(1536 - info, 'p'));
  Session session = session_of("admin");
  EXPECT_EQ(lines_of(h, session, "SHOW BACKUPS"),
            (Lines{"Created At|Database|Filename|Size|Description",
                   "2026-01-02 10:00:00|sales|snap|1.50 KB|Snapshot of sales"}));
}

class BackupStatements : public ::testing::Test {
 protected:
  BackupStatements() {
    Session admin = session_of("admin");
    EXPECT_EQ(message_of(h, admin, "CREATE DATABASE shop"), "Query OK. Database 'shop' created.");
    EXPECT_EQ(say("CREATE TABLE t (id INT PRIMARY KEY, v TEXT)"), "Query OK. Table 't' created.");
  }
  std::string say(const std::string& text) { return message_of(h, session, text); }
  void insert(int id) {
    h.insert("t", {Value::make_int(id), Value::make_text("v" + std::to_string(id))}, "shop");
  }
  Lines rows() { return visible_rows(h, "shop", "t"); }

  EngineHarness h;
  Session session = session_of("admin", "shop");
};

TEST_F(BackupStatements, NeedACurrentDatabaseAndAPlainName) {
  Session nowhere = session_of("admin");
  for (const char* statement : {"BACKUP", "BACKUP 'b'", "RESTORE", "RESTORE 'b'"}) {
    EXPECT_EQ(message_of(h, nowhere, statement), "Error: No database selected.") << statement;
  }
  EXPECT_EQ(say("RESTORE"), "Error: Backup folder name required.");
  const Lines before = names_in(h.data_dir());
  for (const char* name : {"a/b", "..", "x.", "c:d", "back\\slash", ".tmp-new-shop"}) {
    const std::string refused = "Error: Invalid backup name '" + std::string(name) + "'.";
    EXPECT_EQ(say("BACKUP '" + std::string(name) + "'"), refused);
    EXPECT_EQ(say("RESTORE '" + std::string(name) + "'"), refused);
  }
  EXPECT_EQ(say("BACKUP 'shop'"), "Error: Backup name 'shop' is the folder of a database.");
  EXPECT_EQ(say("BACKUP 'system'"), "Error: Backup name 'system' is the folder of a database.");
  EXPECT_EQ(say("RESTORE 'shop'"), "Error: Cannot restore a database from its own folder.");
  EXPECT_EQ(say("RESTORE 'Shop'"), "Error: Backup 'Shop' not found.");
  EXPECT_EQ(names_in(h.data_dir()), before);
}

TEST_F(BackupStatements, BackupWithoutNameMakesAListedSnapshot) {
  const std::string answer = say("BACKUP");
  const std::string prefix = "Backup Successful.\nLocation: ";
  ASSERT_TRUE(has_shape(answer, prefix + "shop_backup_########_######")) << answer;
  const std::string name = answer.substr(prefix.size());
  Result<DBMetaData> meta = read_db_info(h.data_dir() / name);
  ASSERT_TRUE(meta.is_ok());
  EXPECT_EQ(meta->name, "shop");
  EXPECT_EQ(meta->db_type, "Backup");
  EXPECT_EQ(meta->description, "Snapshot of shop");
  EXPECT_TRUE(fs::exists(h.data_dir() / name / "catalog.bin"));

  Lines listed = lines_of(h, session, "SHOW BACKUPS");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[1].starts_with(meta->created_at + "|shop|" + name + "|")) << listed[1];
  EXPECT_TRUE(listed[1].ends_with(" KB|Snapshot of shop")) << listed[1];
}

TEST_F(BackupStatements, BackupOfTheSameNameReplacesTheWholeCopy) {
  ASSERT_EQ(say("BACKUP 'snap'"), "Backup Successful.\nLocation: snap");
  vorn::test::write_file(h.data_dir() / "snap" / "stray", "left from the first copy");
  ASSERT_EQ(say("BACKUP 'snap'"), "Backup Successful.\nLocation: snap");
  EXPECT_FALSE(fs::exists(h.data_dir() / "snap" / "stray"));
  EXPECT_EQ(names_in(h.data_dir() / "snap"), (Lines{"catalog.bin", "db_info.json", "t", "wal.log"}));
}

// Rows acknowledged before BACKUP are in the copy even while their log records still wait in the buffer;
// RESTORE puts back exactly the snapshot: rows, stored and pending, and deletions, also after a restart.
TEST_F(BackupStatements, RestoreRevertsToTheSnapshotAndKeepsItAcrossARestart) {
  insert(1);
  insert(2);
  insert(3);
  h.flush();
  ASSERT_TRUE(h.remove("t", 0, "2", "shop"));
  insert(4);  // pending, its record only in the log's buffer
  ASSERT_EQ(say("BACKUP 'snap'"), "Backup Successful.\nLocation: snap");
  insert(5);
  h.flush();
  ASSERT_TRUE(h.remove("t", 0, "1", "shop"));

  ASSERT_EQ(say("RESTORE 'snap'"), "Restore complete. Database 'shop' reverted to snapshot 'snap'.");
  const Lines snapshot{"1|v1", "3|v3", "4|v4"};
  EXPECT_EQ(rows(), snapshot);
  Result<DBMetaData> meta = read_db_info(h.data_dir() / "shop");
  EXPECT_EQ(meta->db_type, "Standard");
  EXPECT_EQ(meta->description, "Restored Database");
  Lines listed = lines_of(h, session, "SHOW BACKUPS");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[1].find("|snap|") != std::string::npos) << listed[1];

  h.flush();
  EXPECT_EQ(rows(), snapshot);
  h.restart();
  ASSERT_EQ(say("USE shop"), "Database changed to 'shop'.");
  EXPECT_EQ(rows(), snapshot);
  insert(6);  // keys of the snapshot stay taken, new ones can be added
  EXPECT_EQ(rows().size(), 4u);
}

TEST_F(BackupStatements, RestoreOfABackupWithoutTablesKeepsTheDefinitions) {
  Session admin = session_of("admin");
  ASSERT_EQ(message_of(h, admin, "CREATE DATABASE bare"), "Query OK. Database 'bare' created.");
  Session in_bare = session_of("admin", "bare");
  ASSERT_EQ(message_of(h, in_bare, "BACKUP 'bare_snap'"), "Backup Successful.\nLocation: bare_snap");
  ASSERT_FALSE(fs::exists(h.data_dir() / "bare_snap" / "catalog.bin"));
  ASSERT_EQ(message_of(h, in_bare, "CREATE TABLE k (a INT)"), "Query OK. Table 'k' created.");
  h.insert("k", {Value::make_int(1)}, "bare");

  ASSERT_EQ(message_of(h, in_bare, "RESTORE 'bare_snap'"),
            "Restore complete. Database 'bare' reverted to snapshot 'bare_snap'.");
  EXPECT_EQ(lines_of(h, in_bare, "SHOW TABLES"), (Lines{"Tables_in_bare", "k"}));
  EXPECT_EQ(visible_rows(h, "bare", "k"), (Lines{}));
  h.restart();
  ASSERT_EQ(message_of(h, in_bare, "USE bare"), "Database changed to 'bare'.");
  EXPECT_EQ(lines_of(h, in_bare, "SHOW TABLES"), (Lines{"Tables_in_bare", "k"}));
}

// A copy that cannot be made changes nothing: no backup folder, and a failed RESTORE keeps the database's
// files and rows.
TEST_F(BackupStatements, FailedCopiesChangeNothing) {
  insert(1);
  ASSERT_EQ(say("BACKUP 'snap'"), "Backup Successful.\nLocation: snap");
  ASSERT_EQ(::mkfifo((h.data_dir() / "snap" / "pipe").c_str(), 0600), 0);
  insert(2);
  EXPECT_TRUE(say("RESTORE 'snap'").starts_with("Restore failed: "));
  EXPECT_EQ(rows(), (Lines{"1|v1", "2|v2"}));
  EXPECT_EQ(read_db_info(h.data_dir() / "shop")->description, "User Database");

  ASSERT_EQ(::mkfifo((h.data_dir() / "shop" / "pipe").c_str(), 0600), 0);
  EXPECT_TRUE(say("BACKUP 'other'").starts_with("Backup Failed: "));
  EXPECT_FALSE(fs::exists(h.data_dir() / "other"));
  Session admin = session_of("admin");
  EXPECT_EQ(lines_of(h, admin, "SHOW BACKUPS").size(), 2u);  // only snap
}

// A BACKUP over an older one of the same name, failing each of its file operations in turn: the folder of
// that name stays listed as a backup, the old copy or the new one whole.
TEST_F(BackupStatements, BackupFailingAtEachFileOperationKeepsABackupListed) {
  insert(1);
  ASSERT_EQ(say("BACKUP 'snap'"), "Backup Successful.\nLocation: snap");
  insert(2);
  for (std::uint64_t fail_at = 1;; ++fail_at) {
    SCOPED_TRACE("file operation " + std::to_string(fail_at) + " failed");
    io::for_test_fail_from(fail_at, /*sticky=*/false);
    const std::string answer = say("BACKUP 'snap'");
    const bool met_fault = io::for_test_operation_count() >= fail_at;
    io::for_test_reset_faults();
    EXPECT_TRUE(answer == "Backup Successful.\nLocation: snap" || answer.starts_with("Backup Failed: "))
        << answer;
    Result<DBMetaData> meta = read_db_info(h.data_dir() / "snap");
    ASSERT_TRUE(meta.is_ok()) << answer;
    EXPECT_EQ(meta->db_type, "Backup") << answer;
    if (!met_fault) break;
  }
}

// A gate that one step of folder work ("backup", "drop" or "load", the engine's test hook) waits at once
// armed, so a test can run other statements while that work is under way.
class FolderWorkGate {
 public:
  explicit FolderWorkGate(std::string step, bool armed = true) : step_(std::move(step)), armed_(armed) {}
  EngineOptions options() {
    EngineOptions options = EngineHarness::no_flusher();
    options.for_test_folder_work = [this](std::string_view step) {
      if (step != step_ || !armed_.exchange(false)) return;
      reached_.set_value();
      opened_.wait();
    };
    return options;
  }
  void arm() { armed_ = true; }
  void wait_until_reached() { reached_.get_future().wait(); }
  void open() {
    std::call_once(opened_once_, [this] { open_.set_value(); });
  }

  // A statement in another session, answered within a generous bound (the answer must not wait for the
  // folder work). Without an answer by then the gate opens, so the statement and the test can end.
  std::string answer_soon(EngineHarness& h, Session session, const std::string& text) {
    auto answer = std::async(std::launch::async,
                             [&h, session, text]() mutable { return message_of(h, session, text); });
    if (answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return answer.get();
    open();
    return "no answer while the " + step_ + " was held";
  }

 private:
  const std::string step_;
  std::atomic<bool> armed_;
  std::promise<void> reached_;
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
  std::once_flag opened_once_;
};

// While BACKUP copies one database, the others are not held up, statements on the copied database itself
// go on, and flush passes skip it; the copy holds every row acknowledged before it began.
TEST(BackupConcurrency, CopyHoldsUpNeitherOtherDatabasesNorStatements) {
  FolderWorkGate gate("backup");
  EngineHarness h(gate.options());
  Session admin = session_of("admin", "shop");
  ASSERT_EQ(message_of(h, admin, "CREATE DATABASE shop"), "Query OK. Database 'shop' created.");
  ASSERT_EQ(message_of(h, admin, "CREATE DATABASE other"), "Query OK. Database 'other' created.");
  ASSERT_EQ(message_of(h, admin, "CREATE TABLE t (id INT PRIMARY KEY)"), "Query OK. Table 't' created.");
  ASSERT_EQ(message_of(h, admin, "INSERT INTO t VALUES (1)"), "Inserted 1 rows");
  Session in_other = session_of("admin", "other");
  ASSERT_EQ(message_of(h, in_other, "CREATE TABLE o (id INT PRIMARY KEY)"), "Query OK. Table 'o' created.");
  ASSERT_EQ(message_of(h, in_other, "INSERT INTO o VALUES (7)"), "Inserted 1 rows");

  auto backup = std::async(std::launch::async, [&] {
    Session in_shop = session_of("admin", "shop");
    return message_of(h, in_shop, "BACKUP 'snap'");
  });
  gate.wait_until_reached();
  EXPECT_EQ(gate.answer_soon(h, in_other, "SELECT id FROM o WHERE id = 7"), "table");
  EXPECT_EQ(gate.answer_soon(h, admin, "INSERT INTO t VALUES (2)"), "Inserted 1 rows");
  h.flush();  // passes over shop while the copy runs
  EXPECT_EQ(visible_rows(h, "other", "o"), (Lines{"7"}));
  gate.open();
  ASSERT_EQ(backup.get(), "Backup Successful.\nLocation: snap");
  ASSERT_EQ(message_of(h, admin, "RESTORE 'snap'"),
            "Restore complete. Database 'shop' reverted to snapshot 'snap'.");
  const Lines restored = visible_rows(h, "shop", "t");
  EXPECT_TRUE(restored == (Lines{"1"}) || restored == (Lines{"1", "2"})) << restored.size();
}

// CREATE DATABASE of the name a BACKUP is copying into waits for the copy and then takes the finished
// backup over; it never lists a folder that the copy then replaces with a backup.
TEST(BackupConcurrency, CreateDatabaseOfTheBackupsNameWaitsForTheCopy) {
  FolderWorkGate gate("backup");
  EngineHarness h(gate.options());
  Session admin = session_of("admin", "shop");
  ASSERT_EQ(message_of(h, admin, "CREATE DATABASE shop"), "Query OK. Database 'shop' created.");
  ASSERT_EQ(message_of(h, admin, "CREATE TABLE t (id INT PRIMARY KEY)"), "Query OK. Table 't' created.");
  auto backup = std::async(std::launch::async, [&] {
    Session in_shop = session_of("admin", "shop");
    return message_of(h, in_shop, "BACKUP 'copy'");
  });
  gate.wait_until_reached();
  auto create = std::async(std::launch::async, [&] {
    Session other = session_of("admin");
    return message_of(h, other, "CREATE DATABASE copy");
  });
  gate.open();
  ASSERT_EQ(backup.get(), "Backup Successful.\nLocation: copy");
  ASSERT_EQ(create.get(), "Query OK. Database 'copy' created.");
  EXPECT_EQ(read_db_info(h.data_dir() / "copy")->db_type, "Standard");
  EXPECT_EQ(lines_of(h, admin, "SHOW BACKUPS").size(), 1u);  // the headers only
  Session in_copy = session_of("admin", "copy");
  EXPECT_EQ(lines_of(h, in_copy, "SHOW TABLES"), (Lines{"Tables_in_copy", "t"}));
}

// DROP DATABASE removes the folder while other databases' statements run on.
TEST(DropConcurrency, FolderRemovalHoldsUpNoOtherDatabase) {
  FolderWorkGate gate("drop");
  EngineHarness h(gate.options());
  Session admin = session_of("admin", "other");
  ASSERT_EQ(message_of(h, admin, "CREATE DATABASE big"), "Query OK. Database 'big' created.");
  ASSERT_EQ(message_of(h, admin, "CREATE DATABASE other"), "Query OK. Database 'other' created.");
  ASSERT_EQ(message_of(h, admin, "CREATE TABLE o (id INT PRIMARY KEY)"), "Query OK. Table 'o' created.");
  ASSERT_EQ(message_of(h, admin, "INSERT INTO o VALUES (7)"), "Inserted 1 rows");
  auto drop = std::async(std::launch::async, [&] {
    Session s = session_of("admin");
    return message_of(h, s, "DROP DATABASE big");
  });
  gate.wait_until_reached();
  EXPECT_EQ(gate.answer_soon(h, admin, "SELECT id FROM o WHERE id = 7"), "table");
  EXPECT_EQ(gate.answer_soon(h, admin, "INSERT INTO o VALUES (8)"), "Inserted 1 rows");
  gate.open();
  EXPECT_EQ(drop.get(), "Query OK. Database 'big' dropped.");
  EXPECT_FALSE(fs::exists(h.data_dir() / "big"));
}

// A database that loads (its log replayed) holds up no statement on another database, not even a USE.
TEST(LoadConcurrency, ALoadHoldsUpNoOtherDatabase) {
  FolderWorkGate gate("load", /*armed=*/false);
  EngineHarness h(gate.options());
  Session admin = session_of("admin");
  ASSERT_EQ(message_of(h, admin, "CREATE DATABASE big"), "Query OK. Database 'big' created.");
  ASSERT_EQ(message_of(h, admin, "CREATE DATABASE other"), "Query OK. Database 'other' created.");
  ASSERT_EQ(message_of(h, admin, "USE other"), "Database changed to 'other'.");
  ASSERT_EQ(message_of(h, admin, "CREATE TABLE o (id INT PRIMARY KEY)"), "Query OK. Table 'o' created.");
  h.restart();  // only "system" is loaded again
  ASSERT_EQ(message_of(h, admin, "USE other"), "Database changed to 'other'.");
  gate.arm();
  auto use = std::async(std::launch::async, [&] {
    Session s = session_of("admin");
    return message_of(h, s, "USE big");
  });
  gate.wait_until_reached();
  EXPECT_EQ(gate.answer_soon(h, admin, "INSERT INTO o VALUES (8)"), "Inserted 1 rows");
  EXPECT_EQ(gate.answer_soon(h, admin, "SELECT id FROM o WHERE id = 8"), "table");
  EXPECT_EQ(gate.answer_soon(h, session_of("admin"), "USE other"), "Database changed to 'other'.");
  gate.open();
  EXPECT_EQ(use.get(), "Database changed to 'big'.");
}

// RESTORE of `backup` into the database of `in`, failing each of its file operations in turn: a failure
// answers "Restore failed", success is the whole snapshot, and the loaded database always matches its
// folder (what it held before, or the snapshot), so what a statement sees is what a restart finds. `redo`
// brings the database back to `before` after each trial that left the snapshot in place.
void restore_failing_at_each_operation(EngineHarness& h, Session& in, const std::string& backup,
                                       const std::function<Lines()>& state, const Lines& before,
                                       const Lines& snapshot, const std::function<void()>& redo) {
  const std::string db = *in.current_db;
  for (std::uint64_t fail_at = 1;; ++fail_at) {
    SCOPED_TRACE("file operation " + std::to_string(fail_at) + " failed");
    io::for_test_fail_from(fail_at, /*sticky=*/false);
    const std::string answer = message_of(h, in, "RESTORE '" + backup + "'");
    const bool met_fault = io::for_test_operation_count() >= fail_at;
    io::for_test_reset_faults();
    // A reload that failed leaves the database unloaded; the next USE loads it from the folder.
    ASSERT_EQ(message_of(h, in, "USE " + db), "Database changed to '" + db + "'.");
    const Lines now = state();
    if (answer.starts_with("Restore complete.")) {
      EXPECT_EQ(now, snapshot) << answer;
      EXPECT_EQ(read_db_info(h.data_dir() / db)->description, "Restored Database");
    } else {
      EXPECT_TRUE(met_fault) << answer;
      EXPECT_TRUE(answer.starts_with("Restore failed: ")) << answer;
      EXPECT_TRUE(now == before || now == snapshot) << answer;
    }
    h.restart();
    ASSERT_EQ(message_of(h, in, "USE " + db), "Database changed to '" + db + "'.");
    EXPECT_EQ(state(), now) << answer;
    if (!met_fault) break;
    if (now == snapshot) redo();
  }
}

TEST_F(BackupStatements, RestoreFailingAtEachFileOperationKeepsMemoryAndFolderAlike) {
  insert(1);
  ASSERT_EQ(say("BACKUP 'snap'"), "Backup Successful.\nLocation: snap");
  insert(2);
  restore_failing_at_each_operation(
      h, session, "snap", [&] { return rows(); }, Lines{"1|v1", "2|v2"}, Lines{"1|v1"}, [&] { insert(2); });
}

// The same for a backup taken before the first table, whose definitions RESTORE keeps: a failure to write
// them must not leave the database without its tables.
TEST_F(BackupStatements, RestoreWithoutCatalogFailingAtEachFileOperationKeepsTheDefinitions) {
  Session admin = session_of("admin");
  ASSERT_EQ(message_of(h, admin, "CREATE DATABASE bare"), "Query OK. Database 'bare' created.");
  Session in_bare = session_of("admin", "bare");
  ASSERT_EQ(message_of(h, in_bare, "BACKUP 'bare_snap'"), "Backup Successful.\nLocation: bare_snap");
  ASSERT_EQ(message_of(h, in_bare, "CREATE TABLE k (a INT)"), "Query OK. Table 'k' created.");
  h.insert("k", {Value::make_int(1)}, "bare");
  auto state = [&] {
    Lines lines = lines_of(h, in_bare, "SHOW TABLES");
    for (std::string& row : visible_rows(h, "bare", "k")) lines.push_back(std::move(row));
    return lines;
  };
  restore_failing_at_each_operation(h, in_bare, "bare_snap", state, Lines{"Tables_in_bare", "k", "1"},
                                    Lines{"Tables_in_bare", "k"},
                                    [&] { h.insert("k", {Value::make_int(1)}, "bare"); });
}

// The same backup without "catalog.bin" with the power cut at each file operation of the RESTORE (every
// operation from there on fails, so the disk keeps what was synced before it), and once after its answer:
// the database loads with its table, as RESTORE left it when it answered that it was done, and as it was
// or as restored otherwise. The definitions RESTORE writes into the copy must be synced before the copy
// takes the folder's place.
TEST(BackupPowerCut, RestoreWithoutCatalogCutAtEachFileOperationKeepsTheDefinitions) {
  EngineOptions options = EngineHarness::no_flusher();
  options.stop_retry_pause = std::chrono::milliseconds(0);
  const Lines before{"Tables_in_bare", "k", "1"};
  const Lines snapshot{"Tables_in_bare", "k"};
  for (std::uint64_t cut_at = 1;; ++cut_at) {
    SCOPED_TRACE("power cut at file operation " + std::to_string(cut_at));
    vorn::test::TempDir dir;
    auto h = std::make_unique<EngineHarness>(options, dir.path());
    Session in_bare = session_of("admin", "bare");
    auto state = [&] {
      Lines lines = lines_of(*h, in_bare, "SHOW TABLES");
      for (std::string& row : visible_rows(*h, "bare", "k")) lines.push_back(std::move(row));
      return lines;
    };
    Session admin = session_of("admin");
    ASSERT_EQ(message_of(*h, admin, "CREATE DATABASE bare"), "Query OK. Database 'bare' created.");
    ASSERT_EQ(message_of(*h, in_bare, "BACKUP 'bare_snap'"), "Backup Successful.\nLocation: bare_snap");
    ASSERT_EQ(message_of(*h, in_bare, "CREATE TABLE k (a INT)"), "Query OK. Table 'k' created.");
    h->insert("k", {Value::make_int(1)}, "bare");
    ASSERT_TRUE(h->engine().sync_wal(*h->db("bare")));
    std::string answer;
    bool cut_inside = false;
    {
      vorn::test::FaultFileSystem files(dir.path());
      files.plan({.at = cut_at, .error = EIO, .sticky = true});
      answer = message_of(*h, in_bare, "RESTORE 'bare_snap'");
      cut_inside = files.fault_happened();
      files.cut_power(/*torn_tails=*/false);
      h.reset();
      files.restore_power();
    }
    h = std::make_unique<EngineHarness>(options, dir.path());
    ASSERT_EQ(message_of(*h, in_bare, "USE bare"), "Database changed to 'bare'.") << answer;
    const Lines now = state();
    if (answer.starts_with("Restore complete.")) {
      EXPECT_EQ(now, snapshot) << answer;
    } else {
      EXPECT_TRUE(cut_inside) << answer;
      EXPECT_TRUE(now == before || now == snapshot) << answer << "\nshown: " << testing::PrintToString(now);
    }
    if (!cut_inside) break;
  }
}

}  // namespace
}  // namespace vorn::sql::test
