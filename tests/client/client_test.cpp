#include "vorndb/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/fake_tls_server.hpp"
#include "client/test_certificates.hpp"
#include "support/temp_dir.hpp"

namespace vorn::client {
namespace {

using test::FakeConnection;
using test::FakeTlsServer;
using test::Frame;

constexpr std::string_view kLogin = std::string_view("admin\0pelto\0VornDB-NativeDriver/1", 33);

// Reads the login frame and accepts it.
bool accept_login(FakeConnection& connection) {
  auto login = connection.read_frame();
  if (!login || login->type != PACKET_LOGIN) return false;
  connection.write_frame(PACKET_LOGIN_OK, "OK");
  return true;
}

void expect_not_connected(Client& client) {
  auto answer = client.query("SELECT 1");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().fmt(), "Protocol Error: Not connected");
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() { write_anchor(identity_.pem()); }

  void write_anchor(const std::string& pem) { test::write_file(anchor_, pem); }

  ClientResult<Client> connect(const FakeTlsServer& server,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return Client::for_test_connect("127.0.0.1", server.port(), "admin", "pelto", anchor_, timeout);
  }

  test::TempDir dir_;
  std::filesystem::path anchor_ = dir_ / "server.crt";
  test::TestCertificate identity_ = test::make_certificate({});
};

TEST_F(ClientTest, LogsInForServerNameLocalhostAndReturnsAnswerTexts) {
  std::string server_name;
  std::vector<Frame> received;
  FakeTlsServer server(identity_, [&](FakeConnection& c) {
    server_name = c.server_name();
    while (auto frame = c.read_frame()) {
      received.push_back(*frame);
      c.write_frame(received.size() == 1 ? PACKET_LOGIN_OK : PACKET_MESSAGE, "answer to " + frame->payload);
    }
  });
  auto client = connect(server);
  ASSERT_TRUE(client) << client.error().fmt();
  EXPECT_TRUE(client->connected());
  auto answer = client->query("SELECT 1");
  ASSERT_TRUE(answer) << answer.error().fmt();
  EXPECT_EQ(*answer, "answer to SELECT 1");
  auto empty = client->query("");
  ASSERT_TRUE(empty) << empty.error().fmt();
  EXPECT_EQ(*empty, "answer to ");
  client->close();
  server.wait();

  EXPECT_EQ(server_name, "localhost");  // also when the host is an address
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].type, PACKET_LOGIN);
  EXPECT_EQ(received[0].payload, kLogin);
  EXPECT_EQ(received[1].type, PACKET_QUERY);
  EXPECT_EQ(received[1].payload, "SELECT 1");
  EXPECT_EQ(received[2].payload, "");
}

TEST_F(ClientTest, LoginAnswerDecidesBetweenClientAndAuthError) {
  struct Case {
    std::uint8_t type;
    std::string text;
    std::string error;  // empty: logged in
  };
  const Case cases[] = {
      {PACKET_LOGIN_OK, "OK", ""},
      {PACKET_LOGIN_OK, "", ""},
      {PACKET_ERROR, "Err: Auth Failed", "Authentication Error: Err: Auth Failed"},
      {PACKET_MESSAGE, "unexpected", "Authentication Error: unexpected"},
  };
  for (const Case& c : cases) {
    FakeTlsServer server(identity_, [&](FakeConnection& connection) {
      connection.read_frame();
      connection.write_frame(c.type, c.text);
    });
    auto client = connect(server);
    if (c.error.empty()) {
      EXPECT_TRUE(client) << client.error().fmt();
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().kind(), ClientError::Kind::Auth);
      EXPECT_EQ(client.error().fmt(), c.error);
    }
  }
}

TEST_F(ClientTest, AnswerOfUnexpectedTypeIsProtocolErrorAndConnectionStaysUsable) {
  FakeTlsServer server(identity_, [](FakeConnection& c) {
    if (!accept_login(c)) return;
    c.read_frame();
    c.write_frame(PACKET_ERROR, "Err: odd");
    c.read_frame();
    c.write_frame(PACKET_DATA, R"({"data":[],"headers":["a"],"type":"table"})");
  });
  auto client = connect(server);
  ASSERT_TRUE(client) << client.error().fmt();
  auto odd = client->query("one");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().fmt(), "Protocol Error: Err: odd");
  auto next = client->query("two");
  ASSERT_TRUE(next) << next.error().fmt();
  EXPECT_EQ(*next, R"({"data":[],"headers":["a"],"type":"table"})");
}

