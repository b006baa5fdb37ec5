#include "lib/connection_io.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <string_view>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace vorn::server {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
// One TLS record's plaintext at most, and a little more than one record's bytes on the wire.
constexpr std::size_t kChunkSize = 16 * 1024 + 64;
// The coroutine encrypts a large frame this much at a time, so it never holds the whole frame encrypted.
constexpr std::size_t kWritePiece = 64 * 1024;

using Clock = std::chrono::steady_clock;

std::error_code ssl_error_code() {
  const unsigned long code = ERR_get_error();
  return code != 0 ? std::error_code(static_cast<int>(code), asio::error::get_ssl_category())
                   : std::error_code(asio::ssl::error::unspecified_system_error);
}

// Waits until the socket becomes readable (or closed, or failed), at most `wait`; false when it did not.
// An interrupted wait counts as readable: the caller's read finds nothing and waits again.
bool wait_readable(int fd, std::chrono::nanoseconds wait) {
  pollfd poll_fd{fd, POLLIN, 0};
  const auto left = std::max(wait, std::chrono::nanoseconds::zero());
  const timespec limit{static_cast<time_t>(left.count() / 1'000'000'000),
                       static_cast<long>(left.count() % 1'000'000'000)};
  return ::ppoll(&poll_fd, 1, &limit, nullptr) != 0;
}

}  // namespace

struct ConnectionIo::TlsStep {
  int result = 0;            // the OpenSSL call's return value
  bool wants_input = false;  // it needs more received bytes; call it again after receiving
  std::error_code error;     // Asio's codes, so the session's messages stay those of an Asio TLS stream
};

ConnectionIo::ConnectionIo(asio::ip::tcp::socket socket, asio::ssl::context& tls)
    : socket_(std::move(socket)), fd_(socket_.native_handle()), chunk_(kChunkSize, '\0') {
  std::error_code ignored;
  protocol_ = socket_.local_endpoint(ignored).protocol();
  ssl_ = SSL_new(tls.native_handle());
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || in_ == nullptr || out_ == nullptr) {
    const std::error_code error = ssl_error_code();
    BIO_free(in_);
    BIO_free(out_);
    SSL_free(ssl_);
    throw std::system_error(error, "TLS state");
  }
  SSL_set_bio(ssl_, in_, out_);  // the session owns both BIOs from here
  // A write retried after it wanted input may come from a buffer that moved (a frame being built).
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A connection that answers one statement after another would free and allocate its record buffers twice
  // per statement.
  SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(ssl_);
}

ConnectionIo::~ConnectionIo() { SSL_free(ssl_); }

// --- The TLS state ---

template <typename Call>
ConnectionIo::TlsStep ConnectionIo::tls_call(Call call) {
  ERR_clear_error();
  TlsStep step;
  step.result = call();
  const int ssl_error = step.result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, step.result);
  take_output();
  switch (ssl_error) {
    case SSL_ERROR_NONE:
      break;
    case SSL_ERROR_WANT_READ:
      step.wants_input = true;
      break;
    case SSL_ERROR_ZERO_RETURN:  // the client's close notification
      step.error = asio::error::eof;
      break;
    case SSL_ERROR_SSL:
    case SSL_ERROR_SYSCALL:
      step.error = ssl_error_code();
      break;
    default:  // a write BIO of memory never makes OpenSSL wait to write
      step.error = asio::ssl::error::unexpected_result;
      break;
  }
  return step;
}

void ConnectionIo::take_output() {
  const std::size_t pending = BIO_ctrl_pending(out_);
  if (pending == 0) return;
  const std::size_t have = outgoing_.size();
  outgoing_.resize(have + pending);
  // Reading moves the BIO's start; it keeps no copy, and the next record is written at its front again.
  (void)BIO_read(out_, outgoing_.data() + have, static_cast<int>(pending));
}

ConnectionIo::TlsStep ConnectionIo::decrypt() {
  TlsStep step = tls_call([this] { return SSL_read(ssl_, chunk_.data(), static_cast<int>(chunk_.size())); });
  if (step.result > 0) buffer_.append(chunk_, 0, static_cast<std::size_t>(step.result));
  return step;
}

ConnectionIo::TlsStep ConnectionIo::encrypt(std::string_view plain) {
  // Without partial writes, one call encrypts all of `plain` (a record per 16 KiB) or fails.
  return tls_call([this, plain] { return SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())); });
}

