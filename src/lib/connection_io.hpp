#pragma once
// ConnectionIo: everything one session reads from and writes to its client: the TCP socket, the TLS state
// above it, and the frames it carries (protocol/packet.hpp). The TLS state is an OpenSSL session over two
// memory BIOs that only this class feeds and drains: bytes read from the socket go into the read BIO, the
// records OpenSSL writes are taken out of the write BIO and sent. So no other library holds a part of the
// TLS state, and which thread touches the socket is decided here alone.
//
// Two sides use it, one at a time:
// - The session coroutine, on the network thread that runs the socket's io_context: handshake(),
//   read_packet(), write_packet() and send_left_over(), asynchronous through that io_context.
// - A statement job on a blocking-pool thread, while the coroutine awaits that job (the statement fast
//   path): it takes the connection with a JobTurn and, while the turn lives, answers with write_now() and
//   takes the next statement with read_now(). Neither waits for the client longer than it is told; the
//   socket is used with non-blocking system calls only.
//
// Hand-off rules:
// 1. The coroutine starts a job only when none of its own operations is under way, and touches nothing of
//    this object until the job has ended. The blocking pool's queue and the post back to the coroutine's
//    executor order every access of one side before the other's.
// 2. A JobTurn takes the socket out of its io_context's reactor for the length of the turn (the descriptor
//    stays open and the same, in the same io_context afterwards): statements arriving while the job serves
//    the connection then wake no network thread, and nothing but the job can touch the socket. The turn
//    ends on the job's thread, before the job's result goes back to the coroutine.
// 3. Encrypted bytes the socket did not take without waiting (a client that stopped reading) stay here, in
//    order: write_now() adds nothing of its own after them, has_left_over() says the job should stop, and
//    the coroutine's first call after the job is send_left_over().
// 4. write_now() gives back untouched, for the coroutine's write_packet(), an answer larger than
//    kWriteNowLimit (the coroutine writes it a piece at a time, never holding it twice encrypted) and any
//    answer while a handshake is under way (a TLS 1.2 renegotiation, which may need to read).
// 5. After a read gave closed() or an error, nothing is read again: the session ends.
//
// Frames are read through one buffer of decrypted bytes, so one TLS record gives a whole frame in one read;
// bytes of a frame not yet whole stay there for the next read, whichever side makes it. Ending the object
// closes the TCP connection without a TLS close notification.
//
// Standard headers come before Asio's: Asio picks its allocator from what the standard library has declared
// so far, and every file must see the same choice.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <openssl/types.h>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include "protocol/packet.hpp"

namespace vorn::server {

struct ReadResult {
  std::optional<protocol::Packet> packet;  // a whole frame arrived
  std::error_code error;                   // a failure inside a frame; the stream ending is unexpected_eof
  // Neither: reading failed before any byte of a frame, in any way: the normal end of a connection.
  bool closed() const { return !packet && !error; }
};

struct PolledRead {
  ReadResult result;
  bool idle = false;  // no whole frame within the wait; the result is empty and the connection usable
};

struct NowWrite {
  std::error_code error;                     // encrypting or sending failed: the session ends
  std::optional<protocol::Packet> deferred;  // given back untouched, for the coroutine's write_packet
};

class ConnectionIo {
 public:
  // Answers up to this size may be written by a job (rule 4).
  static constexpr std::size_t kWriteNowLimit = 16 * 1024;

  // Throws std::system_error when the TLS state cannot be made.
  ConnectionIo(asio::ip::tcp::socket socket, asio::ssl::context& tls);
  ~ConnectionIo();
  ConnectionIo(const ConnectionIo&) = delete;
  ConnectionIo& operator=(const ConnectionIo&) = delete;

  // The socket, for the coroutine only (the login deadline closes it).
  asio::ip::tcp::socket& socket() { return socket_; }

  // --- The coroutine's side ---

  // The server's side of the TLS handshake. Errors are Asio's: the SSL category for a refused handshake,
  // asio::ssl::error::stream_truncated for a client that left during it.
  asio::awaitable<std::error_code> handshake();
  // The next frame, closed(), or an error: PacketError::too_large for a length above MAX_PACKET_SIZE, and
  // with `login_frame` PacketError::login_too_large for one above MAX_LOGIN_PAYLOAD, both before any
  // payload byte is read; unexpected_eof when the stream ends inside a frame.
  asio::awaitable<ReadResult> read_packet(bool login_frame = false);
  // Writes the whole frame, after anything left over. A payload longer than the 32-bit length field fails
  // with PacketError::cannot_frame, sending nothing.
  asio::awaitable<std::error_code> write_packet(std::uint8_t packet_type, std::string payload);
  // Writes what a job left over (rule 3); nothing to do when it left nothing.
  asio::awaitable<std::error_code> send_left_over();

  // --- The job's side (the statement fast path) ---

  // A statement job's hold on the connection (rule 2), made and ended on the job's thread.
  class JobTurn {
   public:
    explicit JobTurn(ConnectionIo& io);
    ~JobTurn();
    JobTurn(const JobTurn&) = delete;
    JobTurn& operator=(const JobTurn&) = delete;

   private:
    ConnectionIo& io_;
    bool released_ = false;
  };

  // Takes what has arrived without blocking and waits at most `wait` for more, never longer for the rest of
  // a frame. The first `spin` of each wait reads the socket without sleeping. Needs a JobTurn.
  PolledRead read_now(std::chrono::microseconds wait,
                      std::chrono::microseconds spin = std::chrono::microseconds::zero());
  // Encrypts and sends `packet` without waiting for the client, or gives it back (rule 4). Needs a JobTurn.
  NowWrite write_now(protocol::Packet packet);
  // Whether encrypted bytes wait for send_left_over() (rule 3).
  bool has_left_over() const { return !outgoing_.empty(); }

 private:
  struct TlsStep;
  // One OpenSSL call on the session, with the records it wrote moved to outgoing_.
  template <typename Call>
  TlsStep tls_call(Call call);
  // Decrypts what the read BIO holds into buffer_, as far as it goes.
  TlsStep decrypt();
  // Encrypts `plain` into outgoing_.
  TlsStep encrypt(std::string_view plain);
  void take_output();

  // The coroutine's transport: the socket's bytes into the read BIO, outgoing_ onto the socket.
  asio::awaitable<std::error_code> receive();
  asio::awaitable<std::error_code> send_outgoing();
  // The job's transport, the same without waiting, except `wait` for the socket to become readable.
  std::error_code receive_now(std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds spin,
                              bool& idle);
  std::error_code send_now();

  // A whole frame at the front of buffer_, taken out of it, or a length refused; false when more bytes are
  // needed.
  bool take_frame(ReadResult& result, bool login_frame);
  // The outcome of a read that failed with `error`.
  ReadResult failed(const std::error_code& error) const;
  // What the socket reaching its end means: eof after the client's close notification, else a truncation.
  std::error_code end_of_stream() const;

  asio::ip::tcp::socket socket_;
  int fd_ = -1;  // the socket's descriptor, also while a JobTurn has it out of the reactor
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();  // to register the descriptor again after a turn
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;     // read BIO: received records OpenSSL has not read yet
  BIO* out_ = nullptr;    // write BIO: records OpenSSL wrote, taken out at once by take_output()
  std::string outgoing_;  // encrypted bytes not yet on the socket
  std::string buffer_;    // decrypted bytes not yet handed out, from start_
  std::size_t start_ = 0;
  std::string chunk_;  // the target of one read
};

}  // namespace vorn::server