TEST_F(ClientTest, InvalidUtf8InAnswersIsReplacedNotRefused) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"A\xFF"
       "B",
       "A" + r + "B"},
      {"\xE2\x82", r},  // cut off at the end
      {"\xE2\x82"
       "A",
       r + "A"},                                                   // one replacement for the broken prefix
      {"\xC0\xAF", r + r},                                         // overlong form
      {"\xED\xA0\x80", r + r + r},                                 // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},                         // above U+10FFFF
      {"\xF0\x9F\x98\x80 \xC3\xA9", "\xF0\x9F\x98\x80 \xC3\xA9"},  // valid text is unchanged
  };
  FakeTlsServer server(identity_, [&](FakeConnection& c) {
    if (!accept_login(c)) return;
    for (const Case& x : cases) {
      if (!c.read_frame()) return;
      c.write_frame(PACKET_MESSAGE, x.bytes);
    }
  });
  auto client = connect(server);
  ASSERT_TRUE(client) << client.error().fmt();
  for (const Case& x : cases) {
    auto answer = client->query("next");
    ASSERT_TRUE(answer) << answer.error().fmt();
    EXPECT_EQ(*answer, x.text);
  }
}

TEST_F(ClientTest, AnswerAtTheSizeLimitIsReadInFull) {
  const std::string big(MAX_PACKET_SIZE, 'x');
  FakeTlsServer server(identity_, [&](FakeConnection& c) {
    if (!accept_login(c) || !c.read_frame()) return;
    c.write_frame(PACKET_DATA, big);
  });
  auto client = connect(server);
  ASSERT_TRUE(client) << client.error().fmt();
  auto answer = client->query("SELECT big");
  ASSERT_TRUE(answer) << answer.error().fmt();
  EXPECT_EQ(answer->size(), big.size());
}

// The client reads ahead of what OpenSSL asks for: bytes of a later answer that came with an earlier one wait
// for the query they answer.
TEST_F(ClientTest, AnswersThatArriveTogetherAreEachReadWhole) {
  const std::string long_text(3000, 'y');
  FakeTlsServer server(identity_, [&](FakeConnection& c) {
    if (!accept_login(c) || !c.read_frame()) return;
    c.write_frame(PACKET_MESSAGE, "first");
    c.write_frame(PACKET_DATA, long_text);
    c.write_frame(PACKET_MESSAGE, "third");
    if (!c.read_frame() || !c.read_frame()) return;
  });
  auto client = connect(server);
  ASSERT_TRUE(client) << client.error().fmt();
  for (const std::string& expected : {std::string("first"), long_text, std::string("third")}) {
    auto answer = client->query("next");
    ASSERT_TRUE(answer) << answer.error().fmt();
    EXPECT_EQ(*answer, expected);
  }
}

// A caller that waits on several connections polls their sockets, so an answer already read ahead into the
// connection must show as buffered: the socket stays quiet for it.
TEST_F(ClientTest, SentStatementsAreAnsweredInOrderAndReadAheadAnswersShowAsBuffered) {
  FakeTlsServer server(identity_, [&](FakeConnection& c) {
    if (!accept_login(c)) return;
    auto first = c.read_frame();
    auto second = c.read_frame();
    if (!first || !second) return;
    const std::string one = "answer to " + first->payload;
    const std::string two = "answer to " + second->payload;
    // One TLS record holding both answers.
    c.write_raw(test::frame_bytes(PACKET_MESSAGE, one, static_cast<std::uint32_t>(one.size())) +
                test::frame_bytes(PACKET_MESSAGE, two, static_cast<std::uint32_t>(two.size())));
    (void)c.read_frame();
  });
  auto client = connect(server);
  ASSERT_TRUE(client) << client.error().fmt();
  EXPECT_GE(client->socket_handle(), 0);
  EXPECT_FALSE(client->has_buffered_input());
  ASSERT_TRUE(client->send_query("one"));
  ASSERT_TRUE(client->send_query("two"));
  auto first = client->read_answer();
  ASSERT_TRUE(first) << first.error().fmt();
  EXPECT_EQ(*first, "answer to one");
  EXPECT_TRUE(client->has_buffered_input());
  auto second = client->read_answer();
  ASSERT_TRUE(second) << second.error().fmt();
  EXPECT_EQ(*second, "answer to two");
  EXPECT_FALSE(client->has_buffered_input());
  client->close();
  EXPECT_FALSE(client->send_query("three"));
  server.wait();
}

// After an I/O error the stream is out of step with the server; a later query must not read the rest of the
// refused frame or a late answer as its own answer.
TEST_F(ClientTest, IoErrorInQueryClosesTheConnection) {
  struct Case {
    const char* name;
    std::function<void(FakeConnection&)> misbehave;  // runs after the first query arrived
    std::string error;
  };
  const std::vector<Case> cases = {
      {"oversized answer",
       [](FakeConnection& c) { c.write_raw(test::frame_bytes(PACKET_DATA, "stale", MAX_PACKET_SIZE + 1)); },
       "IO Error: Packet too large"},
      {"no answer in time", [](FakeConnection&) {}, "IO Error: Connection timed out"},
      {"closed before the type byte", [](FakeConnection& c) { c.close(/*notify=*/false); },
       "IO Error: unexpected end of file"},
      {"closed inside the payload",
       [](FakeConnection& c) {
         c.write_raw(test::frame_bytes(PACKET_MESSAGE, "abc", 10));
         c.close(/*notify=*/true);
       },
       "IO Error: unexpected end of file"},
  };
  for (const Case& x : cases) {
    SCOPED_TRACE(x.name);
    int queries_received = 0;
    FakeTlsServer server(identity_, [&](FakeConnection& c) {
      if (!accept_login(c)) return;
      while (auto frame = c.read_frame()) {
        ++queries_received;
        x.misbehave(c);
      }
    });
    auto client = connect(server, std::chrono::milliseconds(300));
    ASSERT_TRUE(client) << client.error().fmt();
    auto failed = client->query("first");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ClientError::Kind::Io);
    EXPECT_EQ(failed.error().fmt(), x.error);
    EXPECT_FALSE(client->connected());
    expect_not_connected(*client);
    server.wait();
    EXPECT_EQ(queries_received, 1);
  }
}

