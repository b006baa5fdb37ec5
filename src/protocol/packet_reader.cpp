#include "protocol/packet_reader.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <openssl/ssl.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <ctime>

namespace vorn::protocol {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunkSize = 16 * 1024 + 64;  // one TLS record's plaintext at most
// Answers up to this size fit a socket's send buffer with room to spare.
constexpr std::size_t kWriteNowLimit = 16 * 1024;

using Clock = std::chrono::steady_clock;

// Waits until the socket is readable (or closed, or failed) or `wait` has passed; whether it is.
bool wait_readable(int fd, std::chrono::nanoseconds wait) {
  pollfd poll_fd{fd, POLLIN, 0};
  const timespec limit{static_cast<time_t>(wait.count() / 1'000'000'000),
                       static_cast<long>(wait.count() % 1'000'000'000)};
  const int ready = ::ppoll(&poll_fd, 1, &limit, nullptr);
  // An interrupted wait is retried by the caller's loop; only a timeout means idle.
  return ready != 0;
}

}  // namespace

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

PolledRead PacketReader::read_now(TlsStream& stream, std::chrono::microseconds wait) {
  chunk_.resize(kChunkSize);
  const Clock::time_point deadline = Clock::now() + wait;
  auto& socket = stream.next_layer();
  for (;;) {
    PolledRead polled;
    if (take_frame(polled.result)) return polled;
    // Wait for the socket first unless the TLS layer already holds plaintext: the client has usually not
    // sent its next statement yet, and a read that finds nothing costs two mode switches of the socket.
    if (SSL_pending(stream.native_handle()) == 0) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero() || !wait_readable(socket.native_handle(), left)) {
        polled.idle = true;
        return polled;
      }
    }
    // Readable may still be only part of a TLS record: the read must not block for the rest.
    std::error_code error;
    socket.non_blocking(true, error);
    std::size_t n = 0;
    if (!error) n = stream.read_some(asio::buffer(chunk_), error);
    std::error_code restore;
    socket.non_blocking(false, restore);
    if (!error && restore) error = restore;
    if (!error) {
      append(n);
    } else if (error != asio::error::would_block) {
      polled.result = failed(error);
      return polled;
    }
  }
}

bool can_write_now(TlsStream& stream, std::size_t payload_size) {
  if (payload_size > kWriteNowLimit) return false;
  int unacknowledged = 0;
  if (::ioctl(stream.next_layer().native_handle(), SIOCOUTQ, &unacknowledged) != 0) return false;
  return unacknowledged == 0;
}

std::error_code write_packet_now(TlsStream& stream, std::uint8_t packet_type, std::string payload) {
  const auto header = encode_header(packet_type, static_cast<std::uint32_t>(payload.size()));
  payload.insert(0, header.data(), header.size());
  std::error_code error;
  const std::size_t written = asio::write(stream, asio::buffer(payload), error);
  if (!error && written != payload.size()) error = make_error_code(PacketError::write_zero);
  return error;
}

}  // namespace vorn::protocol
