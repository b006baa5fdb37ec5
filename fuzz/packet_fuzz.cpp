// Feeds arbitrary bytes to the frame decoder, as a stream of frames, and to the payload text helpers.
// Nothing may crash; every decoded frame must encode back to the bytes it came from, lossy UTF-8 decoding
// must give valid UTF-8 and leave valid input unchanged, and a login split must join back to its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/json_table.hpp"
#include "protocol/packet.hpp"
#include "protocol/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::protocol;
  std::string_view rest(reinterpret_cast<const char*>(data), size);

  while (true) {
    const DecodeResult frame = decode_packet(rest);
    if (frame.status == DecodeStatus::TooLarge) {
      if (rest.size() < kHeaderSize || decode_length(rest.data() + 1) <= MAX_PACKET_SIZE) std::abort();
      break;
    }
    if (frame.status == DecodeStatus::NeedMore) {
      if (frame.consumed != 0) std::abort();
      break;
    }
    if (frame.consumed < kHeaderSize || frame.consumed > rest.size()) std::abort();
    if (encode_packet(frame.packet) != rest.substr(0, frame.consumed)) std::abort();
    rest.remove_prefix(frame.consumed);
  }

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = decode_utf8_lossy(bytes);
  if (!is_valid_utf8(text)) std::abort();
  if (is_valid_utf8(bytes) != (text == bytes)) std::abort();

  if (const auto login = parse_login(text)) {
    if (login->user + '\0' + login->password + '\0' + login->signature != text) std::abort();
    if (login->user.find('\0') != std::string::npos || login->password.find('\0') != std::string::npos)
      std::abort();
  }

  // A JSON string must not end early: its only unescaped quotation marks are the outer ones.
  std::string json;
  append_json_string(json, text);
  for (std::size_t i = 1; i + 1 < json.size(); ++i) {
    if (json[i] == '"' && json[i - 1] != '\\') std::abort();
    if (static_cast<unsigned char>(json[i]) < 0x20) std::abort();
  }
  return 0;
}
