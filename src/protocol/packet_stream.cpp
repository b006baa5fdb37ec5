#include "protocol/packet_stream.hpp"

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <limits>

namespace vorn::protocol {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Small frames go out as one TLS record; for large ones a second copy of the payload is not worth it.
constexpr std::size_t kCoalesceLimit = 64 * 1024;
// A payload is read in steps that double from this size, each no larger than what has arrived so far, so a
// peer that only announces a large frame (also before its login) makes the server hold little more memory
// than it has sent.
constexpr std::size_t kPayloadStep = 64 * 1024;

// The peer going away inside a frame, with or without a TLS close notification, is an unexpected end.
std::error_code inside_frame(const std::error_code& error) {
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
    return make_error_code(PacketError::unexpected_eof);
  }
  return error;
}

}  // namespace

asio::awaitable<ReadResult> read_packet(TlsStream& stream, bool login_frame) {
  ReadResult result;
  // One read of exactly the header: a failure before its first byte is the end of the conversation, a
  // failure after it is an error inside the frame.
  std::array<char, kHeaderSize> header{};
  if (auto [error, n] = co_await asio::async_read(stream, asio::buffer(header), kAsTuple); error) {
    if (n != 0) result.error = inside_frame(error);
    co_return result;
  }
  const std::uint32_t length = decode_length(header.data() + 1);
  if (length > MAX_PACKET_SIZE) {
    result.error = make_error_code(PacketError::too_large);
    co_return result;
  }
  if (login_frame && length > MAX_LOGIN_PAYLOAD) {
    result.error = make_error_code(PacketError::login_too_large);
    co_return result;
  }
  std::string payload;
  while (payload.size() < length) {
    const std::size_t have = payload.size();
    payload.resize(have + std::min<std::size_t>(length - have, std::max(have, kPayloadStep)));
    auto [error, n] = co_await asio::async_read(
        stream, asio::buffer(payload.data() + have, payload.size() - have), kAsTuple);
    if (error) {
      result.error = inside_frame(error);
      co_return result;
    }
  }
  result.packet = Packet{static_cast<std::uint8_t>(header[0]), std::move(payload)};
  co_return result;
}

asio::awaitable<std::error_code> write_packet(TlsStream& stream, std::uint8_t packet_type,
                                              std::string payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    co_return make_error_code(PacketError::cannot_frame);
  }
  const auto header = encode_header(packet_type, static_cast<std::uint32_t>(payload.size()));
  std::size_t expected = header.size() + payload.size();
  std::error_code error;
  std::size_t written = 0;
  if (payload.size() <= kCoalesceLimit) {
    payload.insert(0, header.data(), header.size());
    std::tie(error, written) = co_await asio::async_write(stream, asio::buffer(payload), kAsTuple);
  } else {
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(header), asio::buffer(payload)};
    std::tie(error, written) = co_await asio::async_write(stream, buffers, kAsTuple);
  }
  if (!error && written != expected) error = make_error_code(PacketError::write_zero);
  co_return error;
}

}  // namespace vorn::protocol
