// Frames after the login: the size limit, short frames, any packet type carrying a statement, and payload
// texts that are not valid UTF-8.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/server_fixture.hpp"

namespace vorn::e2e {
namespace {

using namespace std::string_literals;

using FramingTest = RunningServer;

// The server's resident set in MiB, from /proc/<pid>/status.
long resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

TEST_F(FramingTest, PayloadOfExactlyTheLimitIsReadAndOneByteMoreEndsTheSession) {
  auto client = admin_client(server_);
  std::string statement = "SELECT 1";
  statement.resize(kMaxPayload, ' ');
  EXPECT_EQ(client->ask(statement), R"({"data":[["1"]],"headers":["1"],"type":"table"})");

  // Only the header of the oversized frame is sent: the server refuses it before reading any payload.
  ASSERT_TRUE(client->send_bytes(frame_header(kQuery, kMaxPayload + 1)));
  EXPECT_TRUE(client->closed_by_server());

  // Before the login the limit holds as well.
  TlsTestClient early(server_.port(), server_.cert_file());
  ASSERT_TRUE(early.send_bytes(frame_header(kLogin, 0xFFFFFFFF)));
  EXPECT_TRUE(early.closed_by_server());

  const std::string log = stop_and_read_log();
  EXPECT_EQ(count_lines_with(log, " terminated: Packet too large"), 2) << log;
}

TEST_F(FramingTest, AnnouncedFramesCostNoMemoryBeforeTheirBytesArrive) {
  // Peers that have not logged in announce the largest frame and send nothing more: the server holds only
  // what arrived (it used to make room for the whole announced payload, 10 MiB a connection).
  const long before = resident_mib(server_.pid());
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<TlsTestClient>> peers;
  for (int i = 0; i < 40; ++i) {
    peers.push_back(std::make_unique<TlsTestClient>(server_.port(), server_.cert_file()));
    ASSERT_TRUE(peers.back()->send_bytes(frame_header(kLogin, kMaxPayload)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(resident_mib(server_.pid()) - before, 100) << "40 announced frames of 10 MiB";
  peers.clear();
  EXPECT_EQ(admin_client(server_)->ask("SELECT 1"), R"({"data":[["1"]],"headers":["1"],"type":"table"})");
}

// An answer larger than any client reads is not built and sent: the statement is answered with a message
// that says why, and the session goes on.
TEST_F(FramingTest, AnAnswerAboveThePacketLimitIsAnsweredWithAMessage) {
  auto client = admin_client(server_);
  ASSERT_EQ(client->ask("CREATE DATABASE big"), "Query OK. Database 'big' created.");
  ASSERT_EQ(client->ask("USE big"), "Database changed to 'big'.");
  ASSERT_EQ(client->ask("CREATE TABLE t (id SERIAL PRIMARY KEY, v TEXT)"), "Query OK. Table 't' created.");
  const std::string megabyte(1 << 20, 'v');
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(client->ask("INSERT INTO t (v) VALUES ('" + megabyte + "')"), "Inserted 1 rows");
  }
  std::optional<Frame> answer = client->query("SELECT * FROM t");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, kMessage);
  EXPECT_EQ(
      answer->payload,
      "Error: The answer is larger than 10485760 bytes, the most a packet may carry; select fewer rows or "
      "columns (LIMIT, WHERE) instead.");
  answer = client->query("SELECT * FROM t LIMIT 9");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, kData);
  EXPECT_GT(answer->payload.size(), 9u << 20);
}

TEST_F(FramingTest, ShortFrameEndsTheSessionWithoutAnAnswer) {
  for (const std::string& partial : {frame_header(kQuery, 100) + "SELECT", "\x20\x00\x00"s}) {
    auto client = admin_client(server_);
    ASSERT_TRUE(client->send_bytes(partial));
    client->close_write();
    EXPECT_TRUE(client->closed_by_server());
  }
  const std::string log = stop_and_read_log();
  EXPECT_EQ(count_lines_with(log, " terminated: unexpected end of file"), 2) << log;
}

TEST_F(FramingTest, EveryPacketAfterTheLoginIsAStatementText) {
  auto client = admin_client(server_);
  struct Case {
    const char* name;
    std::uint8_t type;
    std::string payload;
    Frame answer;
  } cases[] = {
      {"empty statement", kQuery, "", {kMessage, "Syntax Err: Empty statement"}},
      {"a second login packet",
       kLogin,
       login_payload("admin", "pelto"),
       {kMessage, "Syntax Err: Unknown statement starting with: Ident(\"admin\")"}},
      {"an unknown packet type",
       0x7F,
       "SELECT 2",
       {kData, R"({"data":[["2"]],"headers":["2"],"type":"table"})"}},
      {"invalid UTF-8 becomes U+FFFD",
       kQuery,
       "SELECT 'a\xFF"
       "b'",
       {kData,
        "{\"data\":[[\"a\xEF\xBF\xBD"
        "b\"]],\"headers\":[\"'a\xEF\xBF\xBD"
        "b'\"],\"type\":\"table\"}"}},
      {"a failed statement", kQuery, "SELECT * FROM nowhere", {kMessage, "Error: No database selected."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client->send_frame(c.type, c.payload));
    EXPECT_EQ(client->read_frame(), std::optional<Frame>(c.answer));
  }
  EXPECT_EQ(client->ask("SELECT 3"), R"({"data":[["3"]],"headers":["3"],"type":"table"})");
}

}  // namespace
}  // namespace vorn::e2e
