/*
 * Opens a verified TLS connection, logs in and then sends each statement as one frame and reads
 * one frame per answer. Connecting runs through socket, time-out, trust file, TLS stream,
 * handshake and login in that order, and the first failure ends it. Afterwards send_query() and
 * read_answer() require connected_ and destroy the stream when a write or read fails. Frames carry
 * no statement number, so answers are matched to statements by order alone.
 */
#include "vorndb/client.hpp"

#include <array>
#include <limits>

#include "lib/custom_cert_verifier.hpp"
#include "lib/frame.hpp"
#include "lib/tcp_socket.hpp"
#include "lib/tls_stream.hpp"
#include "lib/utf8_lossy.hpp"

namespace vorn::client {

std::string ClientError::fmt() const {
  switch (kind_) {
    case Kind::Io:
      return "IO Error: " + text_;
    case Kind::Auth:
      return "Authentication Error: " + text_;
    case Kind::Protocol:
      return "Protocol Error: " + text_;
    case Kind::Tls:
      return "TLS Error: " + text_;
  }
  return text_;
}

Client::Client(std::unique_ptr<TlsStream> stream) : stream_(std::move(stream)) {}

// Moving a bool would leave the source's flag set, so it is exchanged for false; the source then
// reports itself unconnected, in line with its now empty stream_.
Client::Client(Client&& other) noexcept
    : stream_(std::move(other.stream_)), connected_(std::exchange(other.connected_, false)) {}

Client& Client::operator=(Client&& other) noexcept {
  stream_ = std::move(other.stream_);
  connected_ = std::exchange(other.connected_, false);
  return *this;
}

// Defined here because the header only declares TlsStream, and deleting it through the unique_ptr
// needs the complete type.
Client::~Client() = default;

ClientResult<Client> Client::connect(std::string_view host, std::uint16_t port, std::string_view user,
                                     std::string_view password, const std::filesystem::path& trust_anchor,
                                     ConnectOptions options) {
  return connect_with_timeout(host, port, user, password, trust_anchor, kIoTimeout, options);
}

ClientResult<Client> Client::for_test_connect(std::string_view host, std::uint16_t port,
                                              std::string_view user, std::string_view password,
                                              const std::filesystem::path& trust_anchor,
                                              std::chrono::milliseconds io_timeout) {
  return connect_with_timeout(host, port, user, password, trust_anchor, io_timeout, ConnectOptions{});
}

ClientResult<Client> Client::connect_with_timeout(std::string_view host, std::uint16_t port,
                                                  std::string_view user, std::string_view password,
                                                  const std::filesystem::path& trust_anchor,
                                                  std::chrono::milliseconds io_timeout,
                                                  ConnectOptions options) {
  auto socket = TcpSocket::connect(host, port);
  if (!socket) return socket.error();
  // Set before the handshake, so that the handshake and the login exchange already run under the
  // time-out.
  if (auto timed = socket->set_io_timeout(io_timeout); !timed) return timed.error();
  auto verifier = CustomCertVerifier::from_pem_file(trust_anchor);
  if (!verifier) return verifier.error();
  auto stream = TlsStream::create(std::move(*socket), *verifier, options.spin_on_receive);
  if (!stream) return stream.error();
  if (auto shaken = (*stream)->handshake(); !shaken) return shaken.error();

  Client client(std::move(*stream));
  std::string login;
  // The login payload is user, zero byte, password, zero byte, signature. For user "ann" and
  // password "pw" that is 3 + 1 + 2 + 1 + 21 = 28 bytes.
  login.append(user).push_back('\0');
  login.append(password).push_back('\0');
  login.append(CLIENT_SIGNATURE);
  if (auto sent = client.write_frame(PACKET_LOGIN, login); !sent) return sent.error();
  auto answer = client.read_packet();
  if (!answer) return answer.error();
  // Any type other than PACKET_LOGIN_OK counts as a refusal, and its payload becomes the error
  // text. Returning here destroys the local client and its stream with it.
  if (answer->packet_type != PACKET_LOGIN_OK) return ClientError::auth(std::move(answer->payload));
  client.connected_ = true;
  return client;
}

ClientResult<std::string> Client::query(std::string_view statement) {
  if (auto sent = send_query(statement); !sent) return sent.error();
  return read_answer();
}

ClientStatus Client::send_query(std::string_view statement) {
  if (!connected_) return ClientError::protocol("Not connected");
  // Refused before anything is written, so the connection stays in step.
  if (statement.size() > std::numeric_limits<std::uint32_t>::max()) {
    return ClientError::io("statement of " + std::to_string(statement.size()) +
                           " bytes does not fit in a frame");
  }
  if (auto sent = write_frame(PACKET_QUERY, statement); !sent) {
    // A failed write may have sent part of the frame, so the stream cannot be reused. The error
    // lives in `sent` and outlasts the stream.
    drop_connection();
    return sent.error();
  }
  return std::monostate{};
}

ClientResult<std::string> Client::read_answer() {
  if (!connected_) return ClientError::protocol("Not connected");
  auto answer = read_packet();
  if (!answer) {
    drop_connection();
    return answer.error();
  }
  // The frame has been read whole by now, so even an unexpected type such as PACKET_ERROR leaves
  // the next read at a frame boundary.
  if (answer->packet_type == PACKET_MESSAGE || answer->packet_type == PACKET_DATA)
    return std::move(answer->payload);
  return ClientError::protocol(std::move(answer->payload));
}

int Client::socket_handle() const { return stream_ ? stream_->socket_handle() : -1; }

bool Client::has_buffered_input() const { return stream_ && stream_->has_buffered_input(); }

void Client::close() {
  // The flag is cleared below, so a second close() sends no second notification.
  if (connected_ && stream_) stream_->send_close_notify();
  connected_ = false;
}

ClientResult<Packet> Client::read_packet() {
  // Tests stream_ and not connected_, because connect_with_timeout() reads the login answer while
  // connected_ is still false.
  if (!stream_) return ClientError::io("Not connected");
  std::array<unsigned char, kFrameHeaderSize> header_bytes{};
  if (auto read = stream_->read_exact(reinterpret_cast<char*>(header_bytes.data()), header_bytes.size());
      !read) {
    return read.error();
  }
  const FrameHeader header = decode_frame_header(header_bytes);
  // Checked before the payload is allocated, so a bad length cannot claim up to 4 GiB. A length of
  // 10,485,760 passes and 10,485,761 fails; the payload then stays unread, which is why
  // read_answer() drops the connection.
  if (header.payload_length > MAX_PACKET_SIZE) return ClientError::io("Packet too large");
  std::string payload(header.payload_length, '\0');
  if (auto read = stream_->read_exact(payload.data(), payload.size()); !read) return read.error();
  // The result can be longer than payload_length, since U+FFFD takes three bytes in UTF-8 and may
  // replace a single invalid byte.
  return Packet{header.packet_type, to_valid_utf8(std::move(payload))};
}

ClientStatus Client::write_frame(std::uint8_t packet_type, std::string_view payload) {
  if (!stream_) return ClientError::io("Not connected");
  const auto frame = encode_frame(packet_type, payload);
  if (!frame)
    return ClientError::io("payload of " + std::to_string(payload.size()) + " bytes does not fit in a frame");
  return stream_->write_all(*frame);
}

void Client::drop_connection() {
  // close() keeps the stream object, but here it is destroyed, so socket_handle() gives -1
  // afterwards.
  stream_.reset();
  connected_ = false;
}

}  // namespace vorn::client
