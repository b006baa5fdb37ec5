/*
 * Tests the byte format spoken between client and server. A frame is one type byte, a four-byte
 * big-endian length and the payload, and the decoder judges a buffer that may hold less or more
 * than one frame. The remaining tests cover what is done with payload bytes: turning them into
 * valid UTF-8, splitting a login at its NULs and matching the client signature against a fixed
 * list.
 */
#include "protocol/packet.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/utf8.hpp"

namespace vorn::protocol {
namespace {

// The result is dereferenced unchecked, so the payload must be one that encode_packet accepts.
std::string frame(std::uint8_t type, const std::string& payload) { return *encode_packet({type, payload}); }

// Builds a header whose length need not match any payload, which the cut and oversized cases rely
// on.
std::string header(std::uint8_t type, std::uint32_t length) {
  const auto bytes = encode_header(type, length);
  // The size is passed along because the header may hold zero bytes, at which a plain C string
  // would end.
  return std::string(bytes.data(), bytes.size());
}

TEST(PacketCodec, HeaderIsTypeThenBigEndianLength) {
  EXPECT_EQ(header(0x20, 0x01020304), std::string("\x20\x01\x02\x03\x04", 5));
  // 0x00A00000 is 10485760, or 10 MiB. The byte 0xA0 is negative where char is signed, so this
  // would also expose a length put together with sign extension.
  EXPECT_EQ(decode_length("\x00\xA0\x00\x00"), MAX_PACKET_SIZE);
  EXPECT_EQ(decode_length("\xFF\xFF\xFF\xFF"), 0xFFFFFFFFu);
  EXPECT_EQ(frame(PACKET_LOGIN_OK, "OK"), std::string("\x11\x00\x00\x00\x02OK", 7));
}

TEST(PacketCodec, DecoderSaysCompleteNeedMoreOrTooLarge) {
  const std::string largest = header(PACKET_QUERY, MAX_PACKET_SIZE) + std::string(MAX_PACKET_SIZE, 'q');
  struct Case {
    const char* name;
    std::string bytes;
    DecodeStatus status;
    std::size_t consumed;
    std::string payload;
  };
  // NeedMore consumes 0 bytes, so the caller keeps its buffer and tries again once more has
  // arrived. A complete frame consumes header plus payload, 5 + 3 = 8 for "abc", and leaves the
  // next frame alone. TooLarge is decided from the header, before any payload has to be held.
  const Case cases[] = {
      {"no bytes", "", DecodeStatus::NeedMore, 0, ""},
      {"header cut", header(PACKET_QUERY, 3).substr(0, 4), DecodeStatus::NeedMore, 0, ""},
      {"payload cut", header(PACKET_QUERY, 3) + "ab", DecodeStatus::NeedMore, 0, ""},
      {"empty payload", header(PACKET_MESSAGE, 0), DecodeStatus::Complete, 5, ""},
      {"frame with a following one", frame(PACKET_QUERY, "abc") + frame(PACKET_QUERY, "d"),
       DecodeStatus::Complete, 8, "abc"},
      {"largest length, payload not there yet", header(PACKET_QUERY, MAX_PACKET_SIZE), DecodeStatus::NeedMore,
       0, ""},
      {"largest length, whole payload", largest, DecodeStatus::Complete, largest.size(),
       std::string(MAX_PACKET_SIZE, 'q')},
      {"one byte over the limit, header alone", header(PACKET_QUERY, MAX_PACKET_SIZE + 1),
       DecodeStatus::TooLarge, 0, ""},
      {"largest 32-bit length", header(PACKET_QUERY, 0xFFFFFFFF) + "x", DecodeStatus::TooLarge, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodeResult result = decode_packet(c.bytes);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.consumed, c.consumed);
    // Compared inside EXPECT_TRUE so that a failure does not print a payload of up to 10 MiB.
    EXPECT_TRUE(result.packet.payload == c.payload);
    if (c.status == DecodeStatus::Complete) {
      EXPECT_EQ(result.packet.packet_type, static_cast<std::uint8_t>(c.bytes[0]));
    }
  }
}

TEST(PacketCodec, TooLargeErrorReadsPacketTooLarge) {
  EXPECT_EQ(std::error_code(PacketError::too_large).message(), "Packet too large");
}

TEST(PacketText, InvalidSequencesBecomeOneReplacementEach) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Literals such as "A\xFF" "B" are split because a hex escape would otherwise swallow the B. One
  // replacement stands for a sequence that began well and was cut, so E2 82 gives one. In ED A0 80
  // the second byte cannot follow ED, so each of the three bytes gets its own.
  const std::pair<std::string, std::string> cases[] = {
      {"A\xFF"
       "B",
       "A" + fffd + "B"},
      {"", ""},
      {"plain ascii / \x7F", "plain ascii / \x7F"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xE2\x82"
       "A",
       fffd + "A"},                                     // cut three-byte sequence
      {"x\xF0\x9F\x98", "x" + fffd},                    // cut four-byte sequence at the end
      {"\xC0\xAF", fffd + fffd},                        // overlong form
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80\xBF", fffd + fffd},                        // stray continuation bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(decode_utf8_lossy(bytes), text);
    // Text is valid exactly when lossy decoding leaves it unchanged, so one table serves both
    // functions.
    EXPECT_EQ(is_valid_utf8(bytes), bytes == text);
  }
}

TEST(PacketLogin, SplitsAtTheFirstTwoNuls) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool parses;
    LoginRequest login;
  };
  // Two NULs are required, but the fields may be empty. Whatever follows the second NUL belongs to
  // the signature, further NULs included, so "sig\0more" stays whole.
  const Case cases[] = {
      {"admin\0pelto\0VornDB-NativeDriver/1"s, true, {"admin", "pelto", "VornDB-NativeDriver/1"}},
      {"admin\0pelto"s, false, {}},
      {"admin"s, false, {}},
      {"a\0p\0sig\0more"s, true, {"a", "p", "sig\0more"s}},
      {"\0\0"s, true, {"", "", ""}},
  };
  for (const Case& c : cases) {
    const auto login = parse_login(c.text);
    ASSERT_EQ(login.has_value(), c.parses);
    if (!login) continue;
    EXPECT_EQ(login->user, c.login.user);
    EXPECT_EQ(login->password, c.login.password);
    EXPECT_EQ(login->signature, c.login.signature);
  }
}

TEST(PacketLogin, OnlyTheFourSignaturesPassExactly) {
  using namespace std::string_literals;
  const std::vector<std::string> expected = {"VornDB-NativeDriver/1", "VornDB-Shell/1", "VornDB-PyKit/1",
                                             "VornDB-NodeKit/1"};
  ASSERT_EQ(std::vector<std::string>(ALLOWED_CLIENT_SIGNATURES.begin(), ALLOWED_CLIENT_SIGNATURES.end()),
            expected);
  // Pins the length as well, so that a terminating NUL does not slip into the stored text.
  EXPECT_EQ(ALLOWED_CLIENT_SIGNATURES[0].size(), 21u);
  for (const std::string& signature : expected) EXPECT_TRUE(is_allowed_client_signature(signature));
  // Near misses: other case, a space at either end, another version and an empty text. The s
  // suffix keeps the trailing NUL, making that entry 15 characters instead of 14.
  for (const std::string& near : {"vorndb-shell/1"s, "VornDB-Shell/1 "s, " VornDB-Shell/1"s,
                                  "VornDB-Shell/1\0"s, "VornDB-Shell/2"s, ""s}) {
    EXPECT_FALSE(is_allowed_client_signature(near)) << near;
  }
}

}  // namespace
}  // namespace vorn::protocol
