// Answered rows survive the end of the server: a clean stop with SIGTERM right after the last answer, and
// a SIGKILL once the flusher has had its interval. Each row is there exactly once after the restart.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "e2e/support/server_fixture.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

class DurabilityTest : public RunningServer {
 protected:
  // Creates the table and answers `count` single-row INSERTs, then one INSERT of 500 rows.
  void insert_rows(int count) {
    auto client = admin_client(server_);
    ASSERT_EQ(client->ask("CREATE DATABASE kept"), "Query OK. Database 'kept' created.");
    ASSERT_EQ(client->ask("USE kept"), "Database changed to 'kept'.");
    ASSERT_EQ(client->ask("CREATE TABLE t (id SERIAL PRIMARY KEY, n INT)"), "Query OK. Table 't' created.");
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(client->ask("INSERT INTO t (n) VALUES (" + std::to_string(i) + ")"), "Inserted 1 rows");
    }
    std::string bulk = "INSERT INTO t (n) VALUES (0)";
    for (int i = 1; i < 500; ++i) bulk += ", (" + std::to_string(count + i) + ")";
    ASSERT_EQ(client->ask(bulk), "Inserted 500 rows");
  }

  // Restarts the server in the same folder and checks that every answered row is there once.
  void expect_rows_after_restart(int count) {
    server_.start_and_wait();
    auto client = admin_client(server_);
    ASSERT_EQ(client->ask("USE kept"), "Database changed to 'kept'.");
    const std::string total = std::to_string(count + 500);
    EXPECT_EQ(client->ask("SELECT COUNT(*) FROM t"), one_cell_table("COUNT(*)", total));
    EXPECT_EQ(client->ask("SELECT MAX(id) FROM t"), one_cell_table("MAX(id)", total));
    // The SERIAL counter goes on after the last answered row.
    ASSERT_EQ(client->ask("INSERT INTO t (n) VALUES (7)"), "Inserted 1 rows");
    EXPECT_EQ(client->ask("SELECT COUNT(*) FROM t WHERE id = " + std::to_string(count + 501)),
              one_cell_table("COUNT(*)", "1"));
  }
};

TEST_F(DurabilityTest, SigtermRightAfterTheLastAnswerKeepsEveryRowAndTheQueuedLogLines) {
  insert_rows(300);
  server_.send_signal(SIGTERM);
  EXPECT_EQ(server_.wait_for_exit(), 0);
  EXPECT_EQ(server_.stderr_without_secret_warnings(), "");
  // CREATE DATABASE, USE, CREATE TABLE, the single rows and the bulk INSERT: the last events were still
  // queued when the signal came.
  EXPECT_EQ(count_lines_with(server_.log_text(), "Query Executed"), 3 + 300 + 1);
  expect_rows_after_restart(300);
}

TEST_F(DurabilityTest, SigintStopsAsCleanlyAsSigterm) {
  insert_rows(20);
  server_.send_signal(SIGINT);
  EXPECT_EQ(server_.wait_for_exit(), 0);
  expect_rows_after_restart(20);
}

// What the flusher (a log sync every 200 ms) is given before the kill; the ThreadSanitizer build runs the
// server several times slower.
#if defined(__SANITIZE_THREAD__)
constexpr auto kFlushInterval = 5s;
#else
constexpr auto kFlushInterval = 1s;
#endif

TEST_F(DurabilityTest, SigkillAfterTheFlushIntervalKeepsEveryRow) {
  insert_rows(100);
  std::this_thread::sleep_for(kFlushInterval);
  server_.send_signal(SIGKILL);
  EXPECT_EQ(server_.wait_for_exit(), -SIGKILL);
  expect_rows_after_restart(100);
}

}  // namespace
}  // namespace vorn::e2e
