#pragma once
// A test-side TLS client that can send any bytes, well-formed frames or not, and read the server's frames.
// It checks the server's certificate for the name "localhost" against the server's generated certificate
// file, as the real client does. Reads give up after a few seconds so a hanging server fails the test.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "e2e/support/server_process.hpp"

namespace vorn::e2e {

inline constexpr std::uint8_t kLogin = 0x10;
inline constexpr std::uint8_t kLoginOk = 0x11;
inline constexpr std::uint8_t kLoginRefused = 0x12;
inline constexpr std::uint8_t kQuery = 0x20;
inline constexpr std::uint8_t kMessage = 0x02;
inline constexpr std::uint8_t kData = 0x03;
inline constexpr std::uint32_t kMaxPayload = 10'485'760;
inline constexpr std::uint32_t kMaxLoginPayload = 4096;  // before the login
inline constexpr std::string_view kDriverSignature = "VornDB-NativeDriver/1";
inline constexpr std::string_view kAdminPassword = "pelto";

struct Frame {
  std::uint8_t type = 0;
  std::string payload;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// The JSON answer of a one-row, one-column table, as in
// {"data":[["3"]],"headers":["COUNT(*)"],"type":"table"}.
inline std::string one_cell_table(const std::string& header, const std::string& cell) {
  return "{\"data\":[[\"" + cell + "\"]],\"headers\":[\"" + header + "\"],\"type\":\"table\"}";
}

inline std::string frame_header(std::uint8_t type, std::uint32_t length) {
  std::string header(1, static_cast<char>(type));
  for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>((length >> shift) & 0xFF));
  return header;
}

inline std::string login_payload(std::string_view user, std::string_view password,
                                 std::string_view signature = kDriverSignature) {
  std::string payload(user);
  payload.push_back('\0');
  payload.append(password);
  payload.push_back('\0');
  payload.append(signature);
  return payload;
}

// How long a read waits by default. A ThreadSanitizer build runs the server several times slower (a 10 MiB
// statement takes it more than 10 s), so it waits longer there.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::seconds kDefaultReadTimeout{60};
#else
inline constexpr std::chrono::seconds kDefaultReadTimeout{10};
#endif

class TlsTestClient {
 public:
  // Connects and completes the TLS handshake; throws when either fails.
  TlsTestClient(std::uint16_t port, const std::filesystem::path& trust_anchor,
                std::chrono::milliseconds read_timeout = kDefaultReadTimeout) {
    ::signal(SIGPIPE, SIG_IGN);  // a server that closed first makes a write fail, not the test end
    context_.reset(SSL_CTX_new(TLS_client_method()));
    if (!context_ || SSL_CTX_load_verify_locations(context_.get(), trust_anchor.c_str(), nullptr) != 1) {
      throw std::runtime_error("cannot load the trust anchor " + trust_anchor.string());
    }
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    fd_ = connect_tcp(port);
    if (fd_ < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port));
    timeval timeout{static_cast<time_t>(read_timeout.count() / 1000),
                    static_cast<suseconds_t>(read_timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    SSL_set_tlsext_host_name(ssl_.get(), "localhost");
    SSL_set1_host(ssl_.get(), "localhost");
    if (SSL_connect(ssl_.get()) != 1) {
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("TLS handshake failed");
    }
  }
  ~TlsTestClient() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  TlsTestClient(const TlsTestClient&) = delete;
  TlsTestClient& operator=(const TlsTestClient&) = delete;

  std::string protocol_version() const { return SSL_get_version(ssl_.get()); }

  // False when the connection no longer takes bytes.
  bool send_bytes(std::string_view bytes) {
    std::size_t written = 0;
    return bytes.empty() ||
           (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) == 1 && written == bytes.size());
  }
  bool send_frame(std::uint8_t type, std::string_view payload) {
    return send_bytes(frame_header(type, static_cast<std::uint32_t>(payload.size())) + std::string(payload));
  }

  // Nothing when the server closed the connection, the read failed or timed out.
  std::optional<Frame> read_frame() {
    std::optional<std::string> header = read_exact(5);
    if (!header) return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 1; i < 5; ++i) length = (length << 8) | static_cast<unsigned char>((*header)[i]);
    std::optional<std::string> payload = read_exact(length);
    if (!payload) return std::nullopt;
    return Frame{static_cast<std::uint8_t>((*header)[0]), std::move(*payload)};
  }

  // True when the server ends the connection (with or without a close notification, or with a reset)
  // before sending another byte; false when a byte arrives or the read times out.
  bool closed_by_server() {
    char byte = 0;
    std::size_t got = 0;
    errno = 0;
    if (SSL_read_ex(ssl_.get(), &byte, 1, &got) == 1) return false;
    const int error = SSL_get_error(ssl_.get(), 0);
    const bool timed_out = (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_WANT_READ) &&
                           (errno == EAGAIN || errno == EWOULDBLOCK);
    ERR_clear_error();
    return !timed_out;
  }

  // Sends the login frame and returns the answer.
  std::optional<Frame> login(std::string_view user = "admin", std::string_view password = kAdminPassword,
                             std::string_view signature = kDriverSignature) {
    send_frame(kLogin, login_payload(user, password, signature));
    return read_frame();
  }

  // Sends one statement and returns its answer.
  std::optional<Frame> query(std::string_view statement) {
    if (!send_frame(kQuery, statement)) return std::nullopt;
    return read_frame();
  }

  // The payload of the answer, or "<no answer>".
  std::string ask(std::string_view statement) {
    std::optional<Frame> answer = query(statement);
    return answer ? answer->payload : "<no answer>";
  }

  // Sends the TLS close notification and shuts the TCP connection for writing.
  void close_write() {
    SSL_shutdown(ssl_.get());
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  std::optional<std::string> read_exact(std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t done = 0;
    while (done < length) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_.get(), bytes.data() + done, length - done, &got) != 1) return std::nullopt;
      done += got;
    }
    return bytes;
  }

  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  std::unique_ptr<SSL_CTX, ContextFree> context_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int fd_ = -1;
};

// A logged-in admin connection.
inline std::unique_ptr<TlsTestClient> admin_client(
    const ServerProcess& server, std::chrono::milliseconds read_timeout = kDefaultReadTimeout) {
  auto client = std::make_unique<TlsTestClient>(server.port(), server.cert_file(), read_timeout);
  std::optional<Frame> answer = client->login();
  if (!answer || answer->type != kLoginOk) throw std::runtime_error("admin login failed");
  return client;
}

}  // namespace vorn::e2e