std::error_code ConnectionIo::end_of_stream() const {
  if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0) return asio::error::eof;
  return asio::ssl::error::stream_truncated;
}

// --- Frames ---

bool ConnectionIo::take_frame(ReadResult& result, bool login_frame) {
  const std::string_view bytes = std::string_view(buffer_).substr(start_);
  protocol::DecodeResult decoded = protocol::decode_packet(bytes);
  if (decoded.status == protocol::DecodeStatus::TooLarge) {
    result.error = make_error_code(protocol::PacketError::too_large);
    return true;
  }
  if (login_frame && bytes.size() >= protocol::kHeaderSize &&
      protocol::decode_length(bytes.data() + 1) > protocol::MAX_LOGIN_PAYLOAD) {
    result.error = make_error_code(protocol::PacketError::login_too_large);
    return true;
  }
  if (decoded.status == protocol::DecodeStatus::NeedMore) {
    if (start_ != 0) {  // keep the partial frame at the front, so the buffer does not grow
      buffer_.erase(0, start_);
      start_ = 0;
    }
    return false;
  }
  result.packet = std::move(decoded.packet);
  start_ += decoded.consumed;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return true;
}

ReadResult ConnectionIo::failed(const std::error_code& error) const {
  ReadResult result;
  // Nothing of a frame read yet: the end of the conversation, whatever the cause.
  if (start_ == buffer_.size()) return result;
  result.error = error == asio::error::eof || error == asio::ssl::error::stream_truncated
                     ? make_error_code(protocol::PacketError::unexpected_eof)
                     : error;
  return result;
}

// --- The coroutine's side ---

asio::awaitable<std::error_code> ConnectionIo::receive() {
  auto [error, n] = co_await socket_.async_read_some(asio::buffer(chunk_), kAsTuple);
  if (error == asio::error::eof) co_return end_of_stream();
  if (error) co_return error;
  if (BIO_write(in_, chunk_.data(), static_cast<int>(n)) != static_cast<int>(n)) co_return ssl_error_code();
  co_return std::error_code();
}

asio::awaitable<std::error_code> ConnectionIo::send_outgoing() {
  auto [error, n] = co_await asio::async_write(socket_, asio::buffer(outgoing_), kAsTuple);
  outgoing_.clear();
  co_return error;
}

asio::awaitable<std::error_code> ConnectionIo::send_left_over() {
  if (outgoing_.empty()) co_return std::error_code();
  co_return co_await send_outgoing();
}

asio::awaitable<std::error_code> ConnectionIo::handshake() {
  for (;;) {
    const TlsStep step = tls_call([this] { return SSL_do_handshake(ssl_); });
    // A refusal's alert goes out too; the refusal is the error reported.
    const std::error_code sent = co_await send_left_over();
    if (step.error) co_return step.error;
    if (sent) co_return sent;
    if (!step.wants_input) co_return std::error_code();
    if (const std::error_code error = co_await receive()) co_return error;
  }
}

asio::awaitable<ReadResult> ConnectionIo::read_packet(bool login_frame) {
  for (;;) {
    ReadResult result;
    if (take_frame(result, login_frame)) co_return result;
    const TlsStep step = decrypt();
    std::error_code sent;
    if (has_left_over()) sent = co_await send_outgoing();  // a handshake message OpenSSL answered
    if (step.error) co_return failed(step.error);
    if (sent) co_return failed(sent);
    if (step.wants_input) {
      if (const std::error_code error = co_await receive()) co_return failed(error);
    }
  }
}

asio::awaitable<std::error_code> ConnectionIo::write_packet(std::uint8_t packet_type, std::string payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    co_return make_error_code(protocol::PacketError::cannot_frame);
  }
  if (has_left_over()) {
    if (const std::error_code error = co_await send_outgoing()) co_return error;
  }
  const auto header = protocol::encode_header(packet_type, static_cast<std::uint32_t>(payload.size()));
  // The header goes in the first record with the payload's start: a small frame is one record.
  std::string_view rest(payload);
  const std::size_t head = std::min(rest.size(), kWritePiece - header.size());
  std::string first(header.data(), header.size());
  first.append(rest.substr(0, head));
  rest.remove_prefix(head);
  std::string_view piece = first;
  for (;;) {
    const TlsStep step = encrypt(piece);
    const std::error_code sent = co_await send_outgoing();
    if (step.error) co_return step.error;
    if (sent) co_return sent;
    if (step.wants_input) {  // a renegotiation under way: the same piece again once the client answered
      if (const std::error_code error = co_await receive()) co_return error;
      continue;
    }
    if (rest.empty()) co_return std::error_code();
    piece = rest.substr(0, kWritePiece);
    rest.remove_prefix(piece.size());
  }
}

