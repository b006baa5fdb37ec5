#pragma once
// Writing an answer from a statement job's thread without ever waiting for the client. The frame is
// encrypted into this side's memory first, then handed to the socket without blocking; whatever the socket
// does not take (a client that stopped reading) comes back as encrypted bytes, which the connection's
// coroutine writes to the socket itself before anything else:
//
//   NowWrite written = write_packet_now(stream, std::move(answer));
//   if (written.error) ...                       // the session ends
//   else if (written.deferred) ...               // not written: the coroutine writes the frame through TLS
//   else if (!written.unsent.empty()) ...        // co_await async_write(stream.next_layer(), unsent)
//
// The TLS stream itself could not do this: its synchronous write loses the rest of a record that the
// socket takes only part of.
#include <optional>
#include <string>
#include <system_error>

#include "protocol/packet.hpp"
#include "protocol/packet_stream.hpp"

namespace vorn::protocol {

struct NowWrite {
  std::error_code error;           // encrypting or sending failed
  std::optional<Packet> deferred;  // left for the TLS stream: too large, or it holds output of its own
  std::string unsent;              // the end of the frame's TLS records that the socket did not take
};

// Sends `packet` on the stream's socket without blocking, or gives it back in `deferred` untouched.
NowWrite write_packet_now(TlsStream& stream, Packet packet);

}  // namespace vorn::protocol
