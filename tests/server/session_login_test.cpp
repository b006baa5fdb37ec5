#include "lib/login.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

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
  sql::GuardedCatalog catalog(SystemCatalog::open(dir.path(), "pelto"));
  ASSERT_TRUE(catalog.catalog.create_user_with_hash("broken", "not a PHC string"));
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

TEST(CheckPassword, VerifiesTheHashWithTheCatalogMutexReleased) {
  test::TempDir dir;
  sql::GuardedCatalog catalog(SystemCatalog::open(dir.path(), "pelto"));
  bool mutex_was_free = false;
  const bool accepted =
      check_password(catalog, "admin", "pelto", [&](std::string_view phc, std::string_view password) {
        // Another thread tries the mutex, so a held one shows as busy instead of deadlocking this thread.
        mutex_was_free = std::async(std::launch::async, [&] {
                           if (!catalog.mutex.try_lock()) return false;
                           catalog.mutex.unlock();
                           return true;
                         }).get();
        return verify_password_hash(phc, password);
      });
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(mutex_was_free);
}

}  // namespace
}  // namespace vorn::server
