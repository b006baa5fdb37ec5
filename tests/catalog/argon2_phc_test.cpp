#include "catalog/argon2_phc.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

// 16 bytes 0x00..0x0f and 32 bytes 0x20..0x3f.
const std::string kSalt = "AAECAwQFBgcICQoLDA0ODw";
const std::string kHash = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";
const std::string kGood = "$argon2id$v=19$m=19456,t=2,p=1$" + kSalt + "$" + kHash;

std::vector<unsigned char> byte_run(unsigned char first, std::size_t count) {
  std::vector<unsigned char> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(first + i);
  return bytes;
}

std::string base64_of_zeros(std::size_t bytes) {
  // Every 3 zero bytes are "AAAA"; a rest of 1 or 2 bytes is "AA" or "AAA".
  return std::string(bytes / 3 * 4, 'A') + std::string(bytes % 3 == 0 ? 0 : bytes % 3 + 1, 'A');
}

std::string with_params(const std::string& params) {
  return "$argon2id$v=19$" + params + "$" + kSalt + "$" + kHash;
}

TEST(Argon2Phc, ReadsTheValuesOfAGoodString) {
  std::optional<Argon2Phc> phc = parse_argon2id_phc(kGood);
  ASSERT_TRUE(phc);
  EXPECT_EQ(phc->memory_kib, 19456u);
  EXPECT_EQ(phc->iterations, 2u);
  EXPECT_EQ(phc->parallelism, 1u);
  EXPECT_EQ(phc->salt, byte_run(0x00, 16));
  EXPECT_EQ(phc->hash, byte_run(0x20, 32));
}

TEST(Argon2Phc, WritesWhatItReadsForEveryBase64RestLength) {
  // Salts of 8..10 bytes and hashes of 4..6 bytes end on each of the three Base64 group remainders.
  for (std::size_t salt_bytes : {8, 9, 10, 16, 64}) {
    for (std::size_t hash_bytes : {4, 5, 6, 32, 64}) {
      const Argon2Phc phc{65536, 3, 4, byte_run(0xf0, salt_bytes), byte_run(0x7e, hash_bytes)};
      const std::string text = format_argon2id_phc(phc);
      std::optional<Argon2Phc> read = parse_argon2id_phc(text);
      ASSERT_TRUE(read) << text;
      EXPECT_EQ(format_argon2id_phc(*read), text);
      EXPECT_EQ(read->salt, phc.salt) << text;
      EXPECT_EQ(read->hash, phc.hash) << text;
    }
  }
}

TEST(Argon2Phc, AcceptsTheBoundsThemselves) {
  const std::string cases[] = {
      with_params("m=8,t=1,p=1"),
      with_params("m=1048576,t=64,p=64"),
      with_params("m=512,t=1,p=64"),
      "$argon2id$v=19$m=19456,t=2,p=1$" + base64_of_zeros(8) + "$" + base64_of_zeros(4),
      "$argon2id$v=19$m=19456,t=2,p=1$" + base64_of_zeros(64) + "$" + base64_of_zeros(64),
  };
  for (const std::string& text : cases) EXPECT_TRUE(parse_argon2id_phc(text)) << text;
}

TEST(Argon2Phc, RejectsMalformedAndOutOfBoundsStrings) {
  const std::string cases[] = {
      "",
      "$",
      kGood.substr(0, kGood.size() - 1),  // hash cut inside its last group: "Pj" is 12 bits with nonzero rest
      kGood.substr(0, kGood.rfind('$')),  // no hash
      kGood.substr(0, kGood.rfind('$') + 1),  // empty hash
      kGood + "$",
      kGood + "AB",  // 45 digits: a length no Base64 text has
      kGood + " ",
      kGood + std::string("\0", 1),
      std::string(kGood).replace(kGood.size() - 5, 1, 1, '\0'),
      "$argon2i$v=19$m=19456,t=2,p=1$" + kSalt + "$" + kHash,
      "$argon2d$v=19$m=19456,t=2,p=1$" + kSalt + "$" + kHash,
      "$argon2ID$v=19$m=19456,t=2,p=1$" + kSalt + "$" + kHash,
      "argon2id$v=19$m=19456,t=2,p=1$" + kSalt + "$" + kHash,
      "$argon2id$m=19456,t=2,p=1$" + kSalt + "$" + kHash,  // no version: the library would take it as 16
      "$argon2id$v=16$m=19456,t=2,p=1$" + kSalt + "$" + kHash,
      "$argon2id$v=019$m=19456,t=2,p=1$" + kSalt + "$" + kHash,
      with_params("t=2,m=19456,p=1"),
      with_params("m=19456,t=2"),
      with_params("m=19456,t=2,p=1,k=1"),
      with_params("m=19456, t=2,p=1"),
      with_params("m=019456,t=2,p=1"),
      with_params("m=+19456,t=2,p=1"),
      with_params("m=-1,t=2,p=1"),
      with_params("m=,t=2,p=1"),
      with_params("m=19456,t=0,p=1"),
      with_params("m=19456,t=65,p=1"),
      with_params("m=19456,t=2,p=0"),
      with_params("m=19456,t=2,p=65"),
      with_params("m=7,t=2,p=1"),
      with_params("m=15,t=2,p=2"),  // fewer than 8 KiB per lane
      with_params("m=1048577,t=2,p=1"),
      with_params("m=4294967296,t=2,p=1"),  // beyond 32 bits
      with_params("m=18446744073709551617,t=2,p=1"),
      "$argon2id$v=19$m=19456,t=2,p=1$" + base64_of_zeros(7) + "$" + kHash,   // salt too short
      "$argon2id$v=19$m=19456,t=2,p=1$" + base64_of_zeros(65) + "$" + kHash,  // salt too long
      "$argon2id$v=19$m=19456,t=2,p=1$" + kSalt + "$" + base64_of_zeros(3),   // hash too short
      "$argon2id$v=19$m=19456,t=2,p=1$" + kSalt + "$" + base64_of_zeros(65),  // hash too long
      "$argon2id$v=19$m=19456,t=2,p=1$" + kSalt + "==$" + kHash,              // padding
      "$argon2id$v=19$m=19456,t=2,p=1$" + kSalt + "$" + kHash + "=",
      "$argon2id$v=19$m=19456,t=2,p=1$AAECAwQFBgcICQoLDA0ODx$" + kHash,  // unused bits of the last digit set
      "$argon2id$v=19$m=19456,t=2,p=1$AAECAwQF-gcICQoLDA0ODw$" + kHash,  // URL-safe alphabet
      "$argon2id$v=19$m=19456,t=2,p=1$AAECAwQF_gcICQoLDA0ODw$" + kHash,
      "$argon2id$v=19$m=19456,t=2,p=1$AAECAwQF gcICQoLDA0ODw$" + kHash,
      "$argon2id$v=19$m=19456,t=2,p=1$$" + kSalt + "$" + kHash,
  };
  for (const std::string& text : cases) EXPECT_FALSE(parse_argon2id_phc(text)) << text;
}

}  // namespace
}  // namespace vorn
