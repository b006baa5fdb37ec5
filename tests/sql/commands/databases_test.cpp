#include <gtest/gtest.h>

#include <filesystem>

#include "sql/commands/ddl_harness.hpp"
#include "sql/engine/db_info.hpp"

namespace vorn::sql::test {
namespace {

namespace fs = std::filesystem;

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
  EXPECT_EQ(say("CREATE DATABASE system"), "Error: Database 'system' already exists.");
  admin.current_db = "system";
  ASSERT_EQ(say("CREATE DATABASE b"), "Query OK. Database 'b' created.");
  ASSERT_EQ(say("CREATE DATABASE a"), "Query OK. Database 'a' created.");
  EXPECT_EQ(say("CREATE DATABASE a"), "Error: Database 'a' already exists.");
  EXPECT_EQ(admin.current_db, "system");
  EXPECT_TRUE(loaded("a"));
  EXPECT_EQ(table("SHOW DATABASES"), (std::vector<std::string>{"Database", "b", "a"}));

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
  ASSERT_EQ(message_of(h, in_src, "BACKUP 'copy'"), "Backup Successful.\nLocation: copy");

  ASSERT_EQ(say("CREATE DATABASE copy"), "Query OK. Database 'copy' created.");
  EXPECT_EQ(read_db_info(h.data_dir() / "copy")->db_type, "Standard");
  Session in_copy = session_of("admin", "copy");
  EXPECT_EQ(lines_of(h, in_copy, "SHOW TABLES"), (std::vector<std::string>{"Tables_in_copy", "t"}));
}

TEST_F(DatabaseStatements, CreateAnswersTheFolderErrorAndListsNothing) {
  vorn::test::write_file(h.data_dir() / "blocked", "a file, not a folder");
  EXPECT_TRUE(say("CREATE DATABASE blocked").starts_with("Error: Failed to create directory: "));
  EXPECT_EQ(table("SHOW DATABASES"), (std::vector<std::string>{"Database"}));
}

TEST_F(DatabaseStatements, UseSetsTheCurrentDatabaseOnlyWhenItLoads) {
  ASSERT_EQ(say("CREATE DATABASE shop"), "Query OK. Database 'shop' created.");
  EXPECT_EQ(say("USE Shop"), "Error: Unknown database 'Shop'.");
  EXPECT_EQ(admin.current_db, std::nullopt);
  EXPECT_EQ(say("USE shop"), "Database changed to 'shop'.");
  EXPECT_EQ(say("USE shop"), "Database changed to 'shop'.");
  EXPECT_EQ(admin.current_db, "shop");

  // A database already loaded is used without looking at its folder; after a restart it must load.
  fs::remove_all(h.data_dir() / "shop");
  Session other = session_of("admin");
  EXPECT_EQ(message_of(h, other, "USE shop"), "Database changed to 'shop'.");
  h.restart();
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
  EXPECT_EQ(message_of(h, other, "CREATE TABLE t (a INT)"), "Error: Database not found.");

  // A database created again under the name starts empty.
  ASSERT_EQ(say("CREATE DATABASE shop"), "Query OK. Database 'shop' created.");
  EXPECT_EQ(lines_of(h, other, "SHOW TABLES"), (std::vector<std::string>{"Tables_in_shop"}));
  h.restart();
  Session again = session_of("admin", "shop");
  ASSERT_EQ(message_of(h, again, "USE shop"), "Database changed to 'shop'.");
  EXPECT_EQ(lines_of(h, again, "SHOW TABLES"), (std::vector<std::string>{"Tables_in_shop"}));
}

TEST_F(DatabaseStatements, DropOfAnUnlistedNameRemovesNothing) {
  fs::create_directories(h.data_dir() / "loose" / "keep");
  EXPECT_EQ(say("DROP DATABASE loose"), "Error: Can't drop database 'loose'; database doesn't exist.");
  EXPECT_TRUE(fs::exists(h.data_dir() / "loose" / "keep"));
}

TEST_F(DatabaseStatements, DropOfSystemUnlistsItUntilTheNextStart) {
  admin.current_db = "system";
  ASSERT_EQ(say("DROP DATABASE system"), "Query OK. Database 'system' dropped.");
  EXPECT_FALSE(fs::exists(h.data_dir() / "system"));
  EXPECT_EQ(table("SHOW DATABASES"), (std::vector<std::string>{"Database"}));
  EXPECT_EQ(say("USE system"), "Error: Unknown database 'system'.");
  h.restart();
  EXPECT_EQ(say("USE system"), "Database changed to 'system'.");
}

}  // namespace
}  // namespace vorn::sql::test
