/*
 * Runs CREATE USER and DROP USER through an engine harness and compares three views of the
 * outcome: the answer text, the users held in the catalog and the contents of "users.json". A
 * statement is judged by the user name of the session it comes with, while the catalog is read
 * directly under its lock. Each test builds its own harness, and restarts it where the question is
 * what the disk has kept.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "catalog/password_hash.hpp"
#include "sql/commands/ddl_harness.hpp"
#include "storage/file_io.hpp"

namespace vorn::sql::test {
namespace {

struct UserCase {
  const char* user;  // the session's user
  const char* statement;
  const char* answer;
};

TEST(UserStatements, AnswerEveryCaseAndOnlyAdminChangesUsers) {
  EngineHarness h;
  Session admin = session_of("admin");
  ASSERT_EQ(message_of(h, admin, "CREATE USER bob WITH PASSWORD 'pw1'"), "Query OK. User 'bob' created.");
  // Taken after bob is stored, so the comparison below covers the refused statements alone.
  const std::string users_before = vorn::test::read_file(h.data_dir() / "users.json");

  // Names are compared with case: "Admin" is not "admin", and 'Bob' is not found while bob exists.
  // The right to create is checked before the name, since bob creating bob is denied rather than
  // told that the user exists.
  const UserCase cases[] = {
      {"admin", "CREATE USER bob WITH PASSWORD 'other'", "Error: User 'bob' already exists."},
      {"Admin", "CREATE USER carol WITH PASSWORD 'x'",
       "Error: Access Denied. Only 'admin' can create users."},
      {"bob", "CREATE USER bob WITH PASSWORD 'x'", "Error: Access Denied. Only 'admin' can create users."},
      {"bob", "DROP USER admin", "Error: Access Denied. Only 'admin' can drop users."},
      {"Admin", "DROP USER bob", "Error: Access Denied. Only 'admin' can drop users."},
      {"admin", "DROP USER admin", "Error: Cannot drop the root 'admin' user."},
      {"admin", "DROP USER Bob", "Error: User 'Bob' not found."},
  };
  for (const UserCase& c : cases) {
    Session session = session_of(c.user);
    EXPECT_EQ(message_of(h, session, c.statement), c.answer) << c.user << ": " << c.statement;
  }
  EXPECT_EQ(vorn::test::read_file(h.data_dir() / "users.json"), users_before);

  ASSERT_EQ(message_of(h, admin, "DROP USER bob"), "Query OK. User 'bob' dropped.");
  EXPECT_EQ(message_of(h, admin, "DROP USER bob"), "Error: User 'bob' not found.");
}

TEST(UserStatements, CreatedUserLogsInWithItsPasswordAfterRestart) {
  EngineHarness h;
  Session admin = session_of("admin");
  ASSERT_EQ(message_of(h, admin, "CREATE USER bob WITH PASSWORD 's3cret'"), "Query OK. User 'bob' created.");
  h.restart();
  // Held to the end of the test, so no statement that needs the catalog mutex may be sent from
  // this thread after this line.
  const CatalogAccess catalog = h.engine().catalog().lock();
  EXPECT_TRUE(catalog->verify_password("bob", "s3cret"));
  EXPECT_FALSE(catalog->verify_password("bob", "S3cret"));
  EXPECT_EQ(vorn::test::read_file(h.data_dir() / "users.json").find("s3cret"), std::string::npos);
}

// The password is hashed before the catalog mutex is taken, but the store itself happens under it: a user
// created while a login holds the mutex appears only once it is released, with the usual answer.
TEST(UserStatements, CreateUserWaitsForTheCatalogMutexToStore) {
  EngineHarness h;
  GuardedCatalog& catalog = h.engine().catalog();
  std::string answer;
  // Declared outside the block because the join must come after the guard is released; joining
  // inside would wait for a thread that waits for the mutex.
  std::thread creator;
  {
    const CatalogAccess held = catalog.lock();
    creator = std::thread([&] {
      Session admin = session_of("admin");
      answer = message_of(h, admin, "CREATE USER carol WITH PASSWORD 'pw'");
    });
    // Holds whether or not the thread has reached the mutex yet, so the check does not depend on
    // timing.
    EXPECT_FALSE(held->has_user("carol"));
  }
  creator.join();
  EXPECT_EQ(answer, "Query OK. User 'carol' created.");
  EXPECT_TRUE(catalog.lock()->verify_password("carol", "pw"));
}

// Each file operation of CREATE USER and DROP USER fails in turn: the answer is an error unless the change
// is in "users.json", and a restart finds exactly the users the server held.
TEST(UserStatements, FailedWritesAreAnsweredAndARestartFindsWhatWasHeld) {
  bool saw_error = false;
  for (const char* statement : {"CREATE USER bob WITH PASSWORD 'pw'", "DROP USER carol"}) {
    // There is no upper bound on purpose: with four file operations, n = 1 to 4 each meet a
    // failure and n = 5 leaves the loop.
    for (std::uint64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(statement) + ", operation " + std::to_string(n));
      EngineHarness h;
      Session admin = session_of("admin");
      ASSERT_EQ(message_of(h, admin, "CREATE USER carol WITH PASSWORD 'c'"),
                "Query OK. User 'carol' created.");
      io::for_test_fail_from(n, /*sticky=*/false);
      const std::string answer = message_of(h, admin, statement);
      const bool met = io::for_test_operation_count() >= n;
      // The count is read before this reset, and the restart below must run without injected
      // failures.
      io::for_test_reset_faults();
      if (!met) break;
      if (!answer.starts_with("Query OK.")) {
        saw_error = true;
        EXPECT_TRUE(answer.starts_with("Error: Failed to ")) << answer;
      }
      const std::map<std::string, std::string, std::less<>> held = h.engine().catalog().lock()->users();
      const bool creating = std::string_view(statement).starts_with("CREATE");
      if (answer.starts_with("Query OK.")) {
        EXPECT_EQ(held.count(creating ? "bob" : "carol"), creating ? 1u : 0u);
      }
      h.restart();
      EXPECT_EQ(h.engine().catalog().lock()->users(), held) << answer;
    }
  }
  EXPECT_TRUE(saw_error);
}

}  // namespace
}  // namespace vorn::sql::test
