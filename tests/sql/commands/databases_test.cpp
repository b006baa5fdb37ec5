/*
 * Runs database-level statements against an engine harness and checks the answer text together
 * with what is left in the data folder, in the engine's memory and in the session. Statements are
 * parsed and executed under a given Session, so a test that needs a second point of view makes a
 * second Session on the same harness. A restart separates what was only in memory from what the
 * files hold, and many checks are made on both sides of it. The fault tests build a new harness
 * for each round and fail one file operation at a time, counting up until the statement has none
 * left to fail.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "sql/commands/ddl_harness.hpp"
#include "sql/engine/db_info.hpp"
#include "storage/file_io.hpp"

namespace vorn::sql::test {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so every test starts with its own harness and an
// admin session without a current database. Both say and table run under that one session, so a
// USE or DROP in one call shows in the next.
class DatabaseStatements : public ::testing::Test {
 protected:
  std::string say(const std::string& text) { return message_of(h, admin, text); }
  std::vector<std::string> table(const std::string& text) { return lines_of(h, admin, text); }
  bool loaded(const std::string& name) { return h.db(name) != nullptr; }

  EngineHarness h;
  Session admin = session_of("admin");
};

TEST_F(DatabaseStatements, CreateListsFoldersWithMetadataAndLoadsWithoutChangingTheSession) {
  EXPECT_EQ(table("SHOW DATABASES"), (std::vector<std::string>{"Database"}));
  // The listing above held only its header, yet this name is taken: 'system' exists without being
  // shown.
  EXPECT_EQ(say("CREATE DATABASE system"), "Error: Database 'system' already exists.");
  admin.current_db = "system";
  // Creating b before a makes the expected listing, b then a, tell creation order from sorted
  // order.
  ASSERT_EQ(say("CREATE DATABASE b"), "Query OK. Database 'b' created.");
  ASSERT_EQ(say("CREATE DATABASE a"), "Query OK. Database 'a' created.");
  EXPECT_EQ(say("CREATE DATABASE a"), "Error: Database 'a' already exists.");
  EXPECT_EQ(admin.current_db, "system");
  EXPECT_TRUE(loaded("a"));
  EXPECT_EQ(table("SHOW DATABASES"), (std::vector<std::string>{"Database", "b", "a"}));

  // Reads the metadata straight from the folder, so it is the file that is checked and not the
  // engine's memory.
  Result<DBMetaData> meta = read_db_info(h.data_dir() / "a");
  ASSERT_TRUE(meta.is_ok());
  EXPECT_EQ(meta->name, "a");
  EXPECT_EQ(meta->db_type, "Standard");
  EXPECT_EQ(meta->description, "User Database");
}

// The server's file system tells letter cases apart, so names that differ only in case are two databases
// with two folders.
TEST_F(DatabaseStatements, NamesDifferingInCaseAreSeparateDatabases) {
  ASSERT_EQ(say("CREATE DATABASE Sales"), "Query OK. Database 'Sales' created.");
  ASSERT_EQ(say("CREATE DATABASE sales"), "Query OK. Database 'sales' created.");
  // The table goes into 'Sales' and the other spelling is dropped, so a drop that mixed up the two
  // names would take t with it.
  Session upper = session_of("admin", "Sales");
  ASSERT_EQ(message_of(h, upper, "CREATE TABLE t (a INT)"), "Query OK. Table 't' created.");
  ASSERT_EQ(say("DROP DATABASE sales"), "Query OK. Database 'sales' dropped.");
  EXPECT_TRUE(fs::is_directory(h.data_dir() / "Sales" / "t"));
  EXPECT_EQ(lines_of(h, upper, "SHOW TABLES"), (std::vector<std::string>{"Tables_in_Sales", "t"}));
}

TEST_F(DatabaseStatements, CreateTakesOverAnUnlistedFolderWithWhatItHolds) {
  ASSERT_EQ(say("CREATE DATABASE src"), "Query OK. Database 'src' created.");
  Session in_src = session_of("admin", "src");
  ASSERT_EQ(message_of(h, in_src, "CREATE TABLE t (a INT)"), "Query OK. Table 't' created.");
  // The backup puts a folder with a table in the data folder without listing it as a database,
  // which is why the CREATE below succeeds and does not answer that the name exists.
  ASSERT_EQ(message_of(h, in_src, "BACKUP 'copy'"), "Backup Successful.\nLocation: copy");

  ASSERT_EQ(say("CREATE DATABASE copy"), "Query OK. Database 'copy' created.");
  // After the takeover the metadata has to describe an ordinary database, whatever the backup had
  // written there.
  EXPECT_EQ(read_db_info(h.data_dir() / "copy")->db_type, "Standard");
  Session in_copy = session_of("admin", "copy");
  EXPECT_EQ(lines_of(h, in_copy, "SHOW TABLES"), (std::vector<std::string>{"Tables_in_copy", "t"}));
}

TEST_F(DatabaseStatements, CreateAnswersTheFolderErrorAndListsNothing) {
  // A plain file under the same name makes it impossible to create the folder, whatever rights the
  // test runs with.
  vorn::test::write_file(h.data_dir() / "blocked", "a file, not a folder");
  EXPECT_TRUE(say("CREATE DATABASE blocked").starts_with("Error: Failed to create directory: "));
  EXPECT_EQ(table("SHOW DATABASES"), (std::vector<std::string>{"Database"}));
}

TEST_F(DatabaseStatements, UseSetsTheCurrentDatabaseOnlyWhenItLoads) {
  ASSERT_EQ(say("CREATE DATABASE shop"), "Query OK. Database 'shop' created.");
  // The name differs only in case and must not match; the session still has no database
  // afterwards.
  EXPECT_EQ(say("USE Shop"), "Error: Unknown database 'Shop'.");
  EXPECT_EQ(admin.current_db, std::nullopt);
  EXPECT_EQ(say("USE shop"), "Database changed to 'shop'.");
  EXPECT_EQ(say("USE shop"), "Database changed to 'shop'.");
  EXPECT_EQ(admin.current_db, "shop");

  // A database already loaded is used without looking at its folder; after a restart it must load.
  fs::remove_all(h.data_dir() / "shop");
  // A second session shows that the loaded database belongs to the engine and not to the session
  // that first ran USE.
  Session other = session_of("admin");
  EXPECT_EQ(message_of(h, other, "USE shop"), "Database changed to 'shop'.");
  h.restart();
  // Starting from 'system' gives the failed USE a value it could wrongly clear or replace. The
  // error is about loading and not an unknown name, because the database is still listed after its
  // folder is gone.
  Session fresh = session_of("admin", "system");
  EXPECT_EQ(message_of(h, fresh, "USE shop"),
            "Error: Failed to load database: Database 'shop' directory does not exist");
  EXPECT_EQ(fresh.current_db, "system");
}

TEST_F(DatabaseStatements, DropRemovesFolderListingAndMemoryAndClearsOnlyThisSession) {
  ASSERT_EQ(say("CREATE DATABASE shop"), "Query OK. Database 'shop' created.");
  ASSERT_EQ(say("USE shop"), "Database changed to 'shop'.");
  ASSERT_EQ(say("CREATE TABLE t (id INT PRIMARY KEY)"), "Query OK. Table 't' created.");
  h.insert("t", {Value::make_int(1)}, "shop");
  // This session also stands on the database but does not run the drop, so its current_db keeps a
  // name that no longer leads anywhere.
  Session other = session_of("admin", "shop");

  ASSERT_EQ(say("DROP DATABASE shop"), "Query OK. Database 'shop' dropped.");
  EXPECT_EQ(admin.current_db, std::nullopt);
  EXPECT_EQ(say("SHOW TABLES"), "Error: No database selected.");
  EXPECT_FALSE(fs::exists(h.data_dir() / "shop"));
  EXPECT_FALSE(loaded("shop"));
  EXPECT_EQ(table("SHOW DATABASES"), (std::vector<std::string>{"Database"}));

  EXPECT_EQ(other.current_db, "shop");
  EXPECT_EQ(message_of(h, other, "SHOW TABLES"), "Error: Database not loaded.");
  EXPECT_EQ(message_of(h, other, "DESCRIBE t"), "Error: Database not loaded.");
  EXPECT_EQ(message_of(h, other, "DROP TABLE t"), "Error: Database not loaded.");
  // CREATE TABLE answers with a different text from the three statements above for the same
  // missing database.
  EXPECT_EQ(message_of(h, other, "CREATE TABLE t (a INT)"), "Error: Database not found.");

  // A database created again under the name starts empty.
  ASSERT_EQ(say("CREATE DATABASE shop"), "Query OK. Database 'shop' created.");
  // The older session reaches the new database without another USE, since it holds only the name,
  // which is looked up again for each statement.
  EXPECT_EQ(lines_of(h, other, "SHOW TABLES"), (std::vector<std::string>{"Tables_in_shop"}));
  // The restart checks the files as well: the dropped table must not come back from anything left
  // on disk.
  h.restart();
  Session again = session_of("admin", "shop");
  ASSERT_EQ(message_of(h, again, "USE shop"), "Database changed to 'shop'.");
  EXPECT_EQ(lines_of(h, again, "SHOW TABLES"), (std::vector<std::string>{"Tables_in_shop"}));
}

TEST_F(DatabaseStatements, DropOfAnUnlistedNameRemovesNothing) {
  // The folder is made by hand and never listed. The inner folder would reveal a drop that deleted
  // contents before checking the listing.
  fs::create_directories(h.data_dir() / "loose" / "keep");
  EXPECT_EQ(say("DROP DATABASE loose"), "Error: Can't drop database 'loose'; database doesn't exist.");
  EXPECT_TRUE(fs::exists(h.data_dir() / "loose" / "keep"));
}

TEST_F(DatabaseStatements, DropOfSystemUnlistsItUntilTheNextStart) {
  admin.current_db = "system";
  ASSERT_EQ(say("DROP DATABASE system"), "Query OK. Database 'system' dropped.");
  EXPECT_FALSE(fs::exists(h.data_dir() / "system"));
  EXPECT_EQ(table("SHOW DATABASES"), (std::vector<std::string>{"Database"}));
  // The listing looks the same whether or not 'system' exists, so only USE can show that the drop
  // took effect.
  EXPECT_EQ(say("USE system"), "Error: Unknown database 'system'.");
  h.restart();
  EXPECT_EQ(say("USE system"), "Database changed to 'system'.");
}

// Each file operation of the statement fails in turn. What was answered must be what a restart finds:
// a database answered as created is listed and loads, one answered as dropped is gone with its tables.
class DatabaseStatementFaults : public ::testing::Test {
 protected:
  // The fault setting lives in io and not in the harness, so it would otherwise carry over into
  // later tests if a test ended early.
  void TearDown() override { io::for_test_reset_faults(); }

  // Runs `statement` with operation n failing; gives the answer, or nothing once n is past its last one.
  std::optional<std::string> answer_with_fault(EngineHarness& h, Session& session,
                                               const std::string& statement, std::uint64_t n) {
    // Without sticky only operation n fails and later ones work, so the statement can still run
    // its own clean-up.
    io::for_test_fail_from(n, /*sticky=*/false);
    std::string answer = message_of(h, session, statement);
    // The count has to be read before the reset. For a statement with 5 operations, n = 5 gives 5
    // >= 5 and the answer is returned; n = 6 gives 5 >= 6, which is false, and the caller's loop
    // ends.
    const bool met = io::for_test_operation_count() >= n;
    io::for_test_reset_faults();
    if (!met) return std::nullopt;
    return answer;
  }
};

