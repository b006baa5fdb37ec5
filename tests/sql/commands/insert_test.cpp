/*
 * Runs INSERT statements through the engine and checks the answer text, the stored rows and, where
 * a value's kind or a row id matters, the row versions still in the memory store. Most tests
 * create tables, send SQL text through run and compare its string with an exact expected one; a
 * statement built by hand or run under another session goes through execute instead. State builds
 * up within a test, so automatic keys and duplicate answers depend on the inserts before them.
 * Flushes and restarts happen just where a test asks for them, which decides whether recovery
 * meets a row in stored form or in the log.
 */
#include "sql/commands/insert.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sql/engine/engine_harness.hpp"
#include "sql/engine/value_coercion.hpp"
#include "storage/file_io.hpp"

namespace vorn::sql {
namespace {

// Statements run in the database "system" of an engine without the background flusher; tables are made
// straight in its catalog from CREATE TABLE texts.
class InsertTest : public testing::Test {
 protected:
  // The ASSERT inside leaves this helper but not the calling test, so after a parse failure the
  // test goes on without the table. The text must be a CREATE TABLE: std::get throws on any other
  // statement.
  void create_table(std::string_view definition) {
    Result<Statement> parsed = Parser(definition).parse_statement();
    ASSERT_TRUE(parsed) << parsed.error();
    auto& create = std::get<stmt::CreateTable>(*parsed);
    h_.create_table(test::make_schema(create.name, create.columns));
  }

  // Passing std::nullopt as db gives a session with no database selected, which is a different
  // refusal from naming a database that is not loaded.
  QueryResult execute(Statement statement, std::optional<std::string> db = "system") {
    Session session{std::move(db), "admin"};
    return h_.engine().execute(std::move(statement), session);
  }
  // The message of a statement, or its table's rows as "a|b" lines.
  std::string run(std::string_view sql) {
    // A statement that answers with a table is executed twice, here and again by rows() below. An
    // INSERT is sent once, because its message returns before the second call.
    QueryResult result = h_.sql(std::string(sql));
    if (result.is_message()) return result.text();
    std::string text;
    for (const std::string& line : h_.rows(std::string(sql))) text += line + "\n";
    return text;
  }
  VersionList pending(std::string_view table) { return h_.db()->memtable().snapshot(table); }

