#pragma once
// LoginDeadline: the time a connection has, from its accept, to complete the TLS handshake and be logged
// in. When it passes first, the socket is closed: the handshake or the read that waits fails at once, and a
// password check that has not started yet is skipped (expired()). A connection that never logs in thus
// holds its descriptor and its TLS state for kLoginTimeLimit at most. Logged-in sessions have no time-out.
//
//   LoginDeadline deadline(stream.next_layer());
//   ... handshake, login ...
//   deadline.end();  // before anything else may touch or move the socket
//
// The timer runs on the socket's executor, the connection's own single-threaded context, so it never
// closes the socket while the connection's coroutine uses it. expired() may be read from any thread.
#include <atomic>
#include <chrono>
#include <memory>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace vorn::server {

inline constexpr std::chrono::seconds kLoginTimeLimit{10};

class LoginDeadline {
 public:
  explicit LoginDeadline(asio::ip::tcp::socket& socket,
                         std::chrono::steady_clock::duration limit = kLoginTimeLimit);
  ~LoginDeadline();
  LoginDeadline(const LoginDeadline&) = delete;
  LoginDeadline& operator=(const LoginDeadline&) = delete;

  // The login is over, either way: from now on the deadline leaves the socket alone. Idempotent.
  void end();

  // Whether the time ran out (and the socket was closed). Shared with a password check on another thread.
  std::shared_ptr<const std::atomic<bool>> expired_flag() const { return expired_; }
  bool expired() const { return expired_->load(std::memory_order_acquire); }

  // The error text of a session ended by the deadline.
  static constexpr const char* kExpiredText = "no login within 10 seconds";

 private:
  struct Watch {
    asio::ip::tcp::socket* socket;
    bool ended = false;  // only touched on the socket's executor
  };

  std::shared_ptr<Watch> watch_;
  std::shared_ptr<std::atomic<bool>> expired_;
  asio::steady_timer timer_;
};

}  // namespace vorn::server
