#include "protocol/packet.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "protocol/now_write.hpp"
#include "protocol/packet_reader.hpp"
#include "protocol/packet_stream.hpp"
#include "protocol/utf8.hpp"
#include "security/certificate.hpp"
#include "security/tls_config.hpp"
#include "support/temp_dir.hpp"

namespace vorn::protocol {
namespace {

std::string frame(std::uint8_t type, const std::string& payload) { return *encode_packet({type, payload}); }

std::string header(std::uint8_t type, std::uint32_t length) {
  const auto bytes = encode_header(type, length);
  return std::string(bytes.data(), bytes.size());
}

TEST(PacketCodec, HeaderIsTypeThenBigEndianLength) {
  EXPECT_EQ(header(0x20, 0x01020304), std::string("\x20\x01\x02\x03\x04", 5));
  EXPECT_EQ(decode_length("\x00\xA0\x00\x00"), MAX_PACKET_SIZE);
  EXPECT_EQ(decode_length("\xFF\xFF\xFF\xFF"), 0xFFFFFFFFu);
  EXPECT_EQ(frame(PACKET_LOGIN_OK, "OK"), std::string("\x11\x00\x00\x00\x02OK", 7));
}

TEST(PacketCodec, DecoderSaysCompleteNeedMoreOrTooLarge) {
  const std::string largest = header(PACKET_QUERY, MAX_PACKET_SIZE) + std::string(MAX_PACKET_SIZE, 'q');
  struct Case {
    const char* name;
    std::string bytes;
    DecodeStatus status;
    std::size_t consumed;
    std::string payload;
  };
  const Case cases[] = {
      {"no bytes", "", DecodeStatus::NeedMore, 0, ""},
      {"header cut", header(PACKET_QUERY, 3).substr(0, 4), DecodeStatus::NeedMore, 0, ""},
      {"payload cut", header(PACKET_QUERY, 3) + "ab", DecodeStatus::NeedMore, 0, ""},
      {"empty payload", header(PACKET_MESSAGE, 0), DecodeStatus::Complete, 5, ""},
      {"frame with a following one", frame(PACKET_QUERY, "abc") + frame(PACKET_QUERY, "d"),
       DecodeStatus::Complete, 8, "abc"},
      {"largest length, payload not there yet", header(PACKET_QUERY, MAX_PACKET_SIZE), DecodeStatus::NeedMore,
       0, ""},
      {"largest length, whole payload", largest, DecodeStatus::Complete, largest.size(),
       std::string(MAX_PACKET_SIZE, 'q')},
      {"one byte over the limit, header alone", header(PACKET_QUERY, MAX_PACKET_SIZE + 1),
       DecodeStatus::TooLarge, 0, ""},
      {"largest 32-bit length", header(PACKET_QUERY, 0xFFFFFFFF) + "x", DecodeStatus::TooLarge, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodeResult result = decode_packet(c.bytes);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.consumed, c.consumed);
    EXPECT_TRUE(result.packet.payload == c.payload);
    if (c.status == DecodeStatus::Complete) {
      EXPECT_EQ(result.packet.packet_type, static_cast<std::uint8_t>(c.bytes[0]));
    }
  }
}

TEST(PacketCodec, TooLargeErrorReadsPacketTooLarge) {
  EXPECT_EQ(std::error_code(PacketError::too_large).message(), "Packet too large");
}

TEST(PacketText, InvalidSequencesBecomeOneReplacementEach) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"A\xFF"
       "B",
       "A" + fffd + "B"},
      {"", ""},
      {"plain ascii / \x7F", "plain ascii / \x7F"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xE2\x82"
       "A",
       fffd + "A"},                                     // cut three-byte sequence
      {"x\xF0\x9F\x98", "x" + fffd},                    // cut four-byte sequence at the end
      {"\xC0\xAF", fffd + fffd},                        // overlong form
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80\xBF", fffd + fffd},                        // stray continuation bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(decode_utf8_lossy(bytes), text);
    EXPECT_EQ(is_valid_utf8(bytes), bytes == text);
  }
}

