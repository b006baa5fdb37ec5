#include "lib/login.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalog/system_catalog.hpp"
#include "support/temp_dir.hpp"

namespace vorn::server {
namespace {

using namespace std::string_literals;

constexpr std::string_view kPeer = "127.0.0.1:5555";

struct ScreenCase {
  const char* name;
  std::uint8_t type;
  std::string payload;
  std::string refusal;  // empty: the password is checked next
  std::string warning;
};

TEST(ScreenLogin, RefusesInOrderOfTypePartsAndSignature) {
  const ScreenCase cases[] = {
      {"statement before login", protocol::PACKET_QUERY, "admin\0pelto\0VornDB-NativeDriver/1"s,
       "Err: Protocol Error", ""},
      {"no signature part", protocol::PACKET_LOGIN, "admin\0pelto"s, "Err: Malformed Auth", ""},
      {"no NUL at all", protocol::PACKET_LOGIN, "admin", "Err: Malformed Auth", ""},
      {"unknown signature, right password", protocol::PACKET_LOGIN, "admin\0pelto\0OtherDriver/2"s,
       "Err: Client Software Unauthorized",
       "BLOCK: Unauthorized Driver Signature 'OtherDriver/2' from 127.0.0.1:5555"},
      {"signature with a NUL inside", protocol::PACKET_LOGIN, "admin\0pelto\0VornDB-NativeDriver/1\0"s,
       "Err: Client Software Unauthorized",
       "BLOCK: Unauthorized Driver Signature 'VornDB-NativeDriver/1\0' from 127.0.0.1:5555"s},
      {"signature differing in case", protocol::PACKET_LOGIN, "admin\0pelto\0vorndb-nativedriver/1"s,
       "Err: Client Software Unauthorized",
       "BLOCK: Unauthorized Driver Signature 'vorndb-nativedriver/1' from 127.0.0.1:5555"},
      {"empty user reaches the password check", protocol::PACKET_LOGIN, "\0pelto\0VornDB-Shell/1"s, "", ""},
      {"long signature, cut in the event", protocol::PACKET_LOGIN, "admin\0pelto\0"s + std::string(3000, 's'),
       "Err: Client Software Unauthorized",
       "BLOCK: Unauthorized Driver Signature '" + std::string(256, 's') +
           "...[cut: 3000 bytes]' from 127.0.0.1:5555"},
  };
  for (const ScreenCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoginScreening screening = screen_login(protocol::Packet{c.type, c.payload}, kPeer);
    EXPECT_EQ(screening.refusal, c.refusal);
    EXPECT_EQ(screening.warning, c.warning);
    EXPECT_EQ(screening.request.has_value(), c.refusal.empty());
  }
}

TEST(ScreenLogin, AcceptsEverySignatureOfTheListAndDecodesTheParts) {
  for (std::string_view signature : protocol::ALLOWED_CLIENT_SIGNATURES) {
    SCOPED_TRACE(std::string(signature));
    LoginScreening screening = screen_login(
        protocol::Packet{protocol::PACKET_LOGIN, "b\xFFob\0pass\0"s + std::string(signature)}, kPeer);
    ASSERT_TRUE(screening.request);
    EXPECT_EQ(screening.request->user, "b\xEF\xBF\xBDob");  // the invalid byte became U+FFFD
    EXPECT_EQ(screening.request->password, "pass");
    EXPECT_EQ(screening.request->signature, signature);
  }
}

TEST(CheckPassword, AcceptsOnlyTheRightPasswordOfAKnownUserWithAReadableHash) {
  test::TempDir dir;
  sql::GuardedCatalog catalog(SystemCatalog::open(dir.path(), "pelto").value());
  ASSERT_TRUE(catalog.lock()->create_user_with_hash("broken", "not a PHC string"));
  struct Case {
    const char* user;
    const char* password;
    bool accepted;
  } cases[] = {
      {"admin", "pelto", true},   {"admin", "Pelto", false}, {"admin", "", false},
      {"nobody", "pelto", false}, {"", "pelto", false},      {"broken", "not a PHC string", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    EXPECT_EQ(check_password(catalog, c.user, c.password), c.accepted);
  }
  EXPECT_EQ(invalid_login_warning("nobody", kPeer),
            "BLOCK: Invalid login attempt for 'nobody' from 127.0.0.1:5555");
}

TEST(CheckPassword, VerifiesTheHashWithTheCatalogMutexReleasedForKnownAndUnknownUsers) {
  test::TempDir dir;
  sql::GuardedCatalog catalog(SystemCatalog::open(dir.path(), "pelto").value());
  for (const auto& [user, accepted] : {std::pair{"admin", true}, std::pair{"nobody", false}}) {
    SCOPED_TRACE(user);
    bool mutex_was_free = false;
    const bool answer =
        check_password(catalog, user, "pelto", [&](std::string_view phc, std::string_view password) {
          // Another thread tries the mutex, so a held one shows as busy instead of deadlocking this thread.
          mutex_was_free = std::async(std::launch::async, [&] { return catalog.for_test_is_free(); }).get();
          return verify_password_hash(phc, password);
        });
    EXPECT_EQ(answer, accepted);
    EXPECT_TRUE(mutex_was_free);
  }
}

// The PHC text up to the salt: algorithm, version and cost parameters.
std::string phc_parameters(const std::string& phc) {
  std::size_t at = 0;
  for (int dollar = 0; dollar < 3 && at != std::string::npos; ++dollar) at = phc.find('$', at + 1);
  return phc.substr(0, at);
}

TEST(CheckPassword, UnknownUserCostsOneVerificationOfTheDummyHashLikeAWrongPassword) {
  test::TempDir dir;
  sql::GuardedCatalog catalog(SystemCatalog::open(dir.path(), "pelto").value());
  const std::string admin_hash = catalog.lock()->password_hash("admin").value();
  const std::string& dummy = dummy_password_hash();
  ASSERT_FALSE(dummy.empty());
  EXPECT_NE(dummy, admin_hash);
  EXPECT_EQ(phc_parameters(dummy), phc_parameters(admin_hash));
  EXPECT_EQ(phc_parameters(dummy), "$argon2id$v=19$m=19456,t=2,p=1");

  struct Case {
    const char* user;
    const std::string& verified;
  } cases[] = {{"admin", admin_hash}, {"nobody", dummy}, {"", dummy}, {"Admin", dummy}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    std::vector<std::string> verified;
    auto recording = [&](std::string_view phc, std::string_view password) {
      verified.emplace_back(phc);
      return verify_password_hash(phc, password);
    };
    EXPECT_FALSE(check_password(catalog, c.user, "wrong", recording));
    EXPECT_EQ(verified, std::vector<std::string>{c.verified});
  }
  // Whatever the dummy verification says, an unknown user is refused.
  EXPECT_FALSE(
      check_password(catalog, "nobody", "pelto", [](std::string_view, std::string_view) { return true; }));
}

}  // namespace
}  // namespace vorn::server
