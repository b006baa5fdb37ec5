// vorndb-client: the client side of VornDB's packet protocol.
//
// A `Client` is one logged-in TLS connection to a VornDB server. Every operation blocks the calling thread;
// a `Client` is used by one thread at a time and shares nothing with other clients.
//
// Wire form of a frame, the same in both directions (see docs/file_formats.md): one type byte, the payload
// length as an unsigned 32-bit big-endian number, then the payload bytes. Payloads are UTF-8 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vorn::client {

// The signature this library sends at login; the server accepts only the signatures it knows.
inline constexpr std::string_view CLIENT_SIGNATURE = "VornDB-NativeDriver/1";
// The name sent as server name indication and looked for in the server's certificate, whatever the host.
inline constexpr std::string_view kServerName = "localhost";
// The largest payload length a reader accepts.
inline constexpr std::uint32_t MAX_PACKET_SIZE = 10'485'760;
// Read and write time-out of the socket.
inline constexpr std::chrono::milliseconds kIoTimeout{10'000};

inline constexpr std::uint8_t PACKET_LOGIN = 0x10;
inline constexpr std::uint8_t PACKET_LOGIN_OK = 0x11;
inline constexpr std::uint8_t PACKET_ERROR = 0x12;
inline constexpr std::uint8_t PACKET_QUERY = 0x20;
inline constexpr std::uint8_t PACKET_MESSAGE = 0x02;
inline constexpr std::uint8_t PACKET_DATA = 0x03;

class ClientError {
 public:
  enum class Kind {
    Io,        // connecting, socket options, reading, writing, time-outs, framing, TLS during I/O
    Auth,      // the server refused the login; carries its refusal text
    Protocol,  // an answer of an unexpected type (its text), or "Not connected"
    Tls,       // setting up the TLS client state failed
  };

  static ClientError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static ClientError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  static ClientError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static ClientError tls(std::string text) { return {Kind::Tls, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The display text: "IO Error: ...", "Authentication Error: ...", "Protocol Error: ..." or "TLS Error:
  // ...".
  std::string fmt() const;

 private:
  ClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// A value or the ClientError that prevented it.
template <typename T>
class [[nodiscard]] ClientResult {
 public:
  ClientResult(T value) : state_(std::move(value)) {}
  ClientResult(ClientError error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const ClientError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, ClientError> state_;
};

// Success or the ClientError of an operation that returns nothing.
using ClientStatus = ClientResult<std::monostate>;

// One frame as the client reads it: the type byte and the payload decoded as UTF-8, with every invalid
// byte sequence replaced by U+FFFD.
struct Packet {
  std::uint8_t packet_type = 0;
  std::string payload;
};

// How a connection waits for its answers; the defaults suit an interactive program.
struct ConnectOptions {
  // A receive that finds no bytes yet polls the socket without sleeping for a few tens of µs before it
  // blocks, as long as every thread of the process waiting in a receive (and the server thread working on
  // its answer) can have a core. An answer that comes meanwhile is taken without a thread wake-up, which a
  // load generator timing many short statements notices and a person at a prompt does not; the polling
  // takes a core while it lasts.
  bool spin_on_receive = false;
};

class TlsStream;

class Client {
 public:
  // Connects over TCP to host:port, wraps the socket in TLS for the server name "localhost", checks the
  // server's certificate against the certificates of the PEM file `trust_anchor` and logs in. Fails with
  // whatever went wrong first; nothing stays open on failure.
  static ClientResult<Client> connect(std::string_view host, std::uint16_t port, std::string_view user,
                                      std::string_view password, const std::filesystem::path& trust_anchor,
                                      ConnectOptions options = {});
  // connect() with another read and write time-out, so tests need not wait 10 s.
  static ClientResult<Client> for_test_connect(std::string_view host, std::uint16_t port,
                                               std::string_view user, std::string_view password,
                                               const std::filesystem::path& trust_anchor,
                                               std::chrono::milliseconds io_timeout);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();  // closes the socket

  // Sends one statement and returns the text of its answer (a message or the JSON table).
  //
  // An I/O error (a time-out, a refused frame, a closed connection) leaves the stream out of step with the
  // server: the late answer or the unread rest of a frame would be taken as the next statement's answer.
  // The connection is therefore closed after one, and later calls fail with "Not connected". An answer of an
  // unexpected type keeps the connection.
  ClientResult<std::string> query(std::string_view statement);

  // query() in two halves, for a caller that keeps statements of several connections under way at once:
  // send_query writes the statement, read_answer waits for the text of the answer to the oldest statement
  // sent and not yet answered. Errors close the connection as in query().
  ClientStatus send_query(std::string_view statement);
  ClientResult<std::string> read_answer();
  // For a caller that waits on several connections at once: the socket to poll for readability (-1 when
  // not connected), and whether received bytes already wait inside the connection, which the socket's
  // readiness does not show.
  int socket_handle() const;
  bool has_buffered_input() const;

  // Sends the TLS close notification (errors are ignored); later queries fail with "Not connected".
  void close();

  bool connected() const { return connected_; }

  // Reads one frame. Fails with an Io error on a short frame, an I/O error, a time-out or a length above
  // MAX_PACKET_SIZE ("Packet too large", after reading only the 5-byte header).
  ClientResult<Packet> read_packet();

 private:
  explicit Client(std::unique_ptr<TlsStream> stream);
  static ClientResult<Client> connect_with_timeout(std::string_view host, std::uint16_t port,
                                                   std::string_view user, std::string_view password,
                                                   const std::filesystem::path& trust_anchor,
                                                   std::chrono::milliseconds io_timeout,
                                                   ConnectOptions options);
  ClientStatus write_frame(std::uint8_t packet_type, std::string_view payload);
  void drop_connection();

  std::unique_ptr<TlsStream> stream_;
  bool connected_ = false;
};

}  // namespace vorn::client
