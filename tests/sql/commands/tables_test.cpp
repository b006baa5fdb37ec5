#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "catalog/table_catalog.hpp"
#include "sql/commands/ddl_harness.hpp"
#include "storage/file_io.hpp"
#include "storage/primary_index.hpp"
#include "storage/table_state.hpp"

namespace vorn::sql::test {
namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

const std::string kFreshIndex("\0\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0", 16);

class TableStatements : public ::testing::Test {
 protected:
  TableStatements() {
    Session admin = session_of("admin");
    EXPECT_EQ(message_of(h, admin, "CREATE DATABASE shop"), "Query OK. Database 'shop' created.");
  }
  std::string say(const std::string& text) { return message_of(h, session, text); }
  Lines table(const std::string& text) { return lines_of(h, session, text); }
  fs::path folder(const std::string& name = "") { return h.data_dir() / "shop" / name; }
  // The table names "catalog.bin" holds, read from the file.
  Lines tables_on_disk() {
    Lines names;
    const TableCatalog on_disk = TableCatalog::open(folder("catalog.bin"));
    for (const auto& [name, schema] : on_disk.tables()) names.push_back(name);
    return names;
  }

  void restart_in_shop() {
    h.restart();
    ASSERT_TRUE(h.engine().load_database("shop").is_ok());
  }

  EngineHarness h;
  Session session = session_of("admin", "shop");
};

TEST_F(TableStatements, CreateMakesTheFolderTheFreshIndexAndTheCatalogEntry) {
  ASSERT_EQ(say("CREATE TABLE t (id SERIAL PRIMARY KEY, name TEXT)"), "Query OK. Table 't' created.");
  EXPECT_EQ(vorn::test::read_file(folder("t") / "primary.idx"), kFreshIndex);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder("t")), fs::directory_iterator()), 1);

  ASSERT_EQ(say("CREATE TABLE plain (a INT)"), "Query OK. Table 'plain' created.");
  EXPECT_TRUE(fs::is_empty(folder("plain")));
  ASSERT_EQ(say("CREATE TABLE nothing ()"), "Query OK. Table 'nothing' created.");
  EXPECT_EQ(table("DESCRIBE nothing"), (Lines{"Field|Type|Key"}));
  EXPECT_EQ(tables_on_disk(), (Lines{"nothing", "plain", "t"}));
}