TEST_F(DatabaseStatementFaults, CreateIsAnsweredAsDoneOnlyWhenARestartFindsIt) {
  bool saw_error = false;
  // The loop has no upper bound because the number of file operations is not fixed here; it ends
  // when answer_with_fault returns nothing.
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("operation " + std::to_string(n));
    EngineHarness h;
    Session admin = session_of("admin");
    // Runs before the fault is armed, so only the second CREATE is hit. 'old' then shows that a
    // failed CREATE leaves the other entries of the listing usable.
    ASSERT_EQ(message_of(h, admin, "CREATE DATABASE old"), "Query OK. Database 'old' created.");
    std::optional<std::string> answer = answer_with_fault(h, admin, "CREATE DATABASE shop", n);
    if (!answer) break;
    const bool created = *answer == "Query OK. Database 'shop' created.";
    if (!created) {
      saw_error = true;
      EXPECT_TRUE(answer->starts_with("Error: ")) << *answer;
    }
    const std::vector<std::string> listed = lines_of(h, admin, "SHOW DATABASES");
    h.restart();
    std::vector<std::string> after = lines_of(h, admin, "SHOW DATABASES");
    // Holds for failed statements too: after an error, 'shop' may not appear or vanish just
    // because the server was restarted.
    EXPECT_EQ(after, listed) << *answer;
    if (created) {
      EXPECT_EQ(after, (std::vector<std::string>{"Database", "old", "shop"}));
      EXPECT_EQ(message_of(h, admin, "USE shop"), "Database changed to 'shop'.");
    }
    EXPECT_EQ(message_of(h, admin, "USE old"), "Database changed to 'old'.");
  }
  // Without this the test would pass even if no injected fault ever led to an error answer.
  EXPECT_TRUE(saw_error);
}

