// Network fuzzing of the running server. Several threads open TLS connections and send frames made from
// valid login and statement frames by damaging them: flipped bits, wrong lengths (zero, short, long,
// above the limit), cut frames, wrong types, invalid UTF-8 and JSON fragments, random bytes, a login and
// then garbage, many connections at once, abrupt closes. Meanwhile a healthy client of the client library
// keeps logging in, writing and reading its own rows. Every connection checks what the server owes it for
// the bytes it sent (a model of the framing and of the login's refusals), and after each batch the healthy
// client must get the right answers and the server must still run. Every wait is bounded.
//
// VORNDB_TEST_NET_FUZZ_ROUNDS sets the number of batches and VORNDB_TEST_NET_FUZZ_SEED the seed
// (tests/README.md); a failure names the seed, the round, the worker and the action.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/support/server_fixture.hpp"
#include "vorndb/client.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr std::uint64_t kDefaultSeed = 20261216;
constexpr long long kDefaultRounds = 4;
constexpr int kWorkers = 4;
constexpr int kActionsPerWorker = 4;
constexpr std::chrono::milliseconds kReadTimeout = 10s;
constexpr std::size_t kHeaderBytes = 5;

// The signatures the server accepts (the wire format's list).
constexpr std::string_view kAllowedSignatures[] = {"VornDB-NativeDriver/1", "VornDB-Shell/1",
                                                   "VornDB-PyKit/1", "VornDB-NodeKit/1"};

// The fuzzers' own database; the healthy client's is "keep", which no seed names.
const std::string kFuzzSetup[] = {"CREATE DATABASE fz", "USE fz",
                                  "CREATE TABLE ft (id INT PRIMARY KEY, v TEXT)",
                                  "INSERT INTO ft (id, v) VALUES (1, 'a'), (2, 'b'), (3, NULL)"};

const std::string kStatementSeeds[] = {
    "SELECT 1",
    "SELECT 'text', 2.5, TRUE, NULL",
    "SHOW DATABASES",
    "SHOW TABLES",
    "USE fz",
    "DESCRIBE ft",
    "SELECT * FROM ft WHERE id = 1 OR v = 'a' ORDER BY id LIMIT 3 OFFSET 1",
    "SELECT COUNT(*) FROM ft WHERE v <> 'b'",
    "INSERT INTO ft (id, v) VALUES (7, 'seven')",
    "UPDATE ft SET v = 'b' WHERE id = 7",
    "DELETE FROM ft WHERE id = 7",
    "CREATE TABLE ft2 (id SERIAL PRIMARY KEY, at TIMESTAMP, u UUID, f FLOAT)",
    "SELECT '\xC3\xA9t\xC3\xA9 \xE2\x82\xAC'",
};

