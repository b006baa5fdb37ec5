#include "protocol/packet_reader.hpp"

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include <openssl/ssl.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn::protocol {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunkSize = 16 * 1024 + 64;  // one TLS record's plaintext at most

using Clock = std::chrono::steady_clock;

// Whether the socket became readable (or closed, or failed) within `wait`. The first `spin` of it is spent
// asking without sleeping, so an answer to a client that replies at once costs no sleep and wake-up.
bool wait_readable(int fd, std::chrono::nanoseconds wait, std::chrono::nanoseconds spin) {
  pollfd poll_fd{fd, POLLIN, 0};
  const Clock::time_point start = Clock::now();
  const Clock::time_point spin_end = start + std::min(spin, wait);
  for (Clock::time_point now = start; now < spin_end; now = Clock::now()) {
    if (::poll(&poll_fd, 1, 0) != 0) return true;
    // A thread that shares this core (the client, or the one that will answer) goes first.
    sched_yield();
  }
  const auto left = std::max(wait - (Clock::now() - start), std::chrono::nanoseconds::zero());
  const timespec limit{static_cast<time_t>(left.count() / 1'000'000'000),
                       static_cast<long>(left.count() % 1'000'000'000)};
  const int ready = ::ppoll(&poll_fd, 1, &limit, nullptr);
  // An interrupted wait is retried by the caller's loop; only a timeout means idle.
  return ready != 0;
}

// Whether the TLS layer holds bytes that a read takes without the socket: decrypted bytes of a record, or
// received bytes of later records still in the stream's memory BIO (a read of the socket takes up to
// 17 KiB, several records of a large frame, and decrypts only one of them).
bool tls_holds_bytes(TlsStream& stream) {
  SSL* ssl = stream.native_handle();
  return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

}  // namespace

SocketModeScope::SocketModeScope(asio::ip::tcp::socket& socket, bool non_blocking) : socket_(socket) {
  if (socket_.non_blocking() == non_blocking) return;
  socket_.non_blocking(non_blocking, error_);
  changed_ = !error_;
}

SocketModeScope::~SocketModeScope() {
  if (!changed_) return;
  std::error_code ignored;
  socket_.non_blocking(!socket_.non_blocking(), ignored);  // back to the mode it had
}

bool PacketReader::take_frame(ReadResult& result) {
  DecodeResult decoded = decode_packet(std::string_view(buffer_).substr(start_));
  if (decoded.status == DecodeStatus::TooLarge) {
    result.error = make_error_code(PacketError::too_large);
    return true;
  }
  if (decoded.status == DecodeStatus::NeedMore) {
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

ReadResult PacketReader::failed(const std::error_code& error) const {
  ReadResult result;
  // Nothing of a frame read yet: the end of the conversation, whatever the cause.
  if (start_ == buffer_.size()) return result;
  result.error = error == asio::error::eof || error == asio::ssl::error::stream_truncated
                     ? make_error_code(PacketError::unexpected_eof)
                     : error;
  return result;
}

void PacketReader::append(std::size_t n) { buffer_.append(chunk_, 0, n); }

asio::awaitable<ReadResult> PacketReader::read(TlsStream& stream) {
  chunk_.resize(kChunkSize);
  for (;;) {
    ReadResult result;
    if (take_frame(result)) co_return result;
    auto [error, n] = co_await stream.async_read_some(asio::buffer(chunk_), kAsTuple);
    if (error) co_return failed(error);
    append(n);
  }
}

PolledRead PacketReader::read_now(TlsStream& stream, std::chrono::microseconds wait,
                                  std::chrono::microseconds spin) {
  chunk_.resize(kChunkSize);
  const Clock::time_point deadline = Clock::now() + wait;
  auto& socket = stream.next_layer();
  std::optional<SocketModeScope> non_blocking;
  // Until a read finds nothing, bytes may wait inside the TLS layer, which the socket's readiness does not
  // show: read first, wait only after a read that found nothing.
  bool may_hold_bytes = tls_holds_bytes(stream);
  for (;;) {
    PolledRead polled;
    if (take_frame(polled.result)) return polled;
    if (!may_hold_bytes) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero() || !wait_readable(socket.native_handle(), left, spin)) {
        polled.idle = true;
        return polled;
      }
    }
    // Readable may still be only part of a TLS record: the read must not block for the rest.
    if (!non_blocking) non_blocking.emplace(socket, true);
    std::error_code error = non_blocking->error();
    std::size_t n = 0;
    if (!error) n = stream.read_some(asio::buffer(chunk_), error);
    if (!error) {
      append(n);
      may_hold_bytes = true;
    } else if (error == asio::error::would_block) {
      may_hold_bytes = false;
    } else {
      polled.result = failed(error);
      return polled;
    }
  }
}

}  // namespace vorn::protocol
