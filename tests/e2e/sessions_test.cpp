// Connections side by side: a silent client holds nobody up, the current database belongs to its
// connection, answers are exact JSON tables, a statement runs to its end when its client goes, and a
// client that reads its answers late gets them all.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/server_fixture.hpp"
#include "vorndb/client.hpp"

namespace vorn::e2e {
namespace {

using SessionsTest = RunningServer;
using namespace std::chrono_literals;

std::string shown_payload(const std::optional<Frame>& frame) {
  return frame ? frame->payload : "<no answer>";
}

TEST_F(SessionsTest, SilentClientsDoNotDelayOtherConnections) {
  // One without TLS, one silent after its handshake, one stopped inside its login frame.
  const int plain = connect_tcp(server_.port());
  ASSERT_GE(plain, 0);
  TlsTestClient after_handshake(server_.port(), server_.cert_file());
  TlsTestClient inside_login(server_.port(), server_.cert_file());
  ASSERT_TRUE(inside_login.send_bytes(frame_header(kLogin, 50) + "adm"));

  std::vector<std::thread> clients;
  std::vector<std::string> answers(6);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&, i] {
      auto client = client::Client::for_test_connect("127.0.0.1", server_.port(), "admin", "pelto",
                                                     server_.cert_file(), std::chrono::seconds(10));
      answers[i] = client ? (client->query("SELECT " + std::to_string(i)).ok() ? "answered" : "no answer")
                          : client.error().fmt();
    });
  }
  for (std::thread& thread : clients) thread.join();
  for (const std::string& answer : answers) EXPECT_EQ(answer, "answered");
  ::close(plain);
}