TEST_F(TableStatements, CreateRefusesBadColumnListsAndChangesNothing) {
  struct Case {
    const char* statement;
    const char* answer;
  };
  const Case cases[] = {
      {"CREATE TABLE t (a INT, a TEXT)", "Error: Duplicate column name 'a'."},
      {"CREATE TABLE t (a INT, b INT, a INT, b INT)", "Error: Duplicate column name 'a'."},
      {"CREATE TABLE t (a SERIAL, b INT PRIMARY KEY)",
       "Error: SERIAL column must be defined as PRIMARY KEY."},
      {"CREATE TABLE t (a INT PRIMARY KEY, b INT PRIMARY KEY)", "Error: Multiple primary keys defined."},
      {"CREATE TABLE t (a INT PRIMARY KEY, a INT PRIMARY KEY)", "Error: Duplicate column name 'a'."},
      {"CREATE TABLE t (a INT PRIMARY KEY, b INT PRIMARY KEY, c SERIAL)",
       "Error: SERIAL column must be defined as PRIMARY KEY."},
      {"CREATE TABLE t (a INT PRIMARY KEY, a SERIAL)", "Error: Duplicate column name 'a'."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(say(c.statement), c.answer) << c.statement;
    EXPECT_FALSE(fs::exists(folder("t"))) << c.statement;
  }
  EXPECT_EQ(table("SHOW TABLES"), (Lines{"Tables_in_shop"}));
  EXPECT_EQ(say("CREATE TABLE t (a INT, A TEXT)"), "Query OK. Table 't' created.");
}

TEST_F(TableStatements, CreateOfAnExistingNameKeepsTheTableAndItsRows) {
  ASSERT_EQ(say("CREATE TABLE t (id INT PRIMARY KEY)"), "Query OK. Table 't' created.");
  h.insert("t", {Value::make_int(1)}, "shop");
  h.flush();
  const std::string catalog_before = vorn::test::read_file(folder("catalog.bin"));
  EXPECT_EQ(say("CREATE TABLE t (other TEXT)"), "Error: Table 't' already exists.");
  EXPECT_EQ(vorn::test::read_file(folder("catalog.bin")), catalog_before);
  EXPECT_EQ(visible_rows(h, "shop", "t"), (Lines{"1"}));
}

TEST_F(TableStatements, ForeignReferencesAndColumnOrderSurviveARestart) {
  ASSERT_EQ(say("CREATE TABLE owners (id INT PRIMARY KEY)"), "Query OK. Table 'owners' created.");
  ASSERT_EQ(say("CREATE TABLE pets (id SERIAL PRIMARY KEY, ts TIMESTAMP, flag BOOL, "
                "owner INT FOREIGN KEY REFERENCES owners(id))"),
            "Query OK. Table 'pets' created.");
  h.restart();
  ASSERT_EQ(say("USE shop"), "Database changed to 'shop'.");
  EXPECT_EQ(table("DESCRIBE pets"),
            (Lines{"Field|Type|Key", "id|SERIAL|PRI", "ts|TIMESTAMP|", "flag|BOOL|", "owner|INT|"}));
  const std::optional<TableSchema> pets = h.table_schema("pets", "shop");
  ASSERT_TRUE(pets.has_value());
  ASSERT_TRUE(pets->columns[3].foreign.has_value());
  EXPECT_EQ(pets->columns[3].foreign->ref_table, "owners");
  EXPECT_EQ(pets->columns[3].foreign->ref_column, "id");
}

TEST_F(TableStatements, ShowTablesSortsByBytesAndDescribeNamesMissingTables) {
  EXPECT_EQ(table("SHOW TABLES"), (Lines{"Tables_in_shop"}));
  for (const char* name : {"ab", "a", "B"})
    ASSERT_EQ(say(std::string("CREATE TABLE ") + name + " (x INT)"),
              "Query OK. Table '" + std::string(name) + "' created.");
  EXPECT_EQ(table("SHOW TABLES"), (Lines{"Tables_in_shop", "B", "a", "ab"}));
  EXPECT_EQ(say("DESCRIBE b"), "Error: Table 'b' does not exist.");
  EXPECT_EQ(say("DROP TABLE b"), "Error: Unknown table 'b'.");

  Session nowhere = session_of("admin");
  for (const char* statement : {"CREATE TABLE t (a INT)", "DROP TABLE t", "SHOW TABLES", "DESCRIBE t"}) {
    EXPECT_EQ(message_of(h, nowhere, statement), "Error: No database selected.") << statement;
  }
}

// A dropped table's rows, pending or stored, never come back: not in a new table of the same name, not
// after a restart (the log was rewritten without them). Other tables keep their pending rows.
TEST_F(TableStatements, DropForgetsEveryRowAndALaterTableOfTheNameStartsEmpty) {
  ASSERT_EQ(say("CREATE TABLE t (id INT PRIMARY KEY, v TEXT)"), "Query OK. Table 't' created.");
  ASSERT_EQ(say("CREATE TABLE keep (id INT PRIMARY KEY)"), "Query OK. Table 'keep' created.");
  h.insert("t", {Value::make_int(1), Value::make_text("stored")}, "shop");
  h.flush();
  h.insert("t", {Value::make_int(2), Value::make_text("pending")}, "shop");
  h.insert("keep", {Value::make_int(7)}, "shop");

  ASSERT_EQ(say("DROP TABLE t"), "Query OK. Table 't' dropped.");
  EXPECT_FALSE(fs::exists(folder("t")));
  EXPECT_EQ(tables_on_disk(), (Lines{"keep"}));
  EXPECT_EQ(visible_rows(h, "shop", "t"), (Lines{"no table"}));

  ASSERT_EQ(say("CREATE TABLE t (id INT PRIMARY KEY, v TEXT)"), "Query OK. Table 't' created.");
  EXPECT_EQ(visible_rows(h, "shop", "t"), (Lines{}));
  h.restart();
  ASSERT_EQ(say("USE shop"), "Database changed to 'shop'.");
  EXPECT_EQ(visible_rows(h, "shop", "t"), (Lines{}));
  EXPECT_EQ(visible_rows(h, "shop", "keep"), (Lines{"7"}));
}

// Files an earlier table left in the folder (a folder DROP TABLE could not remove, or one a database folder
// brought along) are not taken over by a new table of that name.
TEST_F(TableStatements, CreateStartsFromAnEmptyFolder) {
  fs::create_directories(folder("t"));
  vorn::test::write_file(folder("t") / "id.bin", std::string(64, 'x'));
  vorn::test::write_file(folder("t") / "state.bin", std::string(40, '\1'));
  storage::PrimaryIndex old = storage::PrimaryIndex::load(folder("t"));
  old.map["5"] = 0;
  old.next_row_id = 9;
  old.save();

  ASSERT_EQ(say("CREATE TABLE t (id INT PRIMARY KEY)"), "Query OK. Table 't' created.");
  EXPECT_EQ(vorn::test::read_file(folder("t") / "primary.idx"), kFreshIndex);
  EXPECT_FALSE(fs::exists(folder("t") / "id.bin"));
  EXPECT_FALSE(fs::exists(folder("t") / "state.bin"));
  h.restart();
  ASSERT_EQ(say("USE shop"), "Database changed to 'shop'.");
  EXPECT_EQ(visible_rows(h, "shop", "t"), (Lines{}));
}

// A listed database that is not loaded yet is loaded by CREATE TABLE as by USE, its log replayed: rows of
// its other tables are not left behind in the log.
TEST_F(TableStatements, CreateInAListedButUnloadedDatabaseLoadsItWithItsLog) {
  ASSERT_EQ(say("CREATE TABLE t (id INT PRIMARY KEY)"), "Query OK. Table 't' created.");
  h.insert("t", {Value::make_int(3)}, "shop");
  h.restart();
  ASSERT_EQ(h.db("shop"), nullptr);
  ASSERT_EQ(say("CREATE TABLE u (a INT)"), "Query OK. Table 'u' created.");
  EXPECT_EQ(visible_rows(h, "shop", "t"), (Lines{"3"}));
}

// The server's file system tells letter cases apart: tables t and T, and columns a and A, have folders and
// files of their own.
TEST_F(TableStatements, NamesDifferingInCaseKeepTheirOwnFoldersAndFiles) {
  ASSERT_EQ(say("CREATE TABLE t (a INT, A TEXT)"), "Query OK. Table 't' created.");
  ASSERT_EQ(say("CREATE TABLE T (a INT)"), "Query OK. Table 'T' created.");
  h.insert("t", {Value::make_int(1), Value::make_text("one")}, "shop");
  h.insert("T", {Value::make_int(2)}, "shop");
  h.flush();
  EXPECT_TRUE(fs::exists(folder("t") / "a.bin"));
  EXPECT_TRUE(fs::exists(folder("t") / "A.bin"));
  ASSERT_EQ(say("DROP TABLE t"), "Query OK. Table 't' dropped.");
  EXPECT_EQ(visible_rows(h, "shop", "T"), (Lines{"2"}));
  EXPECT_TRUE(fs::exists(folder("T") / "a.bin"));
}

// Failing each file operation in turn: the table is listed in memory exactly when "catalog.bin" lists it,
// a listed table has its folder, and a success answer has both. An error answer leaves the table listed
// only when the new catalog took the old one's place and just syncing the folder failed.
TEST_F(TableStatements, CreateFailingAtEachFileOperationListsATableOnlyWithItsFolderAndAsOnDisk) {
  for (std::uint64_t fail_at = 1; fail_at < 20; ++fail_at) {
    SCOPED_TRACE("operation " + std::to_string(fail_at) + " and every later one failed");
    const std::string name = "t" + std::to_string(fail_at);
    io::for_test_fail_from(fail_at, /*sticky=*/true);
    const std::string answer = say("CREATE TABLE " + name + " (id INT PRIMARY KEY)");
    io::for_test_reset_faults();
    const bool listed = h.table_schema(name, "shop").has_value();
    const Lines on_disk = tables_on_disk();
    EXPECT_EQ(listed, std::find(on_disk.begin(), on_disk.end(), name) != on_disk.end());
    if (listed) {
      EXPECT_TRUE(fs::is_directory(folder(name)));
    }
    if (answer == "Query OK. Table '" + name + "' created.") {
      EXPECT_TRUE(listed);
    } else {
      EXPECT_TRUE(answer.starts_with("Error: IO Error: ")) << answer;
    }
  }
}

// DROP TABLE failing at each file operation: the table is gone exactly when "catalog.bin" no longer lists
// it, and while it is listed its pending rows survive a restart.
TEST_F(TableStatements, DropFailingAtEachFileOperationKeepsTheTableWithItsRowsOrDropsIt) {
  for (std::uint64_t fail_at = 1; fail_at < 20; ++fail_at) {
    SCOPED_TRACE("operation " + std::to_string(fail_at) + " and every later one failed");
    const std::string name = "d" + std::to_string(fail_at);
    ASSERT_EQ(say("CREATE TABLE " + name + " (k INT)"), "Query OK. Table '" + name + "' created.");
    h.insert(name, {Value::make_int(1)}, "shop");
    h.flush();
    h.insert(name, {Value::make_int(2)}, "shop");
    io::for_test_fail_from(fail_at, /*sticky=*/true);
    const std::string answer = say("DROP TABLE " + name);
    io::for_test_reset_faults();
    const bool listed = h.table_schema(name, "shop").has_value();
    const Lines on_disk = tables_on_disk();
    EXPECT_EQ(listed, std::find(on_disk.begin(), on_disk.end(), name) != on_disk.end());
    if (answer == "Query OK. Table '" + name + "' dropped.") {
      EXPECT_FALSE(listed);
    } else {
      EXPECT_TRUE(answer.starts_with("Error: IO Error: ")) << answer;
    }
    restart_in_shop();
    if (listed) {
      EXPECT_EQ(visible_rows(h, "shop", name), (Lines{"1", "2"}));
    } else {
      ASSERT_EQ(say("CREATE TABLE " + name + " (k INT)"), "Query OK. Table '" + name + "' created.");
      restart_in_shop();
      EXPECT_EQ(visible_rows(h, "shop", name), Lines{}) << "the dropped table's rows came back";
    }
  }
}

}  // namespace
}  // namespace vorn::sql::test
