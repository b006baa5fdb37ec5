/*
 * Opens a TCP connection and keeps its descriptor in an object that alone closes it. connect tries
 * the resolved addresses until one accepts and wraps that descriptor. A move passes the descriptor
 * on and leaves -1 behind, which the destructor and the move assignment take as nothing to close.
 * The time-outs need a connected socket object, so they do not bound connect itself.
 */
#include "lib/tcp_socket.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/error_text.hpp"

namespace vorn::client {

ClientResult<TcpSocket> TcpSocket::connect(std::string_view host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* addresses = nullptr;
  const std::string host_text(host), port_text = std::to_string(port);
  if (const int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &addresses); rc != 0) {
    // Only EAI_SYSTEM leaves its reason in errno; the other codes have their own texts.
    return ClientError::io(rc == EAI_SYSTEM ? system_error_text(errno) : ::gai_strerror(rc));
  }
  // Reported only if the list is empty, since each failed attempt overwrites it.
  int last_error = ENOENT;
  for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ::freeaddrinfo(addresses);
      // One frame goes out as one write and the peer answers it: do not hold small frames back.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return TcpSocket(fd);
    }
    // Saved before close, which may change errno.
    last_error = errno;
    ::close(fd);
  }
  ::freeaddrinfo(addresses);
  return ClientError::io(system_error_text(last_error));
}

TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TcpSocket::~TcpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

ClientStatus TcpSocket::set_io_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // 1500 ms becomes 1 s and 500000 us; 0 ms sets both fields to 0, which means no time-out.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(fd_, SOL_SOCKET, option, &tv, sizeof tv) != 0)
      return ClientError::io(system_error_text(errno));
  }
  return std::monostate{};
}

}  // namespace vorn::client
