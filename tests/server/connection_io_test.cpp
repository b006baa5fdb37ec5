#include "lib/connection_io.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "security/certificate.hpp"
#include "security/tls_config.hpp"
#include "support/temp_dir.hpp"

namespace vorn::server {
namespace {

using protocol::Packet;
using protocol::PacketError;
using ClientStream = asio::ssl::stream<asio::ip::tcp::socket>;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string frame(std::uint8_t type, const std::string& payload) {
  return *protocol::encode_packet({type, payload});
}

std::string header(std::uint8_t type, std::uint32_t length) {
  const auto bytes = protocol::encode_header(type, length);
  return std::string(bytes.data(), bytes.size());
}

// A real TLS connection on the loopback interface: the server side is a ConnectionIo and runs `server`, the
// client side is an Asio TLS stream and runs `client`, both on this thread's io_context.
class ConnectionIoTest : public ::testing::Test {
 protected:
  using ServerSide = std::function<asio::awaitable<void>(ConnectionIo&)>;
  using ClientSide = std::function<asio::awaitable<void>(ClientStream&)>;

  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    std::ostringstream console;
    ASSERT_TRUE(security::ensure_certificates(*dir_ / "server.crt", *dir_ / "server.key", console).is_ok());
    auto context = security::load_server_tls(*dir_ / "server.crt", *dir_ / "server.key");
    ASSERT_TRUE(context.is_ok()) << context.error();
    server_context_ = new std::shared_ptr<asio::ssl::context>(*context);
  }
  static void TearDownTestSuite() {
    delete server_context_;
    delete dir_;
  }

  void run(const ServerSide& server, const ClientSide& client) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ssl::context client_context(asio::ssl::context::tls_client);
    ClientStream client_stream(io, client_context);
    auto fail_on_exception = [](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          ConnectionIo connection(co_await acceptor.async_accept(asio::use_awaitable), **server_context_);
          const std::error_code handshake = co_await connection.handshake();
          EXPECT_FALSE(handshake) << handshake.message();
          if (!handshake) co_await server(connection);
        },
        fail_on_exception);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await client_stream.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
          co_await client_stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
          co_await client(client_stream);
        },
        fail_on_exception);
    io.run();
  }

  // Returns once `flag` is set, letting the other side run on this thread's io_context meanwhile.
  static asio::awaitable<void> wait_until(const std::atomic<bool>& flag) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!flag) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // Runs `job` on a thread of its own holding a JobTurn, as a statement job does, and returns once it ended.
  static asio::awaitable<void> on_job_thread(ConnectionIo& io, const std::function<void()>& job) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
      {
        const ConnectionIo::JobTurn turn(io);
        job();
      }
      done = true;
    });
    co_await wait_until(done);
    thread.join();
  }

  // Everything the peer sends until the connection ends.
  static asio::awaitable<std::string> read_to_end(ClientStream& stream) {
    std::string received;
    char buffer[65536];
    while (true) {
      auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer), kAsTuple);
      received.append(buffer, n);
      if (error) co_return received;
    }
  }

  // The client sends `bytes`, then ends its side (with a TLS close notification when asked) and waits until
  // the server has gone.
  static ClientSide send_then_close(std::string bytes, bool close_notify) {
    return [bytes, close_notify](ClientStream& stream) -> asio::awaitable<void> {
      co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
      if (close_notify) {
        co_await stream.async_shutdown(kAsTuple);
      } else {
        stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send);
        co_await read_to_end(stream);
      }
    };
  }

  static test::TempDir* dir_;
  static std::shared_ptr<asio::ssl::context>* server_context_;
};
test::TempDir* ConnectionIoTest::dir_ = nullptr;
std::shared_ptr<asio::ssl::context>* ConnectionIoTest::server_context_ = nullptr;

// What one read gave: a packet, the end of the conversation, or an error.
struct Read {
  enum Kind { Got, Closed, Failed } kind;
  Packet packet = {};
  std::error_code error = {};
};
Read got(std::uint8_t type, std::string payload) { return {Read::Got, {type, std::move(payload)}}; }
const Read kClosed{Read::Closed};
Read failed(PacketError error) { return {Read::Failed, {}, error}; }

void expect_read(const ReadResult& result, const Read& expected) {
  switch (expected.kind) {
    case Read::Got:
      ASSERT_TRUE(result.packet.has_value()) << result.error.message();
      EXPECT_EQ(result.packet->packet_type, expected.packet.packet_type);
      EXPECT_TRUE(result.packet->payload == expected.packet.payload);
      EXPECT_FALSE(result.error);
      break;
    case Read::Closed:
      EXPECT_TRUE(result.closed()) << result.error.message();
      break;
    case Read::Failed:
      EXPECT_FALSE(result.packet.has_value());
      EXPECT_EQ(result.error, expected.error) << result.error.message();
      break;
  }
}

