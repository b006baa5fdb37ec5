// The login of a connection against the real server: the answer to every kind of login packet, the
// connection closed after a refusal, and the events in the log.
#include <gtest/gtest.h>

#include <string>

#include "e2e/support/server_fixture.hpp"

namespace vorn::e2e {
namespace {

using namespace std::string_literals;

using LoginTest = RunningServer;

// Each case opens its own connection, because a refusal closes it, and the log is checked once
// after the last case. The cases also pin which check wins: a right user and password in a
// statement frame still gets the protocol error, and with an unknown signature they still get the
// signature refusal.
TEST_F(LoginTest, AcceptsTheRightLoginAndRefusesEveryOtherInOrder) {
  struct Case {
    const char* name;
    std::uint8_t type;
    // A std::string and not a C string, since the parts of a login are separated by NUL bytes,
    // which the "s" literals below keep.
    std::string payload;
    Frame answer;
  } cases[] = {
      {"admin with the driver signature", kLogin, login_payload("admin", "pelto"), {kLoginOk, "OK"}},
      {"admin with the shell signature",
       kLogin,
       login_payload("admin", "pelto", "VornDB-Shell/1"),
       {kLoginOk, "OK"}},
      {"statement before the login",
       kQuery,
       login_payload("admin", "pelto"),
       {kLoginRefused, "Err: Protocol Error"}},
      {"no signature part", kLogin, "admin\0pelto"s, {kLoginRefused, "Err: Malformed Auth"}},
      {"unknown signature, right password",
       kLogin,
       login_payload("admin", "pelto", "Rogue/9"),
       {kLoginRefused, "Err: Client Software Unauthorized"}},
      {"signature with a NUL inside",
       kLogin,
       login_payload("admin", "pelto", "VornDB-NativeDriver/1\0x"s),
       {kLoginRefused, "Err: Client Software Unauthorized"}},
      {"wrong password",
       kLogin,
       login_payload("admin", "hunter2-secret"),
       {kLoginRefused, "Err: Auth Failed"}},
      {"unknown user", kLogin, login_payload("mallory", "pelto"), {kLoginRefused, "Err: Auth Failed"}},
      {"empty user", kLogin, login_payload("", "pelto"), {kLoginRefused, "Err: Auth Failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestClient client(server_.port(), server_.cert_file());
    ASSERT_TRUE(client.send_frame(c.type, c.payload));
    // Comparing optionals makes a missing frame a plain mismatch instead of a dereference of
    // nothing.
    EXPECT_EQ(client.read_frame(), std::optional<Frame>(c.answer));
    if (c.answer.type == kLoginOk) {
      EXPECT_EQ(client.ask("SELECT 1"), R"({"data":[["1"]],"headers":["1"],"type":"table"})");
    } else {
      EXPECT_TRUE(client.closed_by_server());
    }
  }

  const std::string log = stop_and_read_log();
  // Two of the nine cases log in, so a refused login must leave no CONNECT line.
  EXPECT_EQ(count_lines_with(log, ": CONNECT: 127.0.0.1:"), 2) << log;
  EXPECT_EQ(count_lines_with(log, "| User: admin | Protocol: TLS 1.3"), 2) << log;
  // Five refusals, besides the start's warnings about the built-in password and key.
  EXPECT_EQ(count_lines_with(log, "WARN ThreadId(") - count_lines_with(log, "is still the built-in"), 5)
      << log;
  // Seven cases are refused but only five warn: two for signatures and three for logins. The
  // protocol error and the malformed packet add no warning.
  EXPECT_EQ(count_lines_with(log, "BLOCK: Unauthorized Driver Signature 'Rogue/9' from 127.0.0.1:"), 1)
      << log;
  // The log shows the NUL as a backslash and a zero. This signature starts with an accepted one,
  // so a comparison that stopped at the NUL would let it in.
  EXPECT_EQ(count_lines_with(log, "BLOCK: Unauthorized Driver Signature 'VornDB-NativeDriver/1\\0x' from"), 1)
      << log;
  EXPECT_EQ(count_lines_with(log, "BLOCK: Invalid login attempt for 'admin' from 127.0.0.1:"), 1) << log;
  EXPECT_EQ(count_lines_with(log, "BLOCK: Invalid login attempt for 'mallory' from 127.0.0.1:"), 1) << log;
  EXPECT_EQ(count_lines_with(log, "BLOCK: Invalid login attempt for '' from 127.0.0.1:"), 1) << log;
  // Only the start of "hunter2-secret" is searched for, so a shortened password would be found
  // too.
  EXPECT_EQ(count_lines_with(log, "hunter2"), 0) << "a password reached the log";
  EXPECT_EQ(count_lines_with(log, "DISCONNECT: 127.0.0.1:"), 2) << log;
}

// The client leaves at three points: before any byte of a frame, inside a frame, and before TLS is
// set up.
TEST_F(LoginTest, ClientLeavingBeforeTheLoginPacketEndsItsSession) {
  {
    TlsTestClient client(server_.port(), server_.cert_file());
    // Only the sending side is closed, so the client can still see the server close its own.
    client.close_write();
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    TlsTestClient client(server_.port(), server_.cert_file());
    // The header announces 40 bytes but 5 follow, so the stream ends with 35 still owed.
    ASSERT_TRUE(client.send_bytes(frame_header(kLogin, 40) + "admin"));
    client.close_write();
    EXPECT_TRUE(client.closed_by_server());
  }
  const int plain = connect_tcp(server_.port());
  ASSERT_GE(plain, 0);
  ASSERT_EQ(::write(plain, "not TLS at all\n", 15), 15);
  char byte = 0;
  ::read(plain, &byte, 1);  // the server drops the connection after its handshake fails
  ::close(plain);

  const std::string log = stop_and_read_log();
  // An end between frames and an end inside one are told apart by their texts, one line each.
  EXPECT_EQ(count_lines_with(log, " terminated: Client closed connection early"), 1) << log;
  EXPECT_EQ(count_lines_with(log, " terminated: unexpected end of file"), 1) << log;
  EXPECT_EQ(count_lines_with(log, "ERROR ThreadId("), 1) << log;
  EXPECT_EQ(count_lines_with(log, "TLS Handshake failed from 127.0.0.1:"), 1) << log;
}

}  // namespace
}  // namespace vorn::e2e
