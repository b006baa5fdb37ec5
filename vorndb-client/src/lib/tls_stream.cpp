/*
 * Runs TLS over a connected socket through the custom BIO, which keeps the errno of failed socket
 * calls. create builds the whole client state without any traffic; handshake must then succeed
 * before data is exchanged. Each operation first clears the OpenSSL error queue and the BIO's
 * errno, so that failure, where their errors end up, judges only the call that just failed.
 * failure also marks the stream broken, and later reads and writes are refused.
 */
#include "lib/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <string>

#include "lib/error_text.hpp"
#include "lib/socket_bio.hpp"

namespace vorn::client {

ClientResult<std::unique_ptr<TlsStream>> TlsStream::create(TcpSocket socket,
                                                           const CustomCertVerifier& verifier,
                                                           bool spin_on_receive) {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return ClientError::tls(take_openssl_error("cannot create the TLS context"));
  // Frees the context only: once ssl exists, each error path must free it first.
  const auto fail = [&](ClientError error) {
    SSL_CTX_free(context);
    return error;
  };
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
    return fail(ClientError::tls(take_openssl_error("cannot limit the TLS versions")));
  }
  if (auto installed = verifier.install(context); !installed) return fail(installed.error());

  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) return fail(ClientError::tls(take_openssl_error("cannot create the TLS state")));
  const std::string server_name(kServerName);
  if (SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1) {
    SSL_free(ssl);
    return fail(ClientError::tls(take_openssl_error("cannot set the server name indication")));
  }
  if (auto named = verifier.require_server_name(ssl); !named) {
    SSL_free(ssl);
    return fail(named.error());
  }
  // The BIO holds just the descriptor number, which stays the same when the socket is moved into
  // the stream below.
  BIO* bio = make_socket_bio(socket.fd(), spin_on_receive);
  if (bio == nullptr) {
    SSL_free(ssl);
    return fail(ClientError::tls(take_openssl_error("cannot create the socket BIO")));
  }
  // Passes the BIO to ssl; given the same BIO for both directions, OpenSSL takes a single
  // reference, so SSL_free releases it once.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(socket), context, ssl, bio));
}

TlsStream::TlsStream(TcpSocket socket, SSL_CTX* context, SSL* ssl, BIO* bio)
    : socket_(std::move(socket)), context_(context), ssl_(ssl), bio_(bio) {}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
  // SSL_new took its own reference to the context, so the one from create is still to be dropped
  // here.
  SSL_CTX_free(context_);
}

ClientStatus TlsStream::handshake() {
  ERR_clear_error();
  socket_bio_clear_errno(bio_);
  const int result = SSL_connect(ssl_);
  if (result != 1) return failure(result);
  return std::monostate{};
}

ClientStatus TlsStream::write_all(std::string_view bytes) {
  if (broken_) return ClientError::io("connection is broken");
  // Without SSL_MODE_ENABLE_PARTIAL_WRITE a successful SSL_write_ex has written everything.
  ERR_clear_error();
  socket_bio_clear_errno(bio_);
  std::size_t written = 0;
  // SSL_write_ex returns 0 on failure, and SSL_get_error needs that return value.
  if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1) return failure(0);
  return std::monostate{};
}

ClientStatus TlsStream::read_exact(char* buffer, std::size_t size) {
  if (broken_) return ClientError::io("connection is broken");
  std::size_t filled = 0;
  // One read gives at most the rest of a record: if 5 bytes are wanted and 2 come, the next call
  // asks for 3 at offset 2. A size of 0 reads nothing.
  while (filled < size) {
    ERR_clear_error();
    socket_bio_clear_errno(bio_);
    std::size_t received = 0;
    if (SSL_read_ex(ssl_, buffer + filled, size - filled, &received) != 1) return failure(0);
    filled += received;
  }
  return std::monostate{};
}

void TlsStream::send_close_notify() {
  if (broken_) return;
  ERR_clear_error();
  // Called once, so it does not wait for the peer's own close notification.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

ClientError TlsStream::failure(int result) {
  broken_ = true;  // OpenSSL forbids further use after a fatal error, and our frames are out of step anyway
  // Must run before the queue is cleared, because SSL_get_error also looks at the queue.
  const int kind = SSL_get_error(ssl_, result);
  const int socket_errno = socket_bio_last_errno(bio_);
  const unsigned long queued = ERR_peek_last_error();
  // A blocking socket gives EAGAIN when its time-out expires, so the caller gets the clearer
  // time-out text.
  if (socket_errno == EAGAIN || socket_errno == EWOULDBLOCK) {
    ERR_clear_error();
    return ClientError::io(system_error_text(ETIMEDOUT));
  }
  if (socket_errno != 0) {
    ERR_clear_error();
    return ClientError::io(system_error_text(socket_errno));
  }
  // The end of the stream shows in three ways: a close notification, a bare end of file with an
  // empty queue, or a queued error with its own reason.
  if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && queued == 0) ||
      ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return ClientError::io("unexpected end of file");
  }
  if (ERR_GET_REASON(queued) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    ERR_clear_error();
    // The queue says only that the check failed; the verify result says why.
    const long verdict = SSL_get_verify_result(ssl_);
    return ClientError::io(std::string("certificate verify failed: ") +
                           X509_verify_cert_error_string(verdict));
  }
  return ClientError::io(take_openssl_error("TLS failure"));
}

// SSL_pending counts decrypted bytes, the BIO those still encrypted. The latter may be part of a
// record, so true does not promise that a read returns without waiting.
bool TlsStream::has_buffered_input() const { return SSL_pending(ssl_) > 0 || BIO_ctrl_pending(bio_) > 0; }

}  // namespace vorn::client
