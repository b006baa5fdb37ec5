// A connected, blocking TCP socket that is closed when dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "vorndb/client.hpp"

namespace vorn::client {

class TcpSocket {
 public:
  // Resolves host and tries each of its addresses in order; fails with the last connect error.
  static ClientResult<TcpSocket> connect(std::string_view host, std::uint16_t port);

  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket();

  // A read or write that waits longer than `timeout` then fails with EAGAIN.
  ClientStatus set_io_timeout(std::chrono::milliseconds timeout);

  int fd() const { return fd_; }

 private:
  explicit TcpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vorn::client
