#include "protocol/now_write.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <asio/ssl/error.hpp>

namespace vorn::protocol {
namespace {

// Larger answers go to the coroutine, which encrypts and writes them a record at a time.
constexpr std::size_t kWriteNowLimit = 16 * 1024;

std::error_code last_ssl_error() {
  const unsigned long code = ERR_get_error();
  return code != 0 ? std::error_code(static_cast<int>(code), asio::error::get_ssl_category())
                   : make_error_code(asio::ssl::error::unspecified_system_error);
}

// This thread's memory BIO, emptied before each use. Made once: a new BIO takes a lock that all threads
// share.
BIO* thread_memory_bio() {
  thread_local const std::unique_ptr<BIO, decltype(&BIO_free)> memory(BIO_new(BIO_s_mem()), &BIO_free);
  return memory.get();
}

// The TLS records of `plain`, encrypted into memory: the connection's write BIO is swapped for a memory
// BIO for the length of the SSL_write calls. Asio's BIO stays the read BIO throughout and is put back as
// the write BIO after, so the stream goes on as if it had written the records itself.
std::error_code encrypt_records(SSL* ssl, std::string_view plain, std::string& records) {
  BIO* memory = thread_memory_bio();
  if (memory == nullptr) return last_ssl_error();
  (void)BIO_reset(memory);
  BIO* stream_bio = SSL_get_wbio(ssl);
  // Each SSL_set0_wbio frees one reference of the BIO it replaces: the stream's, then the memory BIO.
  BIO_up_ref(stream_bio);
  BIO_up_ref(memory);
  SSL_set0_wbio(ssl, memory);
  std::error_code error;
  ERR_clear_error();
  // The stream allows partial writes: each call may take one record only.
  for (std::size_t done = 0; done < plain.size() && !error;) {
    const int written = SSL_write(ssl, plain.data() + done, static_cast<int>(plain.size() - done));
    if (written <= 0) {
      error = last_ssl_error();
    } else {
      done += static_cast<std::size_t>(written);
    }
  }
  SSL_set0_wbio(ssl, stream_bio);
  if (!error) {
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(memory, &bytes);
    records.assign(bytes, static_cast<std::size_t>(size));
  }
  return error;
}

// Bytes of `records` the socket took, without waiting; an error only for a failure other than a full
// send buffer.
std::size_t send_without_waiting(int fd, const std::string& records, std::error_code& error) {
  std::size_t sent = 0;
  while (sent < records.size()) {
    const ssize_t n = ::send(fd, records.data() + sent, records.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      error = std::error_code(errno, std::system_category());
      break;
    }
  }
  return sent;
}

}  // namespace

NowWrite write_packet_now(TlsStream& stream, Packet packet) {
  NowWrite outcome;
  SSL* ssl = stream.native_handle();
  // Output of the stream's own not yet on the socket (none after any of its operations has ended) would
  // have to go first, and a handshake under way (a TLS 1.2 renegotiation) may need to read.
  if (packet.payload.size() > kWriteNowLimit || BIO_ctrl_wpending(SSL_get_wbio(ssl)) > 0 ||
      SSL_in_init(ssl)) {
    outcome.deferred = std::move(packet);
    return outcome;
  }
  const auto header = encode_header(packet.packet_type, static_cast<std::uint32_t>(packet.payload.size()));
  packet.payload.insert(0, header.data(), header.size());
  std::string records;
  if ((outcome.error = encrypt_records(ssl, packet.payload, records))) return outcome;
  const std::size_t sent = send_without_waiting(stream.next_layer().native_handle(), records, outcome.error);
  if (!outcome.error && sent < records.size()) outcome.unsent = std::move(records.erase(0, sent));
  return outcome;
}

}  // namespace vorn::protocol
