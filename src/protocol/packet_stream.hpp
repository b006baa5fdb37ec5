#pragma once
// Reading and writing one frame on a server-side TLS stream, as coroutines:
//   auto got = co_await read_packet(stream);
//   if (got.closed()) ...            // the peer ended the conversation between two frames
//   else if (got.error) ...          // I/O error, a short frame, or PacketError::too_large
//   else use(*got.packet);
//   std::error_code sent = co_await write_packet(stream, PACKET_MESSAGE, std::move(text));
// After an error the rest of the frame is not consumed, so the stream is out of step and the caller ends
// the connection. Never read again after closed() or unexpected_eof: Asio 1.22 waits for ever on a socket
// read that follows the one that saw the end of the stream. One reader and one writer per stream at a
// time (the session task that owns it).
//
// Standard headers come before Asio's: Asio picks its allocator from what the standard library has declared
// so far, and every file must see the same choice.
#include <optional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include "protocol/packet.hpp"

namespace vorn::protocol {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

struct ReadResult {
  std::optional<Packet> packet;  // a whole frame arrived
  std::error_code error;         // a failure after the type byte; the stream ending is unexpected_eof
  // Neither: reading the type byte failed in any way, which is the normal end of a connection.
  bool closed() const { return !packet && !error; }
};

// Reads the type byte, the length, and the payload; a length above MAX_PACKET_SIZE fails with
// PacketError::too_large before any payload byte is read. With `login_frame`, a length above
// MAX_LOGIN_PAYLOAD fails the same way with PacketError::login_too_large.
asio::awaitable<ReadResult> read_packet(TlsStream& stream, bool login_frame = false);

// Writes the whole frame and returns once the TLS stream has handed it to the socket. Any payload length
// that the length field holds is sent; a longer one fails with PacketError::cannot_frame, sending nothing.
asio::awaitable<std::error_code> write_packet(TlsStream& stream, std::uint8_t packet_type,
                                              std::string payload);

}  // namespace vorn::protocol