// The coroutine's reads and a job's reads take the same frames and end the same way.
class ConnectionIoReads : public ConnectionIoTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectionIoReads, FrameSizesAndEndsAsThePeerSentThem) {
  const bool on_job = GetParam();
  const std::string largest(protocol::MAX_PACKET_SIZE, 'z');
  struct Case {
    const char* name;
    std::string sent;
    bool close_notify;
    bool login_frame;
    std::vector<Read> reads;
  };
  using protocol::MAX_LOGIN_PAYLOAD;
  using protocol::MAX_PACKET_SIZE;
  using protocol::PACKET_LOGIN;
  using protocol::PACKET_MESSAGE;
  using protocol::PACKET_QUERY;
  const Case cases[] = {
      {"nothing sent", "", false, false, {kClosed}},
      {"close between frames",
       frame(PACKET_QUERY, "SELECT 1"),
       false,
       false,
       {got(PACKET_QUERY, "SELECT 1"), kClosed}},
      {"close notify between frames",
       frame(PACKET_QUERY, "x"),
       true,
       false,
       {got(PACKET_QUERY, "x"), kClosed}},
      {"empty payload", frame(PACKET_MESSAGE, ""), false, false, {got(PACKET_MESSAGE, ""), kClosed}},
      {"two frames back to back",
       frame(PACKET_LOGIN, "a") + frame(0x7F, "bc"),
       false,
       false,
       {got(PACKET_LOGIN, "a"), got(0x7F, "bc"), kClosed}},
      {"close after the type byte", "\x20", false, false, {failed(PacketError::unexpected_eof)}},
      {"close inside the length",
       std::string("\x20\x00\x00", 3),
       false,
       false,
       {failed(PacketError::unexpected_eof)}},
      {"close inside the payload",
       header(PACKET_QUERY, 10) + "abc",
       false,
       false,
       {failed(PacketError::unexpected_eof)}},
      {"close notify inside the payload",
       header(PACKET_QUERY, 10) + "abc",
       true,
       false,
       {failed(PacketError::unexpected_eof)}},
      {"largest payload", frame(PACKET_QUERY, largest), false, false, {got(PACKET_QUERY, largest), kClosed}},
      {"one byte over the limit",
       header(PACKET_QUERY, MAX_PACKET_SIZE + 1) + "xyz",
       false,
       false,
       {failed(PacketError::too_large)}},
      {"login frame at its limit",
       frame(PACKET_LOGIN, std::string(MAX_LOGIN_PAYLOAD, 'l')),
       false,
       true,
       {got(PACKET_LOGIN, std::string(MAX_LOGIN_PAYLOAD, 'l')), kClosed}},
      {"login frame one byte over its limit, refused at its header",
       header(PACKET_LOGIN, MAX_LOGIN_PAYLOAD + 1),
       false,
       true,
       {failed(PacketError::login_too_large)}},
      {"login frame over the packet limit",
       header(PACKET_LOGIN, MAX_PACKET_SIZE + 1),
       false,
       true,
       {failed(PacketError::too_large)}},
  };
  for (const Case& c : cases) {
    if (on_job && c.login_frame) continue;  // the login is read by the coroutine only
    SCOPED_TRACE(c.name);
    std::vector<ReadResult> results;
    run(
        [&](ConnectionIo& io) -> asio::awaitable<void> {
          if (on_job) {
            co_await on_job_thread(io, [&] {
              for (std::size_t i = 0; i < c.reads.size(); ++i) {
                results.push_back(io.read_now(std::chrono::seconds(20)).result);
              }
            });
            co_return;
          }
          for (std::size_t i = 0; i < c.reads.size(); ++i) {
            // One co_await per statement: g++ 12 mishandles two in one conditional expression.
            ReadResult result = co_await io.read_packet(c.login_frame);
            results.push_back(std::move(result));
          }
        },
        send_then_close(c.sent, c.close_notify));
    ASSERT_EQ(results.size(), c.reads.size());
    for (std::size_t i = 0; i < results.size(); ++i) expect_read(results[i], c.reads[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(CoroutineAndJob, ConnectionIoReads, ::testing::Bool());

// A statement job serves the connection from its own thread: read_now takes what has arrived and waits only
// as long as it was told, write_now answers in between or gives a large answer back, and after the job the
// coroutine reads what arrived meanwhile and writes what the job gave back. The same with a spin that covers
// every wait: the statement that arrives during it is read, and a spin that meets nothing ends idle.
class ConnectionIoJobServes : public ConnectionIoTest,
                              public ::testing::WithParamInterface<std::chrono::microseconds> {};

TEST_P(ConnectionIoJobServes, UntilIdleAndTheCoroutineTakesOver) {
  const std::chrono::microseconds spin = GetParam();
  using protocol::PACKET_MESSAGE;
  using protocol::PACKET_QUERY;
  const std::string large(1 << 20, 'x');
  std::vector<PolledRead> polled;
  std::vector<ReadResult> coroutine_reads;
  NowWrite small_answer;
  NowWrite large_answer;
  std::string client_got;
  run(
      [&](ConnectionIo& io) -> asio::awaitable<void> {
        coroutine_reads.push_back(co_await io.read_packet());  // A
        co_await on_job_thread(io, [&] {
          polled.push_back(io.read_now(std::chrono::seconds(5), spin));        // B, sent with A
          polled.push_back(io.read_now(std::chrono::milliseconds(20), spin));  // nothing more: idle
          large_answer = io.write_now({PACKET_MESSAGE, large});
          small_answer = io.write_now({PACKET_MESSAGE, "go"});
          polled.push_back(io.read_now(std::chrono::seconds(5), spin));  // C, sent after "go" with D
        });
        coroutine_reads.push_back(co_await io.read_packet());  // D
        if (large_answer.deferred) {
          EXPECT_FALSE(co_await io.write_packet(large_answer.deferred->packet_type,
                                                std::move(large_answer.deferred->payload)));
        }
        coroutine_reads.push_back(co_await io.read_packet());  // the client closed
      },
      [&](ClientStream& stream) -> asio::awaitable<void> {
        const std::string two = frame(PACKET_QUERY, "A") + frame(PACKET_QUERY, "BB");
        co_await asio::async_write(stream, asio::buffer(two), asio::use_awaitable);
        std::string go(protocol::kHeaderSize + 2, '\0');
        co_await asio::async_read(stream, asio::buffer(go), asio::use_awaitable);
        const std::string more = frame(PACKET_QUERY, "CCC") + frame(PACKET_QUERY, "DDDD");
        co_await asio::async_write(stream, asio::buffer(more), asio::use_awaitable);
        std::string rest(protocol::kHeaderSize + large.size(), '\0');
        co_await asio::async_read(stream, asio::buffer(rest), asio::use_awaitable);
        client_got = go + rest;
        stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send);
        co_await read_to_end(stream);
      });
  ASSERT_EQ(polled.size(), 3u);
  expect_read(polled[0].result, got(PACKET_QUERY, "BB"));
  EXPECT_TRUE(polled[1].idle);
  EXPECT_TRUE(polled[1].result.closed());
  EXPECT_FALSE(polled[2].idle);
  expect_read(polled[2].result, got(PACKET_QUERY, "CCC"));
  ASSERT_EQ(coroutine_reads.size(), 3u);
  expect_read(coroutine_reads[0], got(PACKET_QUERY, "A"));
  expect_read(coroutine_reads[1], got(PACKET_QUERY, "DDDD"));
  expect_read(coroutine_reads[2], kClosed);
  EXPECT_FALSE(small_answer.error || small_answer.deferred);
  EXPECT_FALSE(large_answer.error);
  ASSERT_TRUE(large_answer.deferred);  // given back whole, for the coroutine to write
  EXPECT_TRUE(client_got == frame(PACKET_MESSAGE, "go") + frame(PACKET_MESSAGE, large));
}

INSTANTIATE_TEST_SUITE_P(WithoutAndWithSpin, ConnectionIoJobServes,
                         ::testing::Values(std::chrono::microseconds::zero(),
                                           std::chrono::microseconds(10'000'000)));

// A large frame comes in several TLS records, and one read of the socket may take more than the record it
// decrypts: the rest waits in the read BIO, where the socket's readiness does not show it. read_now must
// take it from there instead of waiting out its time for the socket (with a spin or without).
TEST_F(ConnectionIoTest, ReadNowTakesLargeFramesWhoseRecordsAllArrived) {
  // Each small enough to sit whole in the server's socket before it is read.
  const std::vector<std::string> payloads = {std::string(70 * 1024, 'a'), std::string(90 * 1024, 'b'), "c",
                                             std::string(40 * 1024, 'd')};
  std::vector<PolledRead> polled;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> sent{0};
  run(
      [&](ConnectionIo& io) -> asio::awaitable<void> {
        co_await on_job_thread(io, [&] {
          // The wait is long enough for every frame to arrive, and far shorter than the test's own limit.
          for (std::size_t i = 0; i < payloads.size(); ++i) {
            while (sent < i + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            polled.push_back(io.read_now(std::chrono::seconds(3), std::chrono::microseconds(i % 2 ? 50 : 0)));
            if (polled.back().idle || io.write_now({protocol::PACKET_MESSAGE, "ok"}).error) break;
          }
        });
        done = true;
      },
      [&](ClientStream& stream) -> asio::awaitable<void> {
        // As a client does: the next frame only after the answer to the last one.
        for (const std::string& payload : payloads) {
          const std::string whole = frame(protocol::PACKET_QUERY, payload);
          co_await asio::async_write(stream, asio::buffer(whole), asio::use_awaitable);
          ++sent;
          std::string answer(protocol::kHeaderSize + 2, '\0');
          auto [error, n] = co_await asio::async_read(stream, asio::buffer(answer), kAsTuple);
          if (error) break;
        }
        co_await wait_until(done);
        stream.next_layer().close();
      });
  ASSERT_EQ(polled.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(polled[i].idle);
    expect_read(polled[i].result, got(protocol::PACKET_QUERY, payloads[i]));
  }
}

// A client that stops reading: the job's writes never wait, what the socket did not take stays left over,
// later answers are given back rather than sent past it, and once the coroutine has sent it the client reads
// every answer whole and in order, then what the coroutine wrote after it.
TEST_F(ConnectionIoTest, WhatAClientThatStoppedReadingDidNotTakeIsSentFirstByTheCoroutine) {
  std::string expected;
  NowWrite last;
  NowWrite after_left_over;
  std::size_t answers = 0;
  std::atomic<bool> job_done{false};
  std::string received;
  run(
      [&](ConnectionIo& io) -> asio::awaitable<void> {
        co_await on_job_thread(io, [&] {
          // The socket's buffers hold a few MB at most; the bound only keeps a broken write from looping.
          while (answers < 100'000 && !io.has_left_over()) {
            Packet answer{protocol::PACKET_DATA,
                          std::to_string(answers) + std::string(1000, 'a' + answers % 26)};
            expected += frame(answer.packet_type, answer.payload);
            ++answers;
            last = io.write_now(std::move(answer));
            if (last.error || last.deferred) break;
          }
          after_left_over = io.write_now({protocol::PACKET_MESSAGE, "given back"});
        });
        job_done = true;
        EXPECT_FALSE(co_await io.send_left_over());
        EXPECT_FALSE(io.has_left_over());
        EXPECT_FALSE(co_await io.write_packet(protocol::PACKET_MESSAGE, "after"));
        co_await io.read_packet();  // until the client has read everything and closed
      },
      [&](ClientStream& stream) -> asio::awaitable<void> {
        co_await wait_until(job_done);
        std::string frames(expected.size() + frame(protocol::PACKET_MESSAGE, "after").size(), '\0');
        auto [error, n] = co_await asio::async_read(stream, asio::buffer(frames), kAsTuple);
        received = frames.substr(0, n);
        stream.next_layer().close();
      });
  EXPECT_FALSE(last.error) << last.error.message();
  EXPECT_FALSE(last.deferred);
  ASSERT_LT(answers, 100'000u) << "every answer was taken";
  ASSERT_TRUE(after_left_over.deferred);
  EXPECT_EQ(after_left_over.deferred->payload, "given back");
  expected += frame(protocol::PACKET_MESSAGE, "after");
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST_F(ConnectionIoTest, CoroutineWritesWholeFramesOfAnySize) {
  // 100 KiB goes out in several pieces; a payload above the reader's limit is still sent.
  const std::vector<Packet> packets = {
      {protocol::PACKET_LOGIN_OK, "OK"},
      {protocol::PACKET_DATA, ""},
      {protocol::PACKET_MESSAGE, std::string(100 * 1024, 'm')},
      {protocol::PACKET_MESSAGE, std::string(protocol::MAX_PACKET_SIZE + 1, 'b')}};
  std::string expected;
  for (const Packet& packet : packets) expected += frame(packet.packet_type, packet.payload);
  std::vector<std::error_code> errors;
  std::string received;
  run(
      [&](ConnectionIo& io) -> asio::awaitable<void> {
        for (const Packet& packet : packets) {
          errors.push_back(co_await io.write_packet(packet.packet_type, packet.payload));
        }
        co_await io.read_packet();  // until the client has read everything and closed
      },
      [&](ClientStream& stream) -> asio::awaitable<void> {
        std::string frames(expected.size(), '\0');
        auto [error, n] = co_await asio::async_read(stream, asio::buffer(frames), kAsTuple);
        received = frames.substr(0, n);
        stream.next_layer().close();
      });
  for (const std::error_code& error : errors) EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

}  // namespace
}  // namespace vorn::server