// --- The job's side ---

ConnectionIo::JobTurn::JobTurn(ConnectionIo& io) : io_(io) {
  std::error_code error;
  (void)io_.socket_.release(error);  // the descriptor stays open, in fd_
  released_ = !error;
}

ConnectionIo::JobTurn::~JobTurn() {
  if (!released_) return;
  std::error_code error;
  io_.socket_.assign(io_.protocol_, io_.fd_, error);
  if (error) {
    // The socket's next use fails and ends the session.
    ::close(io_.fd_);
    io_.fd_ = -1;
  }
}

std::error_code ConnectionIo::send_now() {
  std::size_t sent = 0;
  std::error_code error;
  while (sent < outgoing_.size()) {
    const ssize_t n =
        ::send(fd_, outgoing_.data() + sent, outgoing_.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;  // the client is not reading: the rest is left over
    } else if (errno != EINTR) {
      error = std::error_code(errno, std::system_category());
      break;
    }
  }
  outgoing_.erase(0, sent);
  return error;
}

// The first `spin` of the wait is spent reading without sleeping, so an answer to a client that replies at
// once costs no sleep and wake-up. The spin reads rather than asks whether the socket is readable: each
// system call costs about a microsecond, and the bytes that end the spin are then taken by the call that
// sees them. Without a spin the wait comes first, so a read that finds nothing is never made.
std::error_code ConnectionIo::receive_now(Clock::time_point deadline, std::chrono::nanoseconds spin,
                                          bool& idle) {
  const Clock::time_point spin_end = std::min(deadline, Clock::now() + spin);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= spin_end && !wait_readable(fd_, deadline - now)) {
      idle = true;
      return {};
    }
    // Whatever has arrived may still be only part of a TLS record: the read must not block for the rest.
    const ssize_t n = ::recv(fd_, chunk_.data(), chunk_.size(), MSG_DONTWAIT);
    if (n > 0) {
      if (BIO_write(in_, chunk_.data(), static_cast<int>(n)) != static_cast<int>(n)) return ssl_error_code();
      return {};
    }
    if (n == 0) return end_of_stream();
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return std::error_code(errno, std::system_category());
    }
    // A thread that shares this core (the client, or the one that will answer) goes first.
    if (Clock::now() < spin_end) sched_yield();
  }
}

PolledRead ConnectionIo::read_now(std::chrono::microseconds wait, std::chrono::microseconds spin) {
  const Clock::time_point deadline = Clock::now() + wait;
  for (;;) {
    PolledRead polled;
    if (take_frame(polled.result, false)) return polled;
    // Decrypting first: received records may wait in the read BIO, which the socket's readiness does not
    // show (one read of the socket takes several records of a large frame).
    const TlsStep step = decrypt();
    std::error_code error = step.error;
    if (!error && has_left_over()) error = send_now();  // a handshake message OpenSSL answered
    if (!error && step.wants_input) error = receive_now(deadline, spin, polled.idle);
    if (error) polled.result = failed(error);
    if (error || polled.idle) return polled;
  }
}

NowWrite ConnectionIo::write_now(protocol::Packet packet) {
  NowWrite outcome;
  if (packet.payload.size() > kWriteNowLimit || has_left_over() || SSL_in_init(ssl_)) {
    outcome.deferred = std::move(packet);
    return outcome;
  }
  const auto header =
      protocol::encode_header(packet.packet_type, static_cast<std::uint32_t>(packet.payload.size()));
  packet.payload.insert(0, header.data(), header.size());
  const TlsStep step = encrypt(packet.payload);
  // Outside a handshake a write never needs input.
  outcome.error = step.wants_input ? make_error_code(asio::ssl::error::unexpected_result) : step.error;
  if (!outcome.error) outcome.error = send_now();
  return outcome;
}

}  // namespace vorn::server