TEST(PacketLogin, SplitsAtTheFirstTwoNuls) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool parses;
    LoginRequest login;
  };
  const Case cases[] = {
      {"admin\0pelto\0VornDB-NativeDriver/1"s, true, {"admin", "pelto", "VornDB-NativeDriver/1"}},
      {"admin\0pelto"s, false, {}},
      {"admin"s, false, {}},
      {"a\0p\0sig\0more"s, true, {"a", "p", "sig\0more"s}},
      {"\0\0"s, true, {"", "", ""}},
  };
  for (const Case& c : cases) {
    const auto login = parse_login(c.text);
    ASSERT_EQ(login.has_value(), c.parses);
    if (!login) continue;
    EXPECT_EQ(login->user, c.login.user);
    EXPECT_EQ(login->password, c.login.password);
    EXPECT_EQ(login->signature, c.login.signature);
  }
}

TEST(PacketLogin, OnlyTheFourSignaturesPassExactly) {
  using namespace std::string_literals;
  const std::vector<std::string> expected = {"VornDB-NativeDriver/1", "VornDB-Shell/1", "VornDB-PyKit/1",
                                             "VornDB-NodeKit/1"};
  ASSERT_EQ(std::vector<std::string>(ALLOWED_CLIENT_SIGNATURES.begin(), ALLOWED_CLIENT_SIGNATURES.end()),
            expected);
  EXPECT_EQ(ALLOWED_CLIENT_SIGNATURES[0].size(), 21u);
  for (const std::string& signature : expected) EXPECT_TRUE(is_allowed_client_signature(signature));
  for (const std::string& near : {"vorndb-shell/1"s, "VornDB-Shell/1 "s, " VornDB-Shell/1"s,
                                  "VornDB-Shell/1\0"s, "VornDB-Shell/2"s, ""s}) {
    EXPECT_FALSE(is_allowed_client_signature(near)) << near;
  }
}

// A real TLS connection on the loopback interface: the server side runs `server`, the client side `client`.
class PacketStreamTest : public ::testing::Test {
 protected:
  using Side = std::function<asio::awaitable<void>(TlsStream&)>;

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

  void run(const Side& server, const Side& client) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ssl::context client_context(asio::ssl::context::tls_client);
    TlsStream client_stream(io, client_context);
    auto fail_on_exception = [](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          TlsStream stream(co_await acceptor.async_accept(asio::use_awaitable), **server_context_);
          co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
          co_await server(stream);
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
  static asio::awaitable<void> wait_until(TlsStream& stream, const std::atomic<bool>& flag) {
    asio::steady_timer timer(stream.get_executor());
    while (!flag) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // Everything the peer sends until the connection ends.
  static asio::awaitable<std::string> read_to_end(TlsStream& stream) {
    std::string received;
    char buffer[65536];
    while (true) {
      auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer),
                                                        asio::experimental::as_tuple(asio::use_awaitable));
      received.append(buffer, n);
      if (error) co_return received;
    }
  }

  // The client sends `bytes`, then ends its side (with a TLS close notification when asked) and waits until
  // the server has gone.
  static Side send_then_close(std::string bytes, bool close_notify) {
    return [bytes, close_notify](TlsStream& stream) -> asio::awaitable<void> {
      co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
      if (close_notify) {
        co_await stream.async_shutdown(asio::experimental::as_tuple(asio::use_awaitable));
      } else {
        stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send);
        co_await read_to_end(stream);
      }
    };
  }

  static test::TempDir* dir_;
  static std::shared_ptr<asio::ssl::context>* server_context_;
};
test::TempDir* PacketStreamTest::dir_ = nullptr;
std::shared_ptr<asio::ssl::context>* PacketStreamTest::server_context_ = nullptr;

