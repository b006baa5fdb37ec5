/*
 * Builds a frame from a type and a payload and reads a header back, both with the most significant
 * length byte first.
 */
#include "lib/frame.hpp"

#include <limits>

namespace vorn::client {

std::optional<std::string> encode_frame(std::uint8_t packet_type, std::string_view payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(kFrameHeaderSize + payload.size());
  frame.push_back(static_cast<char>(packet_type));
  // For a payload of 300 bytes this appends 0, 0, 1, 44.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  frame.append(payload);
  return frame;
}

FrameHeader decode_frame_header(const std::array<unsigned char, kFrameHeaderSize>& bytes) {
  FrameHeader header;
  header.packet_type = bytes[0];
  // Starts from a length of 0: the bytes 0, 0, 1, 44 give 1 * 256 + 44 = 300.
  for (std::size_t i = 1; i < kFrameHeaderSize; ++i)
    header.payload_length = (header.payload_length << 8) | bytes[i];
  return header;
}

}  // namespace vorn::client
