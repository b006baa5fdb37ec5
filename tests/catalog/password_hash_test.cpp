/*
 * Tests password hashing and verification, with the argon2 library itself as the second opinion.
 * Strings made by hash_password are checked for their exact shape and given to the library, and
 * strings the library writes with other parameters are given to verify_password_hash. The last
 * test damages one known string character by character and asks both verifiers for the same
 * answer. The tests share no state, so each can run alone.
 */
#include "catalog/password_hash.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vorn {
namespace {

// Accepts unpadded Base64 digits, so '=' fails. An empty text passes, so the caller must check the
// length first. The cast is needed because isalnum is undefined for negative char values.
bool is_base64_run(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

TEST(PasswordHash, IsAnArgon2idPhcStringWithTheFixedParameters) {
  Result<std::string> hash = hash_password("pelto");
  ASSERT_TRUE(hash) << hash.error();
  const std::string_view prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  // A 16-byte salt is 128 bits, which takes 22 digits of 6 bits, and a 32-byte hash is 256 bits,
  // which takes 43; the 1 is the '$' between them. A wrong size ends the test here, since the
  // fixed offsets below would mean nothing.
  ASSERT_EQ(hash->size(), prefix.size() + 22 + 1 + 43) << *hash;
  EXPECT_TRUE(hash->starts_with(prefix)) << *hash;
  EXPECT_TRUE(is_base64_run(hash->substr(prefix.size(), 22))) << *hash;
  EXPECT_EQ((*hash)[prefix.size() + 22], '$') << *hash;
  EXPECT_TRUE(is_base64_run(hash->substr(prefix.size() + 23))) << *hash;
  EXPECT_TRUE(verify_password_hash(*hash, "pelto"));
  EXPECT_FALSE(verify_password_hash(*hash, "Pelto"));
  EXPECT_FALSE(verify_password_hash(*hash, ""));
}

TEST(PasswordHash, SamePasswordGetsADifferentSaltEachTime) {
  Result<std::string> first = hash_password("same");
  Result<std::string> second = hash_password("same");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(verify_password_hash(*second, "same"));
}

TEST(PasswordHash, EmptyAndBinaryPasswordsWork) {
  // The length is given because a plain literal would end at the NUL. If hashing stopped there
  // too, the password "a" below would match.
  const std::string binary("a\0b", 3);
  Result<std::string> hash = hash_password(binary);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(verify_password_hash(*hash, binary));
  EXPECT_FALSE(verify_password_hash(*hash, "a"));
  Result<std::string> empty = hash_password("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(verify_password_hash(*empty, ""));
}

TEST(PasswordHash, TextsThatAreNoArgon2idPhcStringNeverMatch) {
  Result<std::string> good = hash_password("pw");
  ASSERT_TRUE(good);
  const std::string cases[] = {
      "",
      "pw",
      "$argon2i$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$" + good->substr(good->rfind('$') + 1),
      good->substr(0, good->size() - 1),          // hash cut short
      *good + std::string("\0junk", 5),           // a NUL would hide the rest from the library
      good->substr(0, good->rfind('$')) + "$!!",  // not Base64
  };
  for (const std::string& text : cases) EXPECT_FALSE(verify_password_hash(text, "pw")) << text;
}

struct LibraryParams {
  std::uint32_t iterations, memory_kib, parallelism;
  std::size_t salt_bytes, hash_bytes;
};

// The PHC string the library itself writes for the password.
std::string library_encoded(const LibraryParams& p, std::string_view password) {
  const std::string salt(p.salt_bytes, 's');
  // argon2_encodedlen counts the ending NUL, which the library writes into the buffer. The resize
  // below cuts the string back to its text.
  std::string encoded(
      argon2_encodedlen(p.iterations, p.memory_kib, p.parallelism, p.salt_bytes, p.hash_bytes, Argon2_id),
      '\0');
  const int rc =
      argon2id_hash_encoded(p.iterations, p.memory_kib, p.parallelism, password.data(), password.size(),
                            salt.data(), salt.size(), p.hash_bytes, encoded.data(), encoded.size());
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

bool library_verifies(const std::string& phc, std::string_view password) {
  return argon2id_verify(phc.c_str(), password.data(), password.size()) == ARGON2_OK;
}

TEST(PasswordHash, TheLibraryChecksOurStringsAndWeCheckItsStrings) {
  Result<std::string> ours = hash_password("pelto");
  ASSERT_TRUE(ours);
  EXPECT_TRUE(library_verifies(*ours, "pelto"));
  EXPECT_FALSE(library_verifies(*ours, "pelt0"));

  // The second set has 64 KiB over 4 lanes, 16 KiB each, with a short salt and hash. In the third,
  // the library fills 1000 KiB as four slices of 250, while the string still says m=1001.
  const LibraryParams other_params[] = {
      {1, 4096, 2, 16, 32},
      {3, 64, 4, 8, 4},
      {2, 1001, 1, 64, 64},  // memory not a multiple of 4 per lane: the library rounds it down
  };
  for (const LibraryParams& p : other_params) {
    const std::string theirs = library_encoded(p, "pelto");
    EXPECT_TRUE(verify_password_hash(theirs, "pelto")) << theirs;
    EXPECT_FALSE(verify_password_hash(theirs, "pelt0")) << theirs;
  }
}

TEST(PasswordHash, EveryOneCharacterDamageIsJudgedAsTheLibraryJudgesIt) {
  // Small parameters keep the hundreds of checks fast.
  const std::string good = library_encoded({2, 64, 1, 16, 32}, "pw");
  ASSERT_TRUE(verify_password_hash(good, "pw"));
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < good.size(); ++i) {
    const std::size_t digit = kAlphabet.find(good[i]);
    // Stepping to the next digit can change a single low bit: the salt ends in 'w', and 'x' sets a
    // bit beyond its last byte. '/' wraps round to 'A', and characters outside the alphabet, such
    // as '$', also become 'A'.
    const char next_digit = digit == std::string_view::npos ? 'A' : kAlphabet[(digit + 1) % kAlphabet.size()];
    for (char replacement : {next_digit, '$', '0'}) {
      if (replacement == good[i]) continue;
      std::string damaged = good;
      damaged[i] = replacement;
      // Agreement is asked for, not refusal: damage can leave a well-formed string with other
      // parameters, such as t=2 turned into t=3.
      EXPECT_EQ(verify_password_hash(damaged, "pw"), library_verifies(damaged, "pw")) << damaged;
    }
  }
}

}  // namespace
}  // namespace vorn