// What one read_packet gave: a packet, the end of the conversation, or an error.
struct Read {
  enum Kind { Got, Closed, Failed } kind;
  Packet packet = {};
  std::error_code error = {};
};
Read got(std::uint8_t type, std::string payload) { return {Read::Got, {type, std::move(payload)}}; }
const Read kClosed{Read::Closed};
Read failed(PacketError error) { return {Read::Failed, {}, error}; }

// The connection's buffered reader takes the same frames and ends the same way as read_packet; it may read
// past a refused header, which does not matter since the session then ends.
class PacketReaders : public PacketStreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PacketReaders, FrameSizesAndEndsAsThePeerSentThem) {
  const bool buffered = GetParam();
  const std::string largest(MAX_PACKET_SIZE, 'z');
  struct Case {
    const char* name;
    std::string sent;
    bool close_notify;
    std::vector<Read> reads;
    std::string left_unread;  // raw bytes the server can still read after the reads
  };
  const Case cases[] = {
      {"nothing sent", "", false, {kClosed}, ""},
      {"close between frames",
       frame(PACKET_QUERY, "SELECT 1"),
       false,
       {got(PACKET_QUERY, "SELECT 1"), kClosed},
       ""},
      {"close notify between frames", frame(PACKET_QUERY, "x"), true, {got(PACKET_QUERY, "x"), kClosed}, ""},
      {"empty payload", frame(PACKET_MESSAGE, ""), false, {got(PACKET_MESSAGE, ""), kClosed}, ""},
      {"two frames back to back",
       frame(PACKET_LOGIN, "a") + frame(0x7F, "bc"),
       false,
       {got(PACKET_LOGIN, "a"), got(0x7F, "bc"), kClosed},
       ""},
      {"close after the type byte", "\x20", false, {failed(PacketError::unexpected_eof)}, ""},
      {"close inside the length",
       std::string("\x20\x00\x00", 3),
       false,
       {failed(PacketError::unexpected_eof)},
       ""},
      {"close inside the payload",
       header(PACKET_QUERY, 10) + "abc",
       false,
       {failed(PacketError::unexpected_eof)},
       ""},
      {"close notify inside the payload",
       header(PACKET_QUERY, 10) + "abc",
       true,
       {failed(PacketError::unexpected_eof)},
       ""},
      {"largest payload", frame(PACKET_QUERY, largest), false, {got(PACKET_QUERY, largest), kClosed}, ""},
      {"one byte over the limit takes nothing after the length",
       header(PACKET_QUERY, MAX_PACKET_SIZE + 1) + "xyz",
       false,
       {failed(PacketError::too_large)},
       "xyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ReadResult> results;
    std::string unread;
    run(
        [&](TlsStream& stream) -> asio::awaitable<void> {
          PacketReader reader;
          for (std::size_t i = 0; i < c.reads.size(); ++i) {
            // One co_await per statement: g++ 12 mishandles two in one conditional expression.
            ReadResult result;
            if (buffered) {
              result = co_await reader.read(stream);
            } else {
              result = co_await read_packet(stream);
            }
            results.push_back(std::move(result));
          }
          if (buffered) co_return;
          // Only a stream that has not seen its end is read further: asio 1.22 waits for ever on a socket
          // read after the one that reported the end of the stream.
          unread.resize(c.left_unread.size());
          if (!unread.empty()) co_await asio::async_read(stream, asio::buffer(unread), asio::use_awaitable);
        },
        send_then_close(c.sent, c.close_notify));
    ASSERT_EQ(results.size(), c.reads.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      const Read& expected = c.reads[i];
      const ReadResult& result = results[i];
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
    if (!buffered) {
      EXPECT_EQ(unread, c.left_unread);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ReadPacketAndPacketReader, PacketReaders, ::testing::Bool());

// A statement job serves the connection from its own thread: read_now takes what has arrived, waits only
// as long as it was told, and answers are written synchronously in between.
TEST_F(PacketStreamTest, ReadNowTakesWhatArrivedAndGivesUpAfterItsWait) {
  std::vector<PolledRead> polled;
  std::optional<ReadResult> first;
  NowWrite small_answer;
  NowWrite large_answer;
  std::string client_got;
  run(
      [&](TlsStream& stream) -> asio::awaitable<void> {
        PacketReader reader;
        first = co_await reader.read(stream);
        std::atomic<bool> done{false};
        std::thread job([&] {
          polled.push_back(reader.read_now(stream, std::chrono::seconds(5)));        // B, sent with A
          polled.push_back(reader.read_now(stream, std::chrono::milliseconds(20)));  // nothing more: idle
          large_answer = write_packet_now(stream, {PACKET_MESSAGE, std::string(1 << 20, 'x')});
          small_answer = write_packet_now(stream, {PACKET_MESSAGE, "go"});
          polled.push_back(reader.read_now(stream, std::chrono::seconds(5)));  // C, sent after "go"
          polled.push_back(reader.read_now(stream, std::chrono::seconds(5)));  // the client closed
          done = true;
        });
        co_await wait_until(stream, done);
        job.join();
      },
      [&](TlsStream& stream) -> asio::awaitable<void> {
        const std::string two = frame(PACKET_QUERY, "A") + frame(PACKET_QUERY, "BB");
        co_await asio::async_write(stream, asio::buffer(two), asio::use_awaitable);
        std::string go(kHeaderSize + 2, '\0');
        co_await asio::async_read(stream, asio::buffer(go), asio::use_awaitable);
        client_got = go.substr(kHeaderSize);
        const std::string third = frame(PACKET_QUERY, "CCC");
        co_await asio::async_write(stream, asio::buffer(third), asio::use_awaitable);
        stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send);
        co_await read_to_end(stream);
      });
  ASSERT_TRUE(first && first->packet);
  EXPECT_EQ(first->packet->payload, "A");
  ASSERT_EQ(polled.size(), 4u);
  ASSERT_TRUE(polled[0].result.packet) << polled[0].result.error.message();
  EXPECT_EQ(polled[0].result.packet->payload, "BB");
  EXPECT_TRUE(polled[1].idle);
  EXPECT_TRUE(polled[1].result.closed());
  EXPECT_EQ(client_got, "go");
  ASSERT_TRUE(polled[2].result.packet) << polled[2].result.error.message();
  EXPECT_EQ(polled[2].result.packet->payload, "CCC");
  EXPECT_FALSE(polled[3].idle);
  EXPECT_TRUE(polled[3].result.closed()) << polled[3].result.error.message();
  EXPECT_FALSE(small_answer.error || small_answer.deferred || !small_answer.unsent.empty());
  ASSERT_TRUE(large_answer.deferred);  // given back whole, for the TLS stream to write
  EXPECT_EQ(large_answer.deferred->payload.size(), std::size_t{1} << 20);
}

// A large frame comes in several TLS records, and one read of the socket may take more than the record it
// decrypts: the rest waits inside the TLS layer, where the socket's readiness does not show it. read_now
// must take it from there instead of waiting out its time for the socket (with a spin or without).
TEST_F(PacketStreamTest, ReadNowTakesLargeFramesWhoseRecordsAllArrived) {
  // Each small enough to sit whole in the server's socket before it is read.
  const std::vector<std::string> payloads = {std::string(70 * 1024, 'a'), std::string(90 * 1024, 'b'), "c",
                                             std::string(40 * 1024, 'd')};
  std::vector<PolledRead> polled;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> sent{0};
  run(
      [&](TlsStream& stream) -> asio::awaitable<void> {
        PacketReader reader;
        std::thread job([&] {
          // The wait is long enough for every frame to arrive, and far shorter than the test's own limit.
          for (std::size_t i = 0; i < payloads.size(); ++i) {
            while (sent < i + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            polled.push_back(
                reader.read_now(stream, std::chrono::seconds(3), std::chrono::microseconds(i % 2 ? 50 : 0)));
            if (polled.back().idle || write_packet_now(stream, {PACKET_MESSAGE, "ok"}).error) break;
          }
          done = true;
        });
        co_await wait_until(stream, done);
        job.join();
      },
      [&](TlsStream& stream) -> asio::awaitable<void> {
        // As a client does: the next frame only after the answer to the last one.
        for (const std::string& payload : payloads) {
          const std::string whole = frame(PACKET_QUERY, payload);
          co_await asio::async_write(stream, asio::buffer(whole), asio::use_awaitable);
          ++sent;
          std::string answer(kHeaderSize + 2, '\0');
          auto [error, n] = co_await asio::async_read(stream, asio::buffer(answer),
                                                      asio::experimental::as_tuple(asio::use_awaitable));
          if (error) break;
        }
        co_await wait_until(stream, done);
        stream.next_layer().close();
      });
  ASSERT_EQ(polled.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(polled[i].idle);
    ASSERT_TRUE(polled[i].result.packet) << polled[i].result.error.message();
    EXPECT_TRUE(polled[i].result.packet->payload == payloads[i]);
  }
}

// A client that stops reading: the job's writes never wait, the encrypted end of the answer the socket did
// not take comes back, and once the coroutine has written it the client reads every answer whole and in
// order, then what the TLS stream wrote after it.
TEST_F(PacketStreamTest, WriteNowGivesBackWhatAClientThatStoppedReadingDidNotTake) {
  std::string expected;
  NowWrite last;
  std::size_t answers = 0;
  std::atomic<bool> job_done{false};
  std::string received;
  run(
      [&](TlsStream& stream) -> asio::awaitable<void> {
        std::thread job([&] {
          // The socket's buffers hold a few MB at most; the bound only keeps a broken write from looping.
          while (answers < 100'000) {
            Packet answer{PACKET_DATA, std::to_string(answers) + std::string(1000, 'a' + answers % 26)};
            expected += frame(answer.packet_type, answer.payload);
            ++answers;
            last = write_packet_now(stream, std::move(answer));
            if (last.error || last.deferred || !last.unsent.empty()) break;
          }
          job_done = true;
        });
        co_await wait_until(stream, job_done);
        job.join();
        co_await asio::async_write(stream.next_layer(), asio::buffer(last.unsent), asio::use_awaitable);
        EXPECT_FALSE(co_await write_packet(stream, PACKET_MESSAGE, "after"));
        stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send);
        co_await read_to_end(stream);
      },
      [&](TlsStream& stream) -> asio::awaitable<void> {
        co_await wait_until(stream, job_done);
        received = co_await read_to_end(stream);
        stream.next_layer().close();
      });
  EXPECT_FALSE(last.error) << last.error.message();
  EXPECT_FALSE(last.deferred);
  ASSERT_FALSE(last.unsent.empty()) << answers << " answers were all taken";
  expected += frame(PACKET_MESSAGE, "after");
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST_F(PacketStreamTest, WriterSendsWholeFramesOfAnySize) {
  // 100 KiB goes out in a different way from small frames; a payload above the reader's limit is still sent.
  const std::vector<Packet> packets = {{PACKET_LOGIN_OK, "OK"},
                                       {PACKET_DATA, ""},
                                       {PACKET_MESSAGE, std::string(100 * 1024, 'm')},
                                       {PACKET_MESSAGE, std::string(MAX_PACKET_SIZE + 1, 'b')}};
  std::string expected;
  for (const Packet& packet : packets) expected += frame(packet.packet_type, packet.payload);
  std::vector<std::error_code> errors;
  std::string received;
  run(
      [&](TlsStream& stream) -> asio::awaitable<void> {
        for (const Packet& packet : packets) {
          errors.push_back(co_await write_packet(stream, packet.packet_type, packet.payload));
        }
        stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send);
        co_await read_to_end(stream);
      },
      [&](TlsStream& stream) -> asio::awaitable<void> {
        received = co_await read_to_end(stream);
        stream.next_layer().close();
      });
  for (const std::error_code& error : errors) EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

}  // namespace
}  // namespace vorn::protocol
