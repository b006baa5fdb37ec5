/*
 * Converts packets to frames and back, splits the login text and gives framing errors their
 * std::error_code form, all on bytes in memory. The decoder keeps no state between calls: the
 * caller holds the buffer, calls again with more bytes after NeedMore and moves on by the consumed
 * count after Complete.
 */
#include "protocol/packet.hpp"

#include <algorithm>
#include <limits>

namespace vorn::protocol {
namespace {

class PacketErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "vorndb.packet"; }
  std::string message(int value) const override {
    switch (static_cast<PacketError>(value)) {
      case PacketError::too_large:
        return "Packet too large";
      case PacketError::unexpected_eof:
        return "unexpected end of file";
      case PacketError::write_zero:
        return "failed to write whole buffer";
      case PacketError::cannot_frame:
        return "payload longer than a frame can carry";
      case PacketError::login_too_large:
        return "Login packet too large";
    }
    // Reached by values outside the enum, since an error_code can carry any int.
    return "unknown packet error";
  }
};

}  // namespace

const std::error_category& packet_error_category() {
  // Error categories compare by address, so every code must refer to this one object.
  static const PacketErrorCategory category;
  return category;
}

std::error_code make_error_code(PacketError error) {
  return {static_cast<int>(error), packet_error_category()};
}

bool is_allowed_client_signature(std::string_view signature) {
  return std::find(ALLOWED_CLIENT_SIGNATURES.begin(), ALLOWED_CLIENT_SIGNATURES.end(), signature) !=
         ALLOWED_CLIENT_SIGNATURES.end();
}

std::array<char, kHeaderSize> encode_header(std::uint8_t packet_type, std::uint32_t payload_length) {
  // Each cast keeps the low 8 bits of its shift, highest byte first: length 300 (0x12C) goes out
  // as 00 00 01 2C.
  return {static_cast<char>(packet_type), static_cast<char>(payload_length >> 24),
          static_cast<char>(payload_length >> 16), static_cast<char>(payload_length >> 8),
          static_cast<char>(payload_length)};
}

std::uint32_t decode_length(const char* four_bytes) {
  std::uint32_t length = 0;
  // Without the unsigned cast, a byte from 0x80 up could be sign-extended and overwrite the higher
  // bits already gathered.
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<std::uint8_t>(four_bytes[i]);
  return length;
}

std::optional<std::string> encode_packet(const Packet& packet) {
  // Checked before the narrowing cast below, which would otherwise wrap and announce a wrong
  // length.
  if (packet.payload.size() > std::numeric_limits<std::uint32_t>::max()) return {};
  const auto header = encode_header(packet.packet_type, static_cast<std::uint32_t>(packet.payload.size()));
  std::string frame;
  frame.reserve(kHeaderSize + packet.payload.size());
  frame.append(header.data(), header.size());
  frame.append(packet.payload);
  return frame;
}

DecodeResult decode_packet(std::string_view bytes) {
  DecodeResult result;
  if (bytes.size() < kHeaderSize) return result;
  const std::uint32_t length = decode_length(bytes.data() + 1);
  // Tested before the payload's arrival, so five bytes are enough to refuse an oversized frame.
  if (length > MAX_PACKET_SIZE) {
    result.status = DecodeStatus::TooLarge;
    return result;
  }
  // The header check above keeps this subtraction from wrapping. With length 4, 7 bytes need more,
  // while 12 bytes complete the frame, consume 9 and leave 3 for the next.
  if (bytes.size() - kHeaderSize < length) return result;
  result.status = DecodeStatus::Complete;
  result.packet.packet_type = static_cast<std::uint8_t>(bytes[0]);
  result.packet.payload.assign(bytes.substr(kHeaderSize, length));
  result.consumed = kHeaderSize + length;
  return result;
}

std::optional<LoginRequest> parse_login(std::string_view text) {
  const std::size_t first = text.find('\0');
  if (first == std::string_view::npos) return {};
  const std::size_t second = text.find('\0', first + 1);
  if (second == std::string_view::npos) return {};
  // For "ann", NUL, "pw", NUL, "sig" the NULs are at 3 and 6, so the password has 6 - 3 - 1 = 2
  // bytes. Any of the three parts may come out empty.
  return LoginRequest{std::string(text.substr(0, first)),
                      std::string(text.substr(first + 1, second - first - 1)),
                      std::string(text.substr(second + 1))};
}

}  // namespace vorn::protocol