  // GoogleTest builds a new fixture for each test, so every test gets its own engine and can reuse
  // table names such as t.
  test::EngineHarness h_;
};

// An explicit key raises the counter past itself, as the replay of the log does: the next automatic key
// is the same before and after a restart, and never collides with a key given by hand.
TEST_F(InsertTest, SerialKeysAreNumberedAndExplicitKeysKeptAsTheyAre) {
  create_table("CREATE TABLE t (id SERIAL PRIMARY KEY, name TEXT)");
  // The 0 asks for a number and gets 1, as the omitted id then gets 2 and the NULL gets 3. The
  // explicit 5 moves the counter, so 'e' gets 6.
  EXPECT_EQ(run("INSERT INTO t VALUES (0, 'a')"), "Inserted 1 rows");
  EXPECT_EQ(run("INSERT INTO t (name) VALUES ('b')"), "Inserted 1 rows");
  EXPECT_EQ(run("INSERT INTO t VALUES (NULL, 'c'), (5, 'd')"), "Inserted 2 rows");
  EXPECT_EQ(run("INSERT INTO t (name) VALUES ('e')"), "Inserted 1 rows");
  EXPECT_EQ(run("INSERT INTO t VALUES (2, 'f')"), "Duplicate PK: 2");
  // A Float 0.0 is a key as given (converted like any value), not a request for a number.
  EXPECT_EQ(run("INSERT INTO t VALUES (0.0, 'g')"), "Inserted 1 rows");
  // Getting 7 here shows that neither the refused key 2 nor the explicit key 0 moved the counter
  // back or used up a number.
  EXPECT_EQ(run("INSERT INTO t (name) VALUES ('h')"), "Inserted 1 rows");
  EXPECT_EQ(run("SELECT * FROM t ORDER BY id"), "0|g\n1|a\n2|b\n3|c\n5|d\n6|e\n7|h\n");
}

// At the largest INT the counter refuses the insert instead of wrapping to a negative number, before and
// after a restart alike.
TEST_F(InsertTest, SerialCounterRefusesPastTheLargestInt) {
  create_table("CREATE TABLE t (id SERIAL PRIMARY KEY, name TEXT)");
  // One below the largest INT, so exactly one automatic key, 2147483647, is left for the next
  // insert.
  EXPECT_EQ(run("INSERT INTO t VALUES (2147483646, 'a')"), "Inserted 1 rows");
  EXPECT_EQ(run("INSERT INTO t (name) VALUES ('b')"), "Inserted 1 rows");
  const std::string refused = "SERIAL column 'id' has no number left: it has reached 2147483647";
  EXPECT_EQ(run("INSERT INTO t (name) VALUES ('c')"), refused);
  // The first restart comes before any flush and the second after one, so the exhausted counter
  // must survive recovery from the log as well as from stored rows.
  h_.restart();
  EXPECT_EQ(run("INSERT INTO t (name) VALUES ('c')"), refused);
  h_.flush();
  h_.restart();
  EXPECT_EQ(run("INSERT INTO t (name) VALUES ('c')"), refused);
  EXPECT_EQ(run("INSERT INTO t VALUES (5, 'd')"), "Inserted 1 rows");  // keys given by hand still go in
  EXPECT_EQ(run("SELECT * FROM t ORDER BY id"), "5|d\n2147483646|a\n2147483647|b\n");
}

TEST_F(InsertTest, BuildsRowsFromNamesPositionsAndDefaults) {
  create_table("CREATE TABLE t (id SERIAL PRIMARY KEY, name TEXT, n INT, f FLOAT, ok BOOL, u UUID)");
  struct Case {
    const char* insert;
    const char* row;
  };
  // The cases share one table and must run in this order, since the first three take the automatic
  // keys 1, 2 and 3. They show that the last value wins for a column named twice, an unknown
  // column is dropped with its value, missing columns take defaults, and values beyond the last
  // column are ignored.
  const Case cases[] = {
      {"INSERT INTO t () VALUES ()", "1||0|0|false|NULL"},
      {"INSERT INTO t (name, name) VALUES ('x', 'y')", "2|y|0|0|false|NULL"},
      {"INSERT INTO t (nosuch, n) VALUES (1, 3)", "3||3|0|false|NULL"},
      {"INSERT INTO t VALUES (7)", "7||0|0|false|NULL"},
      {"INSERT INTO t VALUES (8, 'x', 1, 2.5, TRUE, 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11', 'extra')",
       "8|x|1|2.5|true|A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(run(c.insert), "Inserted 1 rows") << c.insert;
    // Takes the key from the first character of the expected row, so a case's id must be a single
    // digit.
    std::string id = std::string(c.row).substr(0, 1);
    EXPECT_EQ(run("SELECT * FROM t WHERE id = " + id), std::string(c.row) + "\n") << c.insert;
  }
}

TEST_F(InsertTest, TimestampColumnsTakeTheCurrentTimeForTextAndWhenMissing) {
  create_table("CREATE TABLE t (n INT, at TIMESTAMP)");
  // The two readings bracket the inserts. Comparing them as texts follows time order because the
  // fields run from year to second with fixed widths.
  const std::string before = current_utc_time().to_display();
  ASSERT_EQ(run("INSERT INTO t VALUES (1, 'yesterday'), (2)"), "Inserted 2 rows");
  ASSERT_EQ(run("INSERT INTO t VALUES (3, '2024-01-31')"), "Inserted 1 rows");
  const std::string after = current_utc_time().to_display();
  for (const auto& version : pending("t")) {
    ASSERT_EQ(version->values[1].kind(), ValueKind::Timestamp);
    const std::string at = version->values[1].to_string();
    // Row 3 holds a readable date, which becomes midnight of that day. Row 1 has unreadable text
    // and row 2 no value, so both must fall between the two readings.
    if (version->values[0].as_int() == 3) {
      EXPECT_EQ(at, "2024-01-31 00:00:00");
    } else {
      EXPECT_LE(before, at);
      EXPECT_LE(at, after);
    }
  }
}

TEST_F(InsertTest, ConvertsValuesToTheColumnTypeOrRefusesThem) {
  create_table("CREATE TABLE t (id INT PRIMARY KEY, price DOUBLE, label TEXT)");
  ASSERT_EQ(run("INSERT INTO t VALUES (1.0, 5, '2024-01-31 08:00:00')"), "Inserted 1 rows");
  // Looks at the values themselves because the display text hides their kinds: a FLOAT zero prints
  // as 0, just like an INT.
  VersionList versions = pending("t");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]->values, (std::vector<Value>{Value::make_int(1), Value::make_double(5.0),
                                                     Value::make_text("2024-01-31 08:00:00")}));
  // The converted key is the key: 1 and 1.0 collide.
  EXPECT_EQ(run("INSERT INTO t VALUES (1, 1, 'x')"), "Duplicate PK: 1");

