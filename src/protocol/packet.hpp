#pragma once
// The frame both directions of a connection carry, and its pure codec (no socket). Wire form, described
// with a worked example in docs/formats/wire_protocol.md:
//   offset 0  1 byte   packet type
//   offset 1  4 bytes  payload length, unsigned 32-bit big-endian
//   offset 5  length   payload (UTF-8 text, no terminator)
// Readers refuse a length above MAX_PACKET_SIZE before taking any payload byte; writers send any length
// that the 32-bit field can hold.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn::protocol {

inline constexpr std::uint8_t PACKET_LOGIN = 0x10;     // client: user, NUL, password, NUL, signature
inline constexpr std::uint8_t PACKET_LOGIN_OK = 0x11;  // server: "OK"
inline constexpr std::uint8_t PACKET_ERROR = 0x12;     // server: login refused; the connection then closes
inline constexpr std::uint8_t PACKET_QUERY = 0x20;     // client: one statement text
inline constexpr std::uint8_t PACKET_MESSAGE = 0x02;   // server: a text answer
inline constexpr std::uint8_t PACKET_DATA = 0x03;      // server: a JSON table answer

inline constexpr std::uint32_t MAX_PACKET_SIZE = 10'485'760;  // largest payload a reader accepts
inline constexpr std::size_t kHeaderSize = 5;

// The only client signatures a login may carry, compared byte for byte. The first is the driver library's.
inline constexpr std::array<std::string_view, 4> ALLOWED_CLIENT_SIGNATURES = {
    "VornDB-NativeDriver/1", "VornDB-Shell/1", "VornDB-PyKit/1", "VornDB-NodeKit/1"};

bool is_allowed_client_signature(std::string_view signature);

struct Packet {
  std::uint8_t packet_type = 0;
  std::string payload;  // raw bytes; decode_utf8_lossy turns them into text
};

// Errors of the framing layer; they compare equal to std::error_code values from the stream helpers.
enum class PacketError {
  too_large = 1,    // "Packet too large": a length field above MAX_PACKET_SIZE
  unexpected_eof,   // the stream ended inside a frame
  write_zero,       // the stream took no bytes of a write
  cannot_frame,     // a payload longer than the 32-bit length field can hold
  login_too_large,  // "Login packet too large": a first frame above MAX_LOGIN_PAYLOAD
};
const std::error_category& packet_error_category();
std::error_code make_error_code(PacketError error);

// The 5 header bytes of a frame. The caller makes sure the payload fits the 32-bit length.
std::array<char, kHeaderSize> encode_header(std::uint8_t packet_type, std::uint32_t payload_length);
// The big-endian length at the start of `four_bytes`.
std::uint32_t decode_length(const char* four_bytes);
// The whole frame; an empty value when the payload does not fit the length field.
std::optional<std::string> encode_packet(const Packet& packet);

enum class DecodeStatus {
  Complete,  // `packet` holds the frame, `consumed` its size
  NeedMore,  // the bytes end inside the frame; nothing consumed
  TooLarge,  // the length field is above MAX_PACKET_SIZE; nothing consumed
};
struct DecodeResult {
  DecodeStatus status = DecodeStatus::NeedMore;
  Packet packet;
  std::size_t consumed = 0;
};
// Decodes the frame at the start of `bytes`. Only the header is looked at until the whole payload is there.
DecodeResult decode_packet(std::string_view bytes);

// The three parts of a login payload text: split at its first two NULs, the signature keeps further NULs.
struct LoginRequest {
  std::string user;
  std::string password;
  std::string signature;
};
// Empty when the text holds fewer than two NULs.
std::optional<LoginRequest> parse_login(std::string_view text);

// The largest first frame the server reads before a login has succeeded: a user name, a password and a
// signature take far less, and a connection that has not logged in must not make the server hold 10 MiB.
inline constexpr std::uint32_t MAX_LOGIN_PAYLOAD = 4096;

}  // namespace vorn::protocol

template <>
struct std::is_error_code_enum<vorn::protocol::PacketError> : std::true_type {};
