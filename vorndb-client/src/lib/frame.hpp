// The frame layout on the client side: one type byte, the payload length as an unsigned 32-bit big-endian
// number, then the payload (see docs/file_formats.md). The client shares no code with the server, so this is
// a second, independent reading of the same layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::client {

inline constexpr std::size_t kFrameHeaderSize = 5;

// The whole frame, ready to write. Nothing when the payload is too long for the length field. The length is
// not compared with MAX_PACKET_SIZE: it is the reader that refuses oversized frames.
std::optional<std::string> encode_frame(std::uint8_t packet_type, std::string_view payload);

struct FrameHeader {
  std::uint8_t packet_type = 0;
  std::uint32_t payload_length = 0;
};

FrameHeader decode_frame_header(const std::array<unsigned char, kFrameHeaderSize>& bytes);

}  // namespace vorn::client