TEST_F(ClientTest, QueryAfterCloseFailsWithoutWriting) {
  int frames_after_login = 0;
  FakeTlsServer server(identity_, [&](FakeConnection& c) {
    if (!accept_login(c)) return;
    while (c.read_frame()) ++frames_after_login;
  });
  auto client = connect(server);
  ASSERT_TRUE(client) << client.error().fmt();
  client->close();
  expect_not_connected(*client);
  server.wait();
  EXPECT_EQ(frames_after_login, 0);
}

TEST_F(ClientTest, ServerCertificateMustChainToTheAnchorAndNameLocalhost) {
  using test::make_certificate;
  const auto ca = make_certificate({.common_name = "VornDB test CA", .alt_names = "", .is_ca = true});
  const auto other_key = make_certificate({});
  struct Case {
    const char* name;
    test::TestCertificate server;
    const test::TestCertificate* anchor;  // null: the server's own certificate
    std::string error;                    // empty: accepted
  };
  std::vector<Case> cases;
  cases.push_back({"self-signed, trusted", make_certificate({}), nullptr, ""});
  cases.push_back({"self-signed with an empty subject", make_certificate({.common_name = ""}), nullptr, ""});
  cases.push_back({"issued by the trusted CA", make_certificate({.issuer = &ca}), &ca, ""});
  cases.push_back({"names only another host",
                   make_certificate({.common_name = "localhost", .alt_names = "DNS:example.com"}), nullptr,
                   "IO Error: certificate verify failed: hostname mismatch"});
  cases.push_back({"localhost only as common name",
                   make_certificate({.common_name = "localhost", .alt_names = ""}), nullptr,
                   "IO Error: certificate verify failed: hostname mismatch"});
  cases.push_back({"localhost, but not the trusted certificate", make_certificate({}), &identity_,
                   "IO Error: certificate verify failed: self-signed certificate"});
  cases.push_back({"claims the CA as issuer, signed by another key",
                   make_certificate({.issuer = &ca, .signing_key = other_key.key.get()}), &ca,
                   "IO Error: certificate verify failed: certificate signature failure"});
  cases.push_back({"expired", make_certificate({.valid_from_seconds = -7200, .valid_to_seconds = -3600}),
                   nullptr, "IO Error: certificate verify failed: certificate has expired"});
  for (const Case& x : cases) {
    SCOPED_TRACE(x.name);
    write_anchor(x.anchor ? x.anchor->pem() : x.server.pem());
    bool login_received = false;
    FakeTlsServer server(x.server, [&](FakeConnection& c) { login_received = accept_login(c); });
    auto client = connect(server);
    server.wait();
    if (x.error.empty()) {
      EXPECT_TRUE(client) << client.error().fmt();
      EXPECT_TRUE(login_received);
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().fmt(), x.error);
      EXPECT_FALSE(login_received);
    }
  }
}

TEST_F(ClientTest, TrustAnchorFileProblemsAreIoErrors) {
  const std::string key_section = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // nothing: the file is missing
    std::string error;                    // empty: accepted
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "IO Error: No such file or directory: " + anchor_.string()},
      {"empty", "", "IO Error: no certificate found in trust anchor " + anchor_.string()},
      {"only a key", key_section, "IO Error: no certificate found in trust anchor " + anchor_.string()},
      {"certificate that does not decode", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "IO Error: invalid certificate in trust anchor " + anchor_.string()},
      {"key section before the certificate", key_section + identity_.pem(), ""},
  };
  for (const Case& x : cases) {
    SCOPED_TRACE(x.name);
    std::filesystem::remove(anchor_);
    if (x.contents) write_anchor(*x.contents);
    FakeTlsServer server(identity_, [](FakeConnection& c) { accept_login(c); });
    auto client = connect(server);
    if (x.error.empty()) {
      EXPECT_TRUE(client) << client.error().fmt();
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().fmt(), x.error);
    }
  }
}

TEST_F(ClientTest, NoServerListeningIsConnectionRefused) {
  // A port that was just free: bound and released again without listening.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(probe);
  auto client = Client::connect("127.0.0.1", ntohs(address.sin_port), "admin", "pelto", anchor_);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), ClientError::Kind::Io);
  EXPECT_EQ(client.error().fmt(), "IO Error: Connection refused");
}

}  // namespace
}  // namespace vorn::client