TEST_F(DatabaseStatementFaults, DropIsAnsweredAsDoneOnlyWhenItHoldsAcrossARestart) {
  bool saw_error = false, saw_dropped_with_a_fault = false;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("operation " + std::to_string(n));
    EngineHarness h;
    // The session names 'shop' before it exists; session_of only stores the name, and the CREATE
    // on the next line makes it valid.
    Session admin = session_of("admin", "shop");
    ASSERT_EQ(message_of(h, admin, "CREATE DATABASE shop"), "Query OK. Database 'shop' created.");
    ASSERT_EQ(message_of(h, admin, "CREATE TABLE t (id INT PRIMARY KEY)"), "Query OK. Table 't' created.");
    ASSERT_EQ(message_of(h, admin, "INSERT INTO t VALUES (1)"), "Inserted 1 rows");
    std::optional<std::string> answer = answer_with_fault(h, admin, "DROP DATABASE shop", n);
    if (!answer) break;
    const bool dropped = *answer == "Query OK. Database 'shop' dropped.";
    (dropped ? saw_dropped_with_a_fault : saw_error) = true;
    const std::vector<std::string> listed = lines_of(h, admin, "SHOW DATABASES");
    h.restart();
    EXPECT_EQ(lines_of(h, admin, "SHOW DATABASES"), listed) << *answer;
    // Whatever the drop left behind is gone after the start, or back in place when the drop did not hold.
    EXPECT_FALSE(fs::exists(h.data_dir() / ".tmp-drop-shop"));
    // A session without a database is needed because the drop may or may not have cleared admin's
    // current one.
    Session check = session_of("admin");
    if (dropped) {
      EXPECT_EQ(listed, (std::vector<std::string>{"Database"}));
      EXPECT_FALSE(fs::exists(h.data_dir() / "shop"));
      // Creating the name again must meet no remains of the old folder, and the new database must
      // show no tables.
      ASSERT_EQ(message_of(h, check, "CREATE DATABASE shop"), "Query OK. Database 'shop' created.");
      check.current_db = "shop";
      EXPECT_EQ(lines_of(h, check, "SHOW TABLES"), (std::vector<std::string>{"Tables_in_shop"}));
    } else if (listed.size() == 2) {
      // Two lines are the header and 'shop': the drop failed and the database is still listed, so
      // it must load with the row inserted before.
      ASSERT_EQ(message_of(h, check, "USE shop"), "Database changed to 'shop'.");
      EXPECT_EQ(lines_of(h, check, "SELECT * FROM t"), (std::vector<std::string>{"id", "1"}));
    }
  }
  EXPECT_TRUE(saw_error);
  EXPECT_TRUE(saw_dropped_with_a_fault);  // the folder's removal failed: the drop stands all the same
}

