/*
 * Plays the server end of a TLS connection from a script the test supplies. The constructor binds
 * a port and starts a thread, which accepts a single client, does the handshake and hands the
 * script a connection object. That object reads and writes frames of one type byte, a four-byte
 * big-endian length and the payload. The test connects to the reported port, then waits for the
 * thread to end before it looks at what the server observed.
 */
#pragma once
// A one-connection TLS server on 127.0.0.1 that speaks the frame layout and runs a scripted conversation on
// its own thread, so client tests can play every server behaviour, broken ones included.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "client/test_certificates.hpp"

namespace vorn::test {

struct Frame {
  std::uint8_t type = 0;
  std::string payload;
};

// The length is taken apart from the payload, so a script can announce a size it does not send. A
// length of 300 goes out as 00 00 01 2C, highest byte first.
inline std::string frame_bytes(std::uint8_t type, std::string_view payload, std::uint32_t length) {
  std::string bytes(1, static_cast<char>(type));
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
  bytes.append(payload);
  return bytes;
}

class FakeConnection {
 public:
  FakeConnection(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}

  // Nothing when the client closed the connection or the read failed.
  std::optional<Frame> read_frame() {
    std::string header = read_exact(5);
    if (header.size() != 5) return std::nullopt;
    std::uint32_t length = 0;
    // Without the cast, a byte of 0x80 or above could be a negative char and set all the higher
    // bits of the length.
    for (int i = 1; i < 5; ++i) length = (length << 8) | static_cast<unsigned char>(header[i]);
    std::string payload = read_exact(length);
    if (payload.size() != length) return std::nullopt;
    return Frame{static_cast<std::uint8_t>(header[0]), std::move(payload)};
  }

  void write_frame(std::uint8_t type, std::string_view payload) {
    write_raw(frame_bytes(type, payload, static_cast<std::uint32_t>(payload.size())));
  }

  void write_raw(std::string_view bytes) {
    std::size_t written = 0;
    if (!bytes.empty()) SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
  }

  // Ends the connection with or without the TLS close notification.
  void close(bool notify) {
    // The notification travels through the socket, so it must go out before the shutdown. The
    // descriptor stays open until serve() closes it.
    if (notify) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
  }

  std::string server_name() const {
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
  }

 private:
  // Loops because one TLS read may give less than was asked. On a failed read, a closed connection
  // or a time-out the result is shorter than size, which is how read_frame() notices.
  std::string read_exact(std::size_t size) {
    std::string data(size, '\0');
    std::size_t filled = 0;
    while (filled < size) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl_, data.data() + filled, size - filled, &n) != 1) break;
      filled += n;
    }
    data.resize(filled);
    return data;
  }

  SSL* ssl_;
  int fd_;
};

class FakeTlsServer {
 public:
  using Script = std::function<void(FakeConnection&)>;

  FakeTlsServer(const TestCertificate& identity, Script script) {
    std::signal(SIGPIPE, SIG_IGN);  // the client may be gone when the script writes
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in address is still 0, so the kernel picks a free one and getsockname() writes it
    // back.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("fake server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, identity.cert.get());
    SSL_CTX_use_PrivateKey(context_, identity.key.get());
    // Started last, since serve() uses the listener and the context.
    thread_ = std::thread([this, script = std::move(script)] { serve(script); });
  }

  ~FakeTlsServer() {
    // The thread must end before its context and listener go. If no client ever connects, this
    // takes the five seconds of the poll.
    wait();
    SSL_CTX_free(context_);
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

  // Waits for the conversation to end; after it, the observations below are stable.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

  bool handshake_completed() const { return handshake_completed_; }

 private:
  void serve(const Script& script) {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval limit{5, 0};  // a client that misbehaves must not hang the test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      handshake_completed_ = true;
      FakeConnection connection(ssl, fd);
      script(connection);
    }
    ERR_clear_error();
    // SSL_set_fd() leaves the descriptor with the caller, so it is closed separately.
    SSL_free(ssl);
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* context_ = nullptr;
  // A plain bool set by the server thread: read it only after wait(), whose join makes the write
  // visible.
  bool handshake_completed_ = false;
  std::thread thread_;
};

}  // namespace vorn::test
