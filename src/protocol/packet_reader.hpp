#pragma once
// PacketReader: the statement frames of one connection, read through a buffer of decrypted bytes, so one
// TLS record gives a whole frame in one read. It is used from two places, one at a time: the session
// coroutine (read, asynchronous) and a statement job that keeps serving the connection while the client
// keeps sending (read_now, on the job's thread, waiting at most a short time and never for a whole frame).
//
//   PacketReader reader;
//   ReadResult got = co_await reader.read(stream);        // as read_packet: a frame, closed() or an error
//   PolledRead next = reader.read_now(stream, 2ms);       // idle: nothing whole arrived in time
//
// Bytes of a frame that has not arrived whole stay in the buffer for the next call. After closed() or an
// error the reader must not be used again (see read_packet). Not thread-safe: its owner hands it from the
// coroutine to the job and back, never to both at once.
#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "protocol/packet_stream.hpp"

namespace vorn::protocol {

struct PolledRead {
  ReadResult result;
  bool idle = false;  // no whole frame within the wait; the result is empty and the reader still usable
};

class PacketReader {
 public:
  asio::awaitable<ReadResult> read(TlsStream& stream);
  // Takes what the stream holds without blocking and waits at most `wait` for more; never blocks on the
  // rest of a frame beyond that. The first `spin` of the wait polls the socket without sleeping.
  PolledRead read_now(TlsStream& stream, std::chrono::microseconds wait,
                      std::chrono::microseconds spin = std::chrono::microseconds::zero());

 private:
  // A whole frame at the front of the buffer, taken out of it; PacketError::too_large for a length above
  // MAX_PACKET_SIZE; or neither when more bytes are needed.
  bool take_frame(ReadResult& result);
  // The outcome of a read that failed with `error`.
  ReadResult failed(const std::error_code& error) const;
  void append(std::size_t n);

  std::string buffer_;     // decrypted bytes not yet handed out, from start_
  std::size_t start_ = 0;  // bytes of buffer_ already taken
  std::string chunk_;      // the target of one read
};

// Puts a socket into non-blocking mode (or out of it) while it lives, and back as it found it; a socket
// already in that mode costs no system call. A statement job keeps its socket non-blocking for its whole
// life, so the reads of each statement switch no mode.
class SocketModeScope {
 public:
  SocketModeScope(asio::ip::tcp::socket& socket, bool non_blocking);
  ~SocketModeScope();
  SocketModeScope(const SocketModeScope&) = delete;
  SocketModeScope& operator=(const SocketModeScope&) = delete;
  // Why the mode could not be set; empty when it is in force.
  const std::error_code& error() const { return error_; }

 private:
  asio::ip::tcp::socket& socket_;
  bool changed_ = false;
  std::error_code error_;
};

}  // namespace vorn::protocol