// A crash can leave a dropped folder under its temporary name; the start removes it, or puts it back when
// the name is still listed (the crash came before the drop was written).
TEST_F(DatabaseStatements, StartFinishesOrUndoesADropThatACrashCutShort) {
  ASSERT_EQ(say("CREATE DATABASE kept"), "Query OK. Database 'kept' created.");
  Session in_kept = session_of("admin", "kept");
  ASSERT_EQ(message_of(h, in_kept, "CREATE TABLE t (a INT)"), "Query OK. Table 't' created.");
  // Made by hand as the remains of a drop whose name is no longer listed, so the next start has to
  // remove it.
  fs::create_directories(h.data_dir() / ".tmp-drop-gone" / "t");
  h.restart();
  // Imitates a crash after the folder was moved but before the listing was written: 'kept' is
  // still listed, so the next start has to move the folder back.
  fs::rename(h.data_dir() / "kept", h.data_dir() / ".tmp-drop-kept");
  h.restart();
  EXPECT_FALSE(fs::exists(h.data_dir() / ".tmp-drop-gone"));
  EXPECT_FALSE(fs::exists(h.data_dir() / ".tmp-drop-kept"));
  ASSERT_EQ(message_of(h, in_kept, "USE kept"), "Database changed to 'kept'.");
  EXPECT_EQ(lines_of(h, in_kept, "SHOW TABLES"), (std::vector<std::string>{"Tables_in_kept", "t"}));
}

