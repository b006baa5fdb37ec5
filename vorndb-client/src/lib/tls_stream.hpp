// A TLS client stream over a connected TCP socket, for the server name "localhost". Blocking; every read and
// write is bounded by the socket's time-outs. Owns the socket.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "lib/custom_cert_verifier.hpp"
#include "lib/tcp_socket.hpp"
#include "vorndb/client.hpp"

namespace vorn::client {

class TlsStream {
 public:
  // TLS 1.2 and 1.3 with OpenSSL's default suites and groups, no client certificate, the server checked by
  // `verifier`; `spin_on_receive` as in ConnectOptions. Fails with a Tls error when OpenSSL cannot set up
  // the client state.
  static ClientResult<std::unique_ptr<TlsStream>> create(TcpSocket socket, const CustomCertVerifier& verifier,
                                                         bool spin_on_receive);

  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream();

  // Each of these fails with an Io error; after one the stream is unusable.
  ClientStatus handshake();
  ClientStatus write_all(std::string_view bytes);
  ClientStatus read_exact(char* buffer, std::size_t size);

  // Sends the close notification; errors are ignored.
  void send_close_notify();

  int socket_handle() const { return socket_.fd(); }
  // Whether received bytes wait inside the TLS state or the read-ahead buffer, which the socket's
  // readiness does not show.
  bool has_buffered_input() const;

 private:
  TlsStream(TcpSocket socket, SSL_CTX* context, SSL* ssl, BIO* bio);
  ClientError failure(int result);

  TcpSocket socket_;  // declared first so that it is closed after the TLS state is freed
  SSL_CTX* context_;
  SSL* ssl_;
  BIO* bio_;  // owned by ssl_
  bool broken_ = false;
};

}  // namespace vorn::client