// Byte sequences that are not UTF-8: a stray byte, an overlong "/", a surrogate, a code point above
// U+10FFFF, sequences cut short, a lone continuation byte.
const std::string kInvalidUtf8[] = {"\xFF",     "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                    "\xE2\x82", "\x80",     "\xF0\x9F\x98", "\xC3"};
const std::string kJsonFragments[] = {R"({"data":[["1")",
                                      R"(]],"headers":)",
                                      R"("type":"table"})",
                                      R"(\u0000\")",
                                      "{{{{[[[[",
                                      "\0\0"s,
                                      "'\"\\"};

using Rng = std::mt19937_64;

// A number below `n` (n > 0); the modulo bias does not matter here.
std::size_t below(Rng& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }
bool one_in(Rng& rng, std::size_t n) { return below(rng, n) == 0; }
template <typename T, std::size_t N>
const T& any_of(Rng& rng, const T (&items)[N]) {
  return items[below(rng, N)];
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

std::string random_bytes(Rng& rng, std::size_t max_length) {
  std::string bytes(below(rng, max_length + 1), '\0');
  for (char& byte : bytes) byte = static_cast<char>(rng());
  return bytes;
}

std::string frame(std::uint8_t type, const std::string& payload) {
  return frame_header(type, static_cast<std::uint32_t>(payload.size())) + payload;
}

// A payload with a few bytes changed, cut, or with invalid UTF-8 or a JSON fragment put in.
std::string mutate_payload(std::string payload, Rng& rng, std::string& how) {
  const int changes = 1 + static_cast<int>(below(rng, 3));
  for (int i = 0; i < changes; ++i) {
    const std::size_t at = below(rng, payload.size() + 1);
    switch (below(rng, 5)) {
      case 0:
        if (!payload.empty()) payload[at % payload.size()] ^= static_cast<char>(1u << below(rng, 8));
        how += " flip-bit";
        break;
      case 1:
        if (!payload.empty()) payload[at % payload.size()] = static_cast<char>(rng());
        how += " set-byte";
        break;
      case 2:
        payload.insert(at, any_of(rng, kInvalidUtf8));
        how += " invalid-utf8";
        break;
      case 3:
        payload.insert(at, any_of(rng, kJsonFragments));
        how += " json-fragment";
        break;
      default:
        payload.resize(at);
        how += " cut-payload";
        break;
    }
  }
  return payload;
}

void set_length(std::string& bytes, std::uint32_t length) {
  bytes.replace(0, kHeaderBytes, frame_header(static_cast<std::uint8_t>(bytes[0]), length));
}

// The bytes of one damaged frame, made from a frame of `type` and `payload`.
std::string mutate_frame(std::uint8_t type, const std::string& seed_payload, Rng& rng, std::string& how) {
  const std::string payload = one_in(rng, 3) ? seed_payload : mutate_payload(seed_payload, rng, how);
  std::string bytes = frame(type, payload);
  const auto size = static_cast<std::uint32_t>(payload.size());
  switch (below(rng, 10)) {
    case 0:
      for (std::size_t i = 0, n = 1 + below(rng, 3); i < n; ++i) {
        bytes[below(rng, bytes.size())] ^= static_cast<char>(1u << below(rng, 8));
      }
      how += " flip-frame-bits";
      break;
    case 1:
      bytes[0] = static_cast<char>(rng());
      how += " type=" + std::to_string(static_cast<unsigned char>(bytes[0]));
      break;
    case 2:
      set_length(bytes, 0);
      how += " length=0";
      break;
    case 3:
      set_length(bytes, size == 0 ? 0 : static_cast<std::uint32_t>(below(rng, size)));
      how += " length-short";
      break;
    case 4:
      set_length(bytes, size + 1 + static_cast<std::uint32_t>(below(rng, 64)));
      how += " length-long";
      break;
    case 5:
      set_length(bytes, kMaxPayload + 1 + static_cast<std::uint32_t>(below(rng, 0xFFFFFFFFu - kMaxPayload)));
      how += " length-above-limit";
      break;
    case 6:
      bytes.resize(1 + below(rng, bytes.size()));
      how += " cut-frame";
      break;
    case 7:
      bytes += frame(kQuery, any_of(rng, kStatementSeeds));
      how += " two-frames";
      break;
    case 8:
      bytes = random_bytes(rng, 40);
      how += " random-bytes";
      break;
    default:
      break;  // the payload change alone
  }
  return bytes;
}

// The refusal text of a login frame, or nothing when it logs in. A text with invalid UTF-8 never equals
// an ASCII name, before or after the server replaces the invalid bytes, so the raw bytes decide.
std::optional<std::string> refusal_of_login(std::uint8_t type, const std::string& payload) {
  if (type != kLogin) return "Err: Protocol Error";
  const std::size_t first = payload.find('\0');
  const std::size_t second = first == std::string::npos ? first : payload.find('\0', first + 1);
  if (second == std::string::npos) return "Err: Malformed Auth";
  const std::string_view text = payload;
  const std::string_view signature = text.substr(second + 1);
  bool allowed = false;
  for (std::string_view known : kAllowedSignatures) allowed = allowed || known == signature;
  if (!allowed) return "Err: Client Software Unauthorized";
  if (text.substr(0, first) != "admin" || text.substr(first + 1, second - first - 1) != kAdminPassword) {
    return "Err: Auth Failed";
  }
  return std::nullopt;
}

// What the server owes one connection for the bytes sent on it: it frames the byte stream as the wire
// format says, answers the login frame (with the refusal worked out here) and then every whole frame with
// a message or a table, and closes after a refusal or a length above the limit (before the login, the
// login frame's limit).
class ServerModel {
 public:
  enum class Owed { LoginOk, Refusal, Answer, Close };
  struct Step {
    Owed owed;
    std::string refusal;
  };

  // Takes the bytes just sent; returns what the server owes for them, in order.
  std::vector<Step> take(std::string_view sent) {
    std::vector<Step> steps;
    if (closed_) return steps;
    pending_.append(sent);
    while (!closed_ && pending_.size() >= kHeaderBytes) {
      std::uint32_t length = 0;
      for (std::size_t i = 1; i < kHeaderBytes; ++i)
        length = (length << 8) | static_cast<unsigned char>(pending_[i]);
      // Before the login, no frame may be longer than a login can be.
      if (length > (logged_in_ ? kMaxPayload : kMaxLoginPayload)) {
        close_with(steps, {Owed::Close, ""}, kHeaderBytes);
        break;
      }
      if (pending_.size() < kHeaderBytes + length) break;
      const auto type = static_cast<std::uint8_t>(pending_[0]);
      const std::string payload = pending_.substr(kHeaderBytes, length);
      const std::size_t frame_size = kHeaderBytes + length;
      if (logged_in_) {
        steps.push_back({Owed::Answer, ""});
        pending_.erase(0, frame_size);
      } else if (std::optional<std::string> refusal = refusal_of_login(type, payload)) {
        close_with(steps, {Owed::Refusal, *refusal}, frame_size);
      } else {
        logged_in_ = true;
        steps.push_back({Owed::LoginOk, ""});
        pending_.erase(0, frame_size);
      }
    }
    return steps;
  }

  bool logged_in() const { return logged_in_; }
  bool closed() const { return closed_; }
  // Sent bytes the server never reads: its close then resets the connection, which may drop an answer
  // that was on its way.
  bool unread_after_close() const { return unread_after_close_; }

 private:
  void close_with(std::vector<Step>& steps, Step last, std::size_t consumed) {
    const bool refusal = last.owed == Owed::Refusal;
    steps.push_back(std::move(last));
    if (refusal) steps.push_back({Owed::Close, ""});
    closed_ = true;
    unread_after_close_ = pending_.size() > consumed;
    pending_.clear();
  }

  std::string pending_;
  bool logged_in_ = false;
  bool closed_ = false;
  bool unread_after_close_ = false;
};

// A frame as text for failure messages: "0x12 Err: Auth Failed", or "no frame".
std::string shown(const std::optional<Frame>& frame) {
  if (!frame) return "no frame";
  char type[8];
  std::snprintf(type, sizeof type, "0x%02x ", frame->type);
  return type + frame->payload;
}

// Whether `text` is UTF-8: the JSON writer refuses to write a string that is not.
bool is_utf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// An answer to a statement: a UTF-8 message, or a JSON table whose rows are as wide as its headers.
void expect_statement_answer(const Frame& answer) {
  ASSERT_TRUE(answer.type == kMessage || answer.type == kData) << "answer type " << int{answer.type};
  ASSERT_TRUE(is_utf8(answer.payload)) << answer.payload;
  if (answer.type == kMessage) return;
  // The members in their order ("data", "headers", "type"), which the JSON reader does not keep.
  ASSERT_TRUE(answer.payload.starts_with(R"({"data":[)") &&
              answer.payload.ends_with(R"(],"type":"table"})") &&
              answer.payload.find(R"(],"headers":[)") != std::string::npos)
      << answer.payload;
  const nlohmann::json table = nlohmann::json::parse(answer.payload, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(table.is_object() && table.size() == 3) << answer.payload;
  ASSERT_TRUE(table.contains("data") && table.contains("headers") && table.contains("type"))
      << answer.payload;
  ASSERT_TRUE(table["data"].is_array() && table["headers"].is_array()) << answer.payload;
  for (const nlohmann::json& row : table["data"]) {
    ASSERT_TRUE(row.is_array() && row.size() == table["headers"].size()) << answer.payload;
    for (const nlohmann::json& cell : row) ASSERT_TRUE(cell.is_string()) << answer.payload;
  }
}

// One fuzzing connection: sends bytes and checks at once what the server owes for them.
class FuzzConnection {
 public:
  explicit FuzzConnection(const ServerProcess& server)
      : client_(server.port(), server.cert_file(), kReadTimeout) {}

  // False once the connection is closed; the caller stops sending then.
  bool send(const std::string& bytes) {
    if (model_.closed()) return false;
    EXPECT_TRUE(client_.send_bytes(bytes)) << "the server stopped taking bytes";
    for (const ServerModel::Step& step : model_.take(bytes)) {
      switch (step.owed) {
        case ServerModel::Owed::LoginOk:
          EXPECT_EQ(shown(client_.read_frame()), shown(Frame{kLoginOk, "OK"}));
          break;
        case ServerModel::Owed::Refusal: {
          std::optional<Frame> answer = client_.read_frame();
          if (answer || !model_.unread_after_close()) {
            EXPECT_EQ(shown(answer), shown(Frame{kLoginRefused, step.refusal}));
          }
          break;
        }
        case ServerModel::Owed::Answer: {
          std::optional<Frame> answer = client_.read_frame();
          EXPECT_TRUE(answer) << "no answer to a whole frame";
          if (!answer) return false;
          expect_statement_answer(*answer);
          answers_.push_back(std::move(*answer));
          break;
        }
        case ServerModel::Owed::Close:
          EXPECT_TRUE(client_.closed_by_server()) << "the server kept the connection";
          break;
      }
    }
    return !model_.closed();
  }

  // send() in pieces of random sizes, each its own TLS record, with pauses of up to 3 ms between them, so
  // frames arrive split across reads and the server's waits for the rest of a frame end in between.
  bool send_in_pieces(const std::string& bytes, Rng& rng) {
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t piece = 1 + below(rng, (bytes.size() - at + 2) / 3);
      if (!send(bytes.substr(at, piece))) return false;
      at += piece;
      std::this_thread::sleep_for(std::chrono::milliseconds(below(rng, 4)));
    }
    return !model_.closed();
  }

  bool log_in() { return send(frame(kLogin, login_payload("admin", kAdminPassword))) && model_.logged_in(); }
  bool logged_in() const { return model_.logged_in(); }
  // The answers to statements so far, in order.
  const std::vector<Frame>& answers() const { return answers_; }

  // Either the TLS close notification and a half close, after which the server must close as well,
  // whether it was between frames or inside one; or nothing, and the destructor drops the socket.
  void end(Rng& rng, std::string& how) {
    if (model_.closed()) return;
    if (one_in(rng, 2)) {
      how += " abrupt-close";
      return;
    }
    how += " close-notify";
    client_.close_write();
    EXPECT_TRUE(client_.closed_by_server()) << "the server kept a connection its client ended";
  }

 private:
  TlsTestClient client_;
  ServerModel model_;
  std::vector<Frame> answers_;
};

// A plain TCP connection that sends bytes that are no TLS handshake (or nothing) and half closes: the
// server must drop it.
void send_plain_tcp(const ServerProcess& server, Rng& rng, std::string& how) {
  const int fd = connect_tcp(server.port());
  ASSERT_GE(fd, 0);
  std::string bytes = one_in(rng, 2) ? "\x16\x03\x01"s + random_bytes(rng, 60) : random_bytes(rng, 60);
  how += " plain-tcp bytes=" + std::to_string(bytes.size());
  if (!bytes.empty()) (void)::write(fd, bytes.data(), bytes.size());
  if (one_in(rng, 3)) {
    how += " abrupt-close";
  } else {
    ::shutdown(fd, SHUT_WR);
    pollfd waiting{fd, POLLIN, 0};
    char buffer[256];
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
    while (!closed && std::chrono::steady_clock::now() < deadline && ::poll(&waiting, 1, 1000) >= 0) {
      if (waiting.revents != 0) closed = ::read(fd, buffer, sizeof buffer) <= 0;
    }
    EXPECT_TRUE(closed) << "the server kept a connection without TLS";
  }
  ::close(fd);
}

// The healthy client: it logs in with the client library, writes one row of its own table at each step
// and reads back what it wrote; every few steps a new connection logs in as well.
class HealthyClient {
 public:
  explicit HealthyClient(const ServerProcess& server) : server_(server) {}

  void set_up() {
    client_ = connect();
    ASSERT_TRUE(client_);
    EXPECT_EQ(ask(*client_, "CREATE DATABASE keep"), "Query OK. Database 'keep' created.");
    EXPECT_EQ(ask(*client_, "USE keep"), "Database changed to 'keep'.");
    EXPECT_EQ(ask(*client_, "CREATE TABLE ledger (id INT PRIMARY KEY, note TEXT)"),
              "Query OK. Table 'ledger' created.");
  }

  void step() {
    ASSERT_TRUE(client_);
    const std::string id = std::to_string(rows_);
    EXPECT_EQ(ask(*client_, "INSERT INTO ledger (id, note) VALUES (" + id + ", 'row " + id + "')"),
              "Inserted 1 rows");
    ++rows_;
    EXPECT_EQ(ask(*client_, "SELECT note FROM ledger WHERE id = " + id), one_cell_table("note", "row " + id));
    EXPECT_EQ(ask(*client_, "SELECT COUNT(*) FROM ledger"),
              one_cell_table("COUNT(*)", std::to_string(rows_)));
    if (rows_ % 8 == 0) fresh_login();
  }

  void fresh_login() {
    std::optional<client::Client> fresh = connect();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(ask(*fresh, "USE keep"), "Database changed to 'keep'.");
    EXPECT_EQ(ask(*fresh, "SELECT COUNT(*) FROM ledger"), one_cell_table("COUNT(*)", std::to_string(rows_)));
  }

 private:
  std::optional<client::Client> connect() {
    auto connected = client::Client::for_test_connect("127.0.0.1", server_.port(), "admin", kAdminPassword,
                                                      server_.cert_file(), kReadTimeout);
    if (!connected) {
      ADD_FAILURE() << "the healthy client cannot log in: " << connected.error().fmt();
      return std::nullopt;
    }
    return std::move(*connected);
  }

  static std::string ask(client::Client& client, const std::string& statement) {
    auto answer = client.query(statement);
    return answer ? *answer : "<" + answer.error().fmt() + ">";
  }

  const ServerProcess& server_;
  std::optional<client::Client> client_;
  int rows_ = 0;
};

class NetworkFuzzTest : public RunningServer {
 protected:
  // One action of a worker, picked by `rng`; `how` collects what it did for a failure's message.
  void run_action(Rng& rng, std::string& how) {
    switch (below(rng, 13)) {
      case 0:
      case 1:
      case 2:
        return damaged_login(rng, how);
      case 3:
      case 4:
      case 5:
        return login_then_damaged_frames(rng, how);
      case 6:
      case 12:
        return pipelined_statements(rng, how);
      case 7:
        return login_then_random_bytes(rng, how);
      case 8:
        return send_plain_tcp(server_, rng, how);
      case 9:
        return close_while_answering(rng, how);
      case 10:
        return wrong_first_frame(rng, how);
      default:
        return many_connections(rng, how);
    }
  }

  // A damaged login frame; when it still logs in, a few damaged statements follow.
  void damaged_login(Rng& rng, std::string& how) {
    how += "damaged-login:";
    static const std::string kLoginSeeds[] = {
        login_payload("admin", kAdminPassword), login_payload("admin", kAdminPassword, "VornDB-Shell/1"),
        login_payload("admin", "wrong"), login_payload("nobody", kAdminPassword), login_payload("", "")};
    FuzzConnection connection(server_);
    if (!connection.send(mutate_frame(kLogin, any_of(rng, kLoginSeeds), rng, how))) return;
    for (int i = 0; i < 3 && connection.logged_in(); ++i) {
      how += " |";
      if (!connection.send(mutate_frame(kQuery, any_of(rng, kStatementSeeds), rng, how))) return;
    }
    connection.end(rng, how);
  }

  void login_then_damaged_frames(Rng& rng, std::string& how) {
    how += "login-then-damaged-frames:";
    FuzzConnection connection(server_);
    ASSERT_TRUE(connection.log_in());
    if (one_in(rng, 2) && !connection.send(frame(kQuery, "USE fz"))) return;
    const bool in_pieces = one_in(rng, 3);
    for (std::size_t i = 0, n = 1 + below(rng, 6); i < n; ++i) {
      how += in_pieces ? " |pieces" : " |";
      const std::string bytes = mutate_frame(kQuery, any_of(rng, kStatementSeeds), rng, how);
      if (!(in_pieces ? connection.send_in_pieces(bytes, rng) : connection.send(bytes))) return;
    }
    connection.end(rng, how);
  }

  // Statements sent without waiting for the answers, some damaged, in one write or in pieces: the
  // answers come back whole and in order.
  void pipelined_statements(Rng& rng, std::string& how) {
    const std::size_t count = 2 + below(rng, 9);
    const bool in_pieces = one_in(rng, 2);
    how += "pipelined-statements n=" + std::to_string(count) + (in_pieces ? " in-pieces:" : ":");
    std::string bytes;
    std::vector<std::optional<Frame>> expected;
    for (std::size_t i = 0; i < count; ++i) {
      if (one_in(rng, 4)) {
        bytes += frame(kQuery, mutate_payload(any_of(rng, kStatementSeeds), rng, how));
        expected.emplace_back();
      } else {
        const std::string number = std::to_string(i);
        bytes += frame(kQuery, "SELECT " + number);
        expected.push_back(Frame{kData, one_cell_table(number, number)});
      }
    }
    FuzzConnection connection(server_);
    ASSERT_TRUE(connection.log_in());
    if (in_pieces) {
      connection.send_in_pieces(bytes, rng);
    } else {
      connection.send(bytes);
    }
    ASSERT_EQ(connection.answers().size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      if (expected[i]) {
        EXPECT_EQ(shown(connection.answers()[i]), shown(*expected[i])) << "answer " << i;
      }
    }
    connection.end(rng, how);
  }

  void login_then_random_bytes(Rng& rng, std::string& how) {
    how += "login-then-random-bytes:";
    FuzzConnection connection(server_);
    ASSERT_TRUE(connection.log_in());
    for (std::size_t i = 0, n = 1 + below(rng, 4); i < n; ++i) {
      if (!connection.send(random_bytes(rng, 48))) return;
    }
    connection.end(rng, how);
  }

  // Any bytes but a login frame first, the conversation never starting.
  void wrong_first_frame(Rng& rng, std::string& how) {
    how += "wrong-first-frame:";
    FuzzConnection connection(server_);
    const std::string bytes =
        one_in(rng, 2) ? random_bytes(rng, 48) : mutate_frame(kQuery, any_of(rng, kStatementSeeds), rng, how);
    if (connection.send(bytes)) connection.end(rng, how);
  }

  // A login or a statement whose answer the client never reads: the server's write meets a closed
  // connection, during the password check or while the statement runs.
  void close_while_answering(Rng& rng, std::string& how) {
    how += "close-while-answering";
    TlsTestClient client(server_.port(), server_.cert_file(), kReadTimeout);
    if (one_in(rng, 3)) {
      how += " login";
      ASSERT_TRUE(client.send_frame(kLogin, login_payload("admin", kAdminPassword)));
      return;
    }
    ASSERT_EQ(shown(client.login()), shown(Frame{kLoginOk, "OK"}));
    ASSERT_TRUE(client.send_frame(kQuery, one_in(rng, 2) ? "SHOW DATABASES" : "SELECT * FROM ft"));
    if (one_in(rng, 2)) std::this_thread::sleep_for(std::chrono::milliseconds(below(rng, 5)));
  }

  // Many connections open at once, in every state: logged in, silent after the handshake, inside a
  // frame; then all closed, abruptly or with a close notification, in random order.
  void many_connections(Rng& rng, std::string& how) {
    const std::size_t count = 8 + below(rng, 25);
    how += "many-connections n=" + std::to_string(count) + ":";
    std::vector<std::unique_ptr<FuzzConnection>> connections;
    for (std::size_t i = 0; i < count; ++i) {
      auto connection = std::make_unique<FuzzConnection>(server_);
      switch (below(rng, 8)) {
        case 0:
          if (!connection->log_in()) return;
          break;
        case 1:
          if (connection->log_in()) connection->send(frame_header(kQuery, 100) + "SELECT");
          break;
        case 2:
        case 3:
        case 4:
          connection->send(frame_header(kLogin, 40) + "adm");
          break;
        default:
          break;  // silent after the handshake
      }
      connections.push_back(std::move(connection));
    }
    while (!connections.empty()) {
      const std::size_t at = below(rng, connections.size());
      connections[at]->end(rng, how);
      connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
};

TEST_F(NetworkFuzzTest, DamagedFramesAndConnectionsLeaveTheServerServingAHealthyClient) {
  const std::uint64_t seed = env_number("VORNDB_TEST_NET_FUZZ_SEED", kDefaultSeed);
  const std::uint64_t rounds = env_number("VORNDB_TEST_NET_FUZZ_ROUNDS", kDefaultRounds);
  SCOPED_TRACE("VORNDB_TEST_NET_FUZZ_SEED=" + std::to_string(seed));
  {
    auto setup = admin_client(server_);
    for (const std::string& statement : kFuzzSetup) ASSERT_TRUE(setup->query(statement));
  }
  HealthyClient healthy(server_);
  ASSERT_NO_FATAL_FAILURE(healthy.set_up());

  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t round = 0; round < rounds && !HasFailure(); ++round) {
    std::atomic<bool> batch_done{false};
    std::thread healthy_thread([&] {
      while (!batch_done && !HasFailure()) {
        healthy.step();
        std::this_thread::sleep_for(10ms);
      }
    });
    std::vector<std::thread> workers;
    for (int worker = 0; worker < kWorkers; ++worker) {
      workers.emplace_back([&, worker] {
        std::seed_seq seeds{seed, round, static_cast<std::uint64_t>(worker)};
        Rng rng(seeds);
        for (int action = 0; action < kActionsPerWorker && !HasFailure(); ++action) {
          const std::string where = "round " + std::to_string(round) + " worker " + std::to_string(worker) +
                                    " action " + std::to_string(action);
          SCOPED_TRACE(where);
          std::string how;
          try {
            run_action(rng, how);
          } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
          }
          if (HasFailure()) std::printf("network fuzz: %s did %s\n", where.c_str(), how.c_str());
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    batch_done = true;
    healthy_thread.join();

    ASSERT_TRUE(server_.running()) << "the server ended in round " << round << ": " << server_.stderr_text();
    healthy.step();
    healthy.fresh_login();
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("network fuzz: %llu rounds of %d actions in %lld ms\n", static_cast<unsigned long long>(rounds),
              kWorkers * kActionsPerWorker, static_cast<long long>(elapsed.count()));
  EXPECT_EQ(server_.stop(), 0) << server_.stderr_text();
}

}  // namespace
}  // namespace vorn::e2e