// Read as empty, a damaged catalog would hide every table: the replay would drop their pending rows and
// the next flush pass empty the log. The database is not loaded instead, and its files stay as they are.
TEST_F(DatabaseStatements, DamagedTableCatalogKeepsTheDatabaseUnloadedAndItsFilesAsTheyAre) {
  ASSERT_EQ(say("CREATE DATABASE shop"), "Query OK. Database 'shop' created.");
  Session in_shop = session_of("admin", "shop");
  ASSERT_EQ(message_of(h, in_shop, "CREATE TABLE t (id INT PRIMARY KEY)"), "Query OK. Table 't' created.");
  ASSERT_EQ(message_of(h, in_shop, "INSERT INTO t VALUES (1), (2)"), "Inserted 2 rows");
  // After the restart the database is not loaded, so the USE below has to read the catalog from
  // disk.
  h.restart();
  const fs::path catalog = h.data_dir() / "shop" / "catalog.bin";
  const std::string good = vorn::test::read_file(catalog);
  // Cutting the last three bytes leaves a file that begins correctly but ends too soon.
  const std::string bytes = good.substr(0, good.size() - 3);
  vorn::test::write_file(catalog, bytes);
  const std::string log = vorn::test::read_file(h.data_dir() / "shop" / "wal.log");
  // Comparing an empty log with itself further down would prove nothing about its rows being kept.
  ASSERT_FALSE(log.empty());

  const std::string answer = say("USE shop");
  EXPECT_TRUE(answer.starts_with("Error: Failed to load database: ")) << answer;
  // The answer has to name the damaged file and say what to do with it.
  EXPECT_NE(answer.find(catalog.string()), std::string::npos) << answer;
  EXPECT_NE(answer.find("move the file aside"), std::string::npos) << answer;
  EXPECT_FALSE(loaded("shop"));
  // A flush pass while the load has failed must touch neither the catalog nor the log.
  h.flush();
  EXPECT_EQ(vorn::test::read_file(catalog), bytes);
  EXPECT_EQ(vorn::test::read_file(h.data_dir() / "shop" / "wal.log"), log);

  // Once the file is put right, every row is there.
  vorn::test::write_file(catalog, good);
  // No restart comes before this, so the earlier failure must not be remembered.
  ASSERT_EQ(say("USE shop"), "Database changed to 'shop'.");
  EXPECT_EQ(visible_rows(h, "shop", "t"), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace vorn::sql::test
