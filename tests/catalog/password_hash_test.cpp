#include "catalog/password_hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace vorn {
namespace {

bool is_base64_run(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

TEST(PasswordHash, IsAnArgon2idPhcStringWithTheFixedParameters) {
  Result<std::string> hash = hash_password("pelto");
  ASSERT_TRUE(hash) << hash.error();
  const std::string_view prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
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

}  // namespace
}  // namespace vorn
