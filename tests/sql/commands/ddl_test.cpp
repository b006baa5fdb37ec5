/*
 * Checks that definition statements sent through the engine reach their own handling, and that the
 * handler called directly refuses a data statement. The answers are told apart by the first check
 * each kind of statement makes, so little needs to be set up.
 */
#include "sql/commands/ddl.hpp"

#include <gtest/gtest.h>

#include "sql/commands/ddl_harness.hpp"

namespace vorn::sql::test {
namespace {

// Every definition statement reaches its own branch through Engine::execute: each answers its own first
// check, never a fallback.
TEST(DefinitionDispatch, EveryStatementKindReachesItsBranch) {
  // One engine serves all cases: the statements are either refused or only list something, so no
  // case changes what the next one meets.
  EngineHarness h;
  struct Case {
    const char* statement;
    const char* answer;  // what the branch answers first for a non-admin session without a database
  };
  const Case cases[] = {
      {"CREATE USER u WITH PASSWORD 'p'", "Error: Access Denied. Only 'admin' can create users."},
      {"DROP USER u", "Error: Access Denied. Only 'admin' can drop users."},
      {"CREATE DATABASE system", "Error: Database 'system' already exists."},
      {"DROP DATABASE nosuch", "Error: Can't drop database 'nosuch'; database doesn't exist."},
      {"USE nosuch", "Error: Unknown database 'nosuch'."},
      {"CREATE TABLE t (a INT)", "Error: No database selected."},
      {"DROP TABLE t", "Error: No database selected."},
      {"SHOW TABLES", "Error: No database selected."},
      {"DESCRIBE t", "Error: No database selected."},
      {"BACKUP", "Error: No database selected."},
      {"RESTORE 'x'", "Error: No database selected."},
      {"SHOW DATABASES", "table"},
      {"SHOW BACKUPS", "table"},
  };
  for (const Case& c : cases) {
    Session session = session_of("bob");
    EXPECT_EQ(message_of(h, session, c.statement), c.answer) << c.statement;
  }
}

TEST(DefinitionDispatch, DataStatementsAreNotItsToRun) {
  EngineHarness h;
  Session session = session_of("admin", "system");
  // Calls the handler directly with a Delete built by hand. The session is an admin with a
  // database, so a missing right or database cannot explain the error.
  QueryResult result = execute_ddl(h.engine(), Statement(stmt::Delete{"t", std::nullopt}), session);
  ASSERT_TRUE(result.is_message());
  EXPECT_TRUE(result.text().starts_with("Error: Internal error: ")) << result.text();
}

}  // namespace
}  // namespace vorn::sql::test