// A long SELECT holds the map of loaded databases shared. A USE of a database that is loaded already only
// looks it up: it must not queue for the map as a writer, which would hold back every statement that comes
// after it, a point SELECT on another database among them, until the long SELECT ends.
TEST_F(SessionsTest, AUseBesideALongSelectHoldsUpNoOtherStatement) {
  // The scan is made longer until it takes a second and a half, so its last doubling may take several
  // seconds on a loaded machine: its client waits as long as it takes.
  auto slow = admin_client(server_, std::chrono::minutes(2));
  ASSERT_EQ(slow->ask("CREATE DATABASE slow"), "Query OK. Database 'slow' created.");
  ASSERT_EQ(slow->ask("USE slow"), "Database changed to 'slow'.");
  ASSERT_EQ(slow->ask("CREATE TABLE big (id SERIAL PRIMARY KEY, n INT)"), "Query OK. Table 'big' created.");
  for (int batch = 0; batch < 4; ++batch) {
    std::string insert = "INSERT INTO big (n) VALUES (0)";
    for (int i = 1; i < 5000; ++i) insert += ", (" + std::to_string(i) + ")";
    ASSERT_EQ(slow->ask(insert), "Inserted 5000 rows");
  }
  auto quick = admin_client(server_);
  ASSERT_EQ(quick->ask("CREATE DATABASE quick"), "Query OK. Database 'quick' created.");
  ASSERT_EQ(quick->ask("USE quick"), "Database changed to 'quick'.");
  ASSERT_EQ(quick->ask("CREATE TABLE t (id SERIAL PRIMARY KEY, n INT)"), "Query OK. Table 't' created.");
  ASSERT_EQ(quick->ask("INSERT INTO t (n) VALUES (7)"), "Inserted 1 rows");

  // A scan whose every row meets many OR terms; terms are added until it takes a second and a half alone.
  using Clock = std::chrono::steady_clock;
  std::string long_select;
  for (int terms = 500;; terms *= 2) {
    long_select = "SELECT COUNT(*) FROM big WHERE n = 100001";
    for (int i = 2; i <= terms; ++i) long_select += " OR n = " + std::to_string(100000 + i);
    const auto start = Clock::now();
    ASSERT_EQ(slow->ask(long_select), one_cell_table("COUNT(*)", "0"));
    if (Clock::now() - start > 1500ms || terms >= 64000) break;
  }

  auto user = admin_client(server_);
  ASSERT_TRUE(slow->send_frame(kQuery, long_select));
  Clock::time_point long_answered;
  std::thread long_reader([&] {
    EXPECT_EQ(shown_payload(slow->read_frame()), one_cell_table("COUNT(*)", "0"));
    long_answered = Clock::now();
  });
  std::this_thread::sleep_for(200ms);  // the scan holds the map now
  ASSERT_TRUE(user->send_frame(kQuery, "USE slow"));
  std::thread use_reader(
      [&] { EXPECT_EQ(shown_payload(user->read_frame()), "Database changed to 'slow'."); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(quick->ask("SELECT n FROM t WHERE id = 1"), one_cell_table("n", "7"));
  const Clock::time_point point_answered = Clock::now();
  long_reader.join();
  use_reader.join();
  EXPECT_LT(point_answered, long_answered) << "the point SELECT waited for the long one";
}

TEST_F(SessionsTest, UseChangesTheCurrentDatabaseOfItsOwnConnectionOnly) {
  auto first = admin_client(server_);
  auto second = admin_client(server_);
  EXPECT_EQ(first->ask("CREATE DATABASE one"), "Query OK. Database 'one' created.");
  EXPECT_EQ(first->ask("USE one"), "Database changed to 'one'.");
  EXPECT_EQ(first->ask("CREATE TABLE t (id INT)"), "Query OK. Table 't' created.");
  EXPECT_EQ(second->ask("SELECT * FROM t"), "Error: No database selected.");
  EXPECT_EQ(second->ask("USE system"), "Database changed to 'system'.");
  EXPECT_NE(second->ask("SELECT * FROM t"), R"({"data":[],"headers":["id"],"type":"table"})");
  EXPECT_EQ(first->ask("SELECT * FROM t"), R"({"data":[],"headers":["id"],"type":"table"})");
  // A new connection starts without a current database.
  EXPECT_EQ(admin_client(server_)->ask("SELECT * FROM t"), "Error: No database selected.");
}

TEST_F(SessionsTest, SelectAnswersAreExactJsonTablesAndOtherAnswersMessages) {
  auto client = admin_client(server_);
  client->ask("CREATE DATABASE shop");
  client->ask("USE shop");
  client->ask("CREATE TABLE items (id SERIAL PRIMARY KEY, name TEXT, price DOUBLE, ok BOOL)");
  std::optional<Frame> inserted = client->query(
      "INSERT INTO items (name, price, ok) VALUES ('say \"hi\"\n\tback\\slash', 1.0, TRUE), "
      "(NULL, 0.125, NULL), ('\xC3\xA9t\xC3\xA9 / \x01', 2, FALSE)");
  ASSERT_TRUE(inserted);
  EXPECT_EQ(*inserted, (Frame{kMessage, "Inserted 3 rows"}));

  std::optional<Frame> table = client->query("SELECT * FROM items ORDER BY id");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->type, kData);
  EXPECT_EQ(table->payload,
            "{\"data\":[[\"1\",\"say \\\"hi\\\"\\n\\tback\\\\slash\",\"1\",\"true\"],"
            "[\"2\",\"NULL\",\"0.125\",\"NULL\"],"
            "[\"3\",\"\xC3\xA9t\xC3\xA9 / \\u0001\",\"2\",\"false\"]],"
            "\"headers\":[\"id\",\"name\",\"price\",\"ok\"],\"type\":\"table\"}");
  EXPECT_EQ(client->query("SELECT name FROM items WHERE id = 9"),
            std::optional<Frame>(Frame{kData, R"({"data":[],"headers":["name"],"type":"table"})"}));
}

TEST_F(SessionsTest, StatementRunsToItsEndWhenItsClientLeaves) {
  {
    auto client = admin_client(server_);
    client->ask("CREATE DATABASE left");
    client->ask("USE left");
    client->ask("CREATE TABLE t (id SERIAL PRIMARY KEY, n INT)");
    std::string insert = "INSERT INTO t (n) VALUES (0)";
    for (int i = 1; i < 5000; ++i) insert += ", (" + std::to_string(i) + ")";
    ASSERT_TRUE(client->send_frame(kQuery, insert));
  }  // closed without reading the answer
  auto other = admin_client(server_);
  other->ask("USE left");
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (other->ask("SELECT COUNT(*) FROM t") != one_cell_table("COUNT(*)", "0")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(other->ask("SELECT COUNT(*) FROM t"), one_cell_table("COUNT(*)", "5000"));
}

TEST_F(SessionsTest, ClientThatSendsManyStatementsBeforeReadingGetsEveryAnswerInOrder) {
  auto client = admin_client(server_);
  client->ask("CREATE DATABASE piped");
  client->ask("USE piped");
  client->ask("CREATE TABLE t (id INT, s TEXT)");
  client->ask("INSERT INTO t (id, s) VALUES (1, '" + std::string(12000, 'p') + "')");
  const std::string answer = client->ask("SELECT * FROM t");
  ASSERT_EQ(answer.size(),
            12000 + std::string(R"({"data":[["1",""]],"headers":["id","s"],"type":"table"})").size());
  // 7 MB of answers, more than the sockets hold while the client reads nothing: the server's writes stop
  // part-way and go on once the client reads. The statements themselves (12 KB) fit any socket buffer, so
  // the client's own write never waits for the server.
  constexpr int kStatements = 600;
  std::string statements;
  for (int i = 0; i < kStatements; ++i) statements += frame_header(kQuery, 15) + "SELECT * FROM t";
  ASSERT_TRUE(client->send_bytes(statements));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < kStatements; ++i) {
    std::optional<Frame> got = client->read_frame();
    ASSERT_TRUE(got) << "answer " << i;
    ASSERT_EQ(got->payload, answer) << "answer " << i;
  }
  EXPECT_EQ(client->ask("SELECT COUNT(*) FROM t"), one_cell_table("COUNT(*)", "1"));
}

}  // namespace
}  // namespace vorn::e2e