  EXPECT_EQ(run("INSERT INTO t VALUES (2, 'cheap', 'x')"),
            "Type mismatch for column 'price': expected DOUBLE, got Text");
  // 2.5 is refused where 1.0 was accepted above: a Double fits an INT column when no fraction is
  // lost.
  EXPECT_EQ(run("INSERT INTO t VALUES (2.5, 1, 'x')"),
            "Type mismatch for column 'id': expected INT, got Double");
  EXPECT_EQ(run("INSERT INTO t VALUES (3, 1, 7)"),
            "Type mismatch for column 'label': expected TEXT, got Int");
  EXPECT_EQ(run("SELECT COUNT(*) FROM t"), "1\n");
}

TEST_F(InsertTest, AnswersEachRefusalWithItsText) {
  create_table("CREATE TABLE users (id INT PRIMARY KEY, name TEXT)");
  create_table("CREATE TABLE orders (id INT PRIMARY KEY, user_id INT FOREIGN KEY REFERENCES users(id))");
  create_table(
      "CREATE TABLE by_name (id INT PRIMARY KEY, user_name TEXT FOREIGN KEY REFERENCES users(name))");
  create_table("CREATE TABLE orphans (id INT PRIMARY KEY, ref INT FOREIGN KEY REFERENCES gone(id))");
  ASSERT_EQ(run("INSERT INTO users VALUES (1, 'ann')"), "Inserted 1 rows");
  struct Case {
    const char* statement;
    const char* answer;
  };
  // Each case is refused, so none changes what a later one sees. With named columns a short row is
  // a count mismatch, unlike a short row given by position, which takes defaults.
  const Case cases[] = {
      {"INSERT INTO nosuch VALUES (1)", "Table 'nosuch' does not exist"},
      {"INSERT INTO users (id, name) VALUES (2)", "Column count mismatch. Expected 2, got 1"},
      {"INSERT INTO orders VALUES (1, 9)", "FK Violation: 9 -> users.id"},
      {"INSERT INTO by_name VALUES (1, 'ann')", "FK must reference PK"},
      {"INSERT INTO orphans VALUES (1, 1)", "Ref table 'gone' not found"},
      {"INSERT INTO users SELECT * FROM users WHERE id > 5", "No rows to insert"},
      {"INSERT INTO users SELECT * FROM missing", "Subquery failed: Error: Table 'missing' does not exist"},
      {"INSERT INTO users VALUES (1, 'again')", "Duplicate PK: 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.statement), c.answer) << c.statement;
  // References that hold: NULL, and a key of the referenced table.
  EXPECT_EQ(run("INSERT INTO orders VALUES (1, NULL), (2, 1)"), "Inserted 2 rows");
  // The same column refused 'ann' with "FK must reference PK" above, so a NULL passes before the
  // referenced column is looked at.
  EXPECT_EQ(run("INSERT INTO by_name VALUES (1, NULL)"), "Inserted 1 rows");

  Result<Statement> insert = Parser("INSERT INTO users VALUES (3, 'x')").parse_statement();
  EXPECT_EQ(execute(std::move(*insert), std::nullopt).text(), "No database selected.");
  // Parsed afresh because the call above moved the statement out.
  insert = Parser("INSERT INTO users VALUES (3, 'x')").parse_statement();
  EXPECT_EQ(execute(std::move(*insert), "elsewhere").text(), "DB not loaded");
}

TEST_F(InsertTest, RowsBeforeARefusedRowStayInserted) {
  create_table("CREATE TABLE t (id INT PRIMARY KEY, name TEXT)");
  // Rows go in one at a time and the first refusal ends the statement: 1 and 2 stay, the second 1
  // is refused, and 3 is not tried.
  EXPECT_EQ(run("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (1, 'c'), (3, 'd')"), "Duplicate PK: 1");
  EXPECT_EQ(run("SELECT * FROM t ORDER BY id"), "1|a\n2|b\n");
}

TEST_F(InsertTest, InsertSelectCopiesTheAnswerRows) {
  create_table("CREATE TABLE src (id INT PRIMARY KEY, name TEXT)");
  create_table("CREATE TABLE dst (id SERIAL PRIMARY KEY, name TEXT)");
  ASSERT_EQ(run("INSERT INTO src VALUES (1, 'a'), (2, 'b'), (3, 'c')"), "Inserted 3 rows");
  // The copied ids 2 and 3 count as explicit keys and raise dst's counter, so the row copied by
  // name alone next gets 4.
  EXPECT_EQ(run("INSERT INTO dst SELECT * FROM src WHERE id >= 2"), "Inserted 2 rows");
  EXPECT_EQ(run("INSERT INTO dst (name) SELECT name FROM src WHERE id = 1"), "Inserted 1 rows");
  EXPECT_EQ(run("INSERT INTO dst SELECT 9, 'lit'"), "Inserted 1 rows");
  EXPECT_EQ(run("SELECT * FROM dst ORDER BY id"), "2|b\n3|c\n4|a\n9|lit\n");
}

TEST_F(InsertTest, NewRowsTakeDistinctIdsFromTheDatabaseGenerator) {
  create_table("CREATE TABLE keyed (id INT PRIMARY KEY)");
  create_table("CREATE TABLE plain (n INT)");
  ASSERT_EQ(run("INSERT INTO keyed VALUES (1), (2), (3)"), "Inserted 3 rows");
  ASSERT_EQ(run("INSERT INTO plain VALUES (1), (1), (1)"), "Inserted 3 rows");
  std::vector<std::uint64_t> ids;
  // The tables are visited in the order they were filled; the ascending check below runs across
  // both and would fail the other way round.
  for (const char* table : {"keyed", "plain"}) {
    for (const auto& version : pending(table)) ids.push_back(version->id);
  }
  ASSERT_EQ(ids.size(), 6u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_FALSE(is_stored_position(ids[i]));
    if (i > 0) {
      EXPECT_LT(ids[i - 1], ids[i]);  // log order, id order and list order agree
    }
  }
  // The index names each key's version.
  auto index = h_.index("keyed");
  // The index maps the key's text to a version id, and ids[1] belongs to key 2, the second row
  // inserted into keyed.
  EXPECT_EQ(index->read()->map.at("2"), ids[1]);
}

TEST_F(InsertTest, AFailedLogWriteAddsNeitherRowNorKey) {
  create_table("CREATE TABLE t (id INT PRIMARY KEY, body TEXT)");
  // A row this large fills the log's buffer, so its append writes to the file, which fails.
  stmt::Insert big{
      "t", {}, insert_source::Values{{{Value::make_int(1), Value::make_text(std::string(2 << 20, 'x'))}}}};
  io::for_test_fail_from(1, true);
  QueryResult answer = execute(std::move(big));
  // Reset before the first ASSERT, which could otherwise leave the test with the fault still set.
  io::for_test_reset_faults();
  ASSERT_TRUE(answer.is_message());
  // rfind with position 0 tests for a prefix, leaving the rest of the error text open.
  EXPECT_EQ(answer.text().rfind("WAL error: ", 0), 0u) << answer.text();
  EXPECT_EQ(run("SELECT COUNT(*) FROM t"), "0\n");
  // Writes stay stopped until the log is synced again.
  EXPECT_EQ(run("INSERT INTO t VALUES (1, 'small')").rfind("WAL error: ", 0), 0u);
  ASSERT_TRUE(h_.engine().sync_wal(*h_.db()));
  // Reusing key 1 proves the failed insert left no index entry, which would have answered
  // "Duplicate PK: 1".
  EXPECT_EQ(run("INSERT INTO t VALUES (1, 'small')"), "Inserted 1 rows");
}

TEST_F(InsertTest, KeysOfStoredRowsAreCheckedAfterARestart) {
  create_table("CREATE TABLE users (id SERIAL PRIMARY KEY, name TEXT)");
  create_table("CREATE TABLE orders (id INT PRIMARY KEY, user_id INT FOREIGN KEY REFERENCES users(id))");
  ASSERT_EQ(run("INSERT INTO users (name) VALUES ('a'), ('b')"), "Inserted 2 rows");
  // Splits the users: keys 1 and 2 are flushed, while key 3 is recovered from the log. The
  // duplicate and foreign key checks after the restart then touch both kinds.
  h_.flush();
  ASSERT_EQ(run("INSERT INTO users (name) VALUES ('c')"), "Inserted 1 rows");  // stays in the log
  h_.restart();
  EXPECT_EQ(run("INSERT INTO users VALUES (1, 'again')"), "Duplicate PK: 1");
  EXPECT_EQ(run("INSERT INTO users VALUES (3, 'again')"), "Duplicate PK: 3");
  EXPECT_EQ(run("INSERT INTO orders VALUES (1, 2), (2, 3)"), "Inserted 2 rows");
  // The counter is restored too: 'd' gets 4, one past the key found in the log.
  EXPECT_EQ(run("INSERT INTO users (name) VALUES ('d')"), "Inserted 1 rows");
  EXPECT_EQ(run("SELECT * FROM users ORDER BY id"), "1|a\n2|b\n3|c\n4|d\n");
}

}  // namespace
}  // namespace vorn::sql
