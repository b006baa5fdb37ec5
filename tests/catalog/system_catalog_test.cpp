#include "catalog/system_catalog.hpp"

#include <gtest/gtest.h>

#include "catalog/password_hash.hpp"
#include "storage/file_io.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// A ready hash for tests that do not check passwords, so that most cases skip the Argon2id work.
const std::string kFakeHash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$notreal";

std::vector<fs::path> set_aside_files(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(name + ".corrupt-")) found.push_back(entry.path());
  }
  return found;
}

class SystemCatalogTest : public ::testing::Test {
 protected:
  void TearDown() override { io::for_test_reset_faults(); }

  fs::path users_file() const { return dir_ / "users.json"; }
  fs::path dbs_file() const { return dir_ / "system.cat"; }
  void write_users(const std::vector<UserRecord>& records) const {
    test::write_file(users_file(), *encode_users_json(records));
  }
  std::vector<UserRecord> users_on_disk() const {
    Result<std::vector<UserRecord>> records = decode_users_json(test::read_file(users_file()));
    EXPECT_TRUE(records) << records.error();
    return records ? *records : std::vector<UserRecord>{};
  }
  SystemCatalog open_with_admin() const {
    write_users({{"admin", kFakeHash}});
    return SystemCatalog::open(dir_.path(), "pelto");
  }

  test::TempDir dir_;
};

TEST_F(SystemCatalogTest, FirstStartCreatesTheFolderAndAdminWithTheGivenPassword) {
  const fs::path data = dir_ / "a" / "data";
  SystemCatalog catalog = SystemCatalog::open(data, "s3cret");
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(catalog.dbs().empty());
  EXPECT_FALSE(fs::exists(data / "system.cat"));

  const std::string text = test::read_file(data / "users.json");
  Result<std::vector<UserRecord>> records = decode_users_json(text);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].username, "admin");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(verify_password_hash((*records)[0].password_hash, "s3cret"));
  EXPECT_TRUE(catalog.verify_password("admin", "s3cret"));
  EXPECT_FALSE(catalog.verify_password("admin", "pelto"));
  EXPECT_FALSE(catalog.verify_password("Admin", "s3cret"));
}

TEST_F(SystemCatalogTest, ExistingAdminKeepsItsHashAndNothingIsWritten) {
  write_users({{"bob", "b"}, {"admin", kFakeHash}});
  const auto before = fs::last_write_time(users_file());
  const std::string bytes = test::read_file(users_file());
  SystemCatalog catalog = SystemCatalog::open(dir_.path(), "pelto");
  EXPECT_EQ(catalog.password_hash("admin"), kFakeHash);
  EXPECT_EQ(catalog.password_hash("bob"), "b");
  EXPECT_EQ(catalog.password_hash("carol"), std::nullopt);
  EXPECT_EQ(test::read_file(users_file()), bytes);
  EXPECT_EQ(fs::last_write_time(users_file()), before);
}

TEST_F(SystemCatalogTest, LaterRecordOfARepeatedNameWins) {
  write_users({{"admin", "first"}, {"admin", "second"}});
  EXPECT_EQ(SystemCatalog::open(dir_.path(), "pelto").password_hash("admin"), "second");
}

TEST_F(SystemCatalogTest, CreateUserAppendsToTheFileAsItIsNow) {
  SystemCatalog catalog = open_with_admin();
  EXPECT_TRUE(catalog.create_user_with_hash("bob", "hb"));
  write_users({{"admin", kFakeHash}, {"bob", "hb"}, {"byhand", "hh"}});  // edited while the server runs
  EXPECT_TRUE(catalog.create_user_with_hash("carol", "hc"));
  EXPECT_EQ(users_on_disk(), (std::vector<UserRecord>{
                                 {"admin", kFakeHash}, {"bob", "hb"}, {"byhand", "hh"}, {"carol", "hc"}}));
  EXPECT_EQ(catalog.password_hash("carol"), "hc");

  const std::string bytes = test::read_file(users_file());
  EXPECT_FALSE(catalog.create_user_with_hash("bob", "other"));
  EXPECT_FALSE(catalog.create_user("carol", "pw"));
  EXPECT_EQ(test::read_file(users_file()), bytes);
  EXPECT_EQ(catalog.password_hash("bob"), "hb");
}

TEST_F(SystemCatalogTest, CreateUserHashesWithAFreshSalt) {
  SystemCatalog catalog = open_with_admin();
  ASSERT_TRUE(catalog.create_user("u1", "same"));
  ASSERT_TRUE(catalog.create_user("u2", "same"));
  EXPECT_NE(*catalog.password_hash("u1"), *catalog.password_hash("u2"));
  EXPECT_TRUE(catalog.verify_password("u2", "same"));
  EXPECT_FALSE(catalog.verify_password("u2", "Same"));
  EXPECT_EQ(users_on_disk()[2].password_hash, *catalog.password_hash("u2"));
}

TEST_F(SystemCatalogTest, DropUserRemovesFromFileAndMemoryButNeverAdmin) {
  SystemCatalog catalog = open_with_admin();
  ASSERT_TRUE(catalog.create_user_with_hash("bob", "hb"));
  const std::string bytes = test::read_file(users_file());
  EXPECT_FALSE(catalog.drop_user("admin"));
  EXPECT_FALSE(catalog.drop_user("nobody"));
  EXPECT_FALSE(catalog.drop_user("Bob"));
  EXPECT_EQ(test::read_file(users_file()), bytes);

  write_users({{"admin", kFakeHash}, {"bob", "hb"}, {"byhand", "hh"}, {"bob", "again"}});
  EXPECT_TRUE(catalog.drop_user("bob"));
  EXPECT_FALSE(catalog.has_user("bob"));
  EXPECT_EQ(users_on_disk(), (std::vector<UserRecord>{{"admin", kFakeHash}, {"byhand", "hh"}}));
  EXPECT_TRUE(catalog.has_user("admin"));
}

TEST_F(SystemCatalogTest, StoredTextThatIsNoPhcStringNeverVerifies) {
  write_users({{"admin", kFakeHash}, {"x", "pw"}});
  SystemCatalog catalog = SystemCatalog::open(dir_.path(), "pelto");
  EXPECT_FALSE(catalog.verify_password("x", "pw"));
  EXPECT_FALSE(catalog.verify_password("nobody", ""));
}

TEST_F(SystemCatalogTest, SystemCatIsTheRecordOfTheNameList) {
  SystemCatalog catalog = open_with_admin();
  catalog.create_database("system");
  EXPECT_EQ(test::read_file(dbs_file()), std::string("\x01\0\0\0\0\0\0\0\x06\0\0\0\0\0\0\0system", 22));
  EXPECT_TRUE(catalog.database_exists("system"));
  EXPECT_FALSE(catalog.database_exists("System"));

  catalog.create_database("shop");
  catalog.create_database("a");
  EXPECT_TRUE(fs::is_directory(dir_ / "shop"));
  EXPECT_EQ(SystemCatalog::open(dir_.path(), "pelto").dbs(),
            (std::vector<std::string>{"system", "shop", "a"}));

  // A listed name creates no folder and rewrites nothing.
  fs::remove(dir_ / "shop");
  test::write_file(dbs_file(), "untouched");
  catalog.create_database("shop");
  EXPECT_FALSE(fs::exists(dir_ / "shop"));
  EXPECT_EQ(test::read_file(dbs_file()), "untouched");

  EXPECT_TRUE(catalog.remove_database("shop"));
  EXPECT_FALSE(catalog.remove_database("shop"));
  EXPECT_EQ(*decode_database_list(test::read_file(dbs_file())), (std::vector<std::string>{"system", "a"}));
}

struct DbsCase {
  const char* what;
  std::string bytes;
  bool ok;
};

TEST(DatabaseList, DecodesOnlyWholeValidLists) {
  const std::string one("\x01\0\0\0\0\0\0\0\x06\0\0\0\0\0\0\0system", 22);
  const DbsCase cases[] = {
      {"the worked example", one, true},
      {"bytes after the last name", one + "zz", true},
      {"empty list", std::string(8, '\0'), true},
      {"empty file", "", false},
      {"cut inside the count", std::string(5, '\0'), false},
      {"cut inside a name", one.substr(0, 20), false},
      {"a count larger than the bytes", std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8), false},
      {"a length past the end", std::string("\x01\0\0\0\0\0\0\0\xff\xff\xff\xff\0\0\0\0ab", 18), false},
      {"a name that is not UTF-8", std::string("\x01\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\xff", 17), false},
  };
  for (const DbsCase& c : cases) EXPECT_EQ(decode_database_list(c.bytes).is_ok(), c.ok) << c.what;
  EXPECT_EQ(*decode_database_list(one + "zz"), std::vector<std::string>{"system"});
}

TEST_F(SystemCatalogTest, DamagedSystemCatIsSetAsideBeforeTheFirstSave) {
  const std::string damaged("\x02\0\0\0\0\0\0\0\x04\0\0\0\0\0\0\0shop\x09\0\0\0", 24);
  test::write_file(dbs_file(), damaged);
  SystemCatalog catalog = open_with_admin();
  EXPECT_TRUE(catalog.dbs().empty());
  EXPECT_EQ(test::read_file(dbs_file()), damaged);  // reading alone changes nothing

  testing::internal::CaptureStderr();
  catalog.create_database("system");
  const std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(warning.starts_with("WARNING: ")) << warning;
  std::vector<fs::path> aside = set_aside_files(dir_.path(), "system.cat");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_file(aside[0]), damaged);
  EXPECT_EQ(*decode_database_list(test::read_file(dbs_file())), std::vector<std::string>{"system"});

  catalog.create_database("two");  // only the damaged file is set aside, once
  EXPECT_EQ(set_aside_files(dir_.path(), "system.cat").size(), 1u);
}

TEST_F(SystemCatalogTest, DamagedUsersFileAtStartIsSetAsideAndAdminCreated) {
  const char* damaged_files[] = {
      "[{\"username\":\"bob\",\"password_hash\":\"h\"}",                        // cut short
      "[{\"username\":\"bob\",\"username\":\"eve\",\"password_hash\":\"h\"}]",  // repeated key
      "[{\"username\":\"bob\"}]",                                               // missing key
  };
  for (const char* text : damaged_files) {
    test::TempDir dir;
    test::write_file(dir / "users.json", text);
    testing::internal::CaptureStderr();
    SystemCatalog catalog = SystemCatalog::open(dir.path(), "pw");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("WARNING: "), std::string::npos) << text;
    std::vector<fs::path> aside = set_aside_files(dir.path(), "users.json");
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(test::read_file(aside[0]), text);
    EXPECT_FALSE(catalog.has_user("bob"));
    Result<std::vector<UserRecord>> now = decode_users_json(test::read_file(dir / "users.json"));
    ASSERT_TRUE(now) << text;
    ASSERT_EQ(now->size(), 1u);
    EXPECT_EQ((*now)[0].username, "admin");
  }
}

TEST_F(SystemCatalogTest, UserChangesOnADamagedUsersFileWriteTheUsersInMemory) {
  SystemCatalog catalog = open_with_admin();
  ASSERT_TRUE(catalog.create_user_with_hash("bob", "hb"));
  test::write_file(users_file(), "[{\"username\":");

  testing::internal::CaptureStderr();
  EXPECT_TRUE(catalog.create_user_with_hash("carol", "hc"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(set_aside_files(dir_.path(), "users.json").size(), 1u);
  EXPECT_EQ(users_on_disk(), (std::vector<UserRecord>{{"admin", kFakeHash}, {"bob", "hb"}, {"carol", "hc"}}));

  test::write_file(users_file(), "not json");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(catalog.drop_user("bob"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(users_on_disk(), (std::vector<UserRecord>{{"admin", kFakeHash}, {"carol", "hc"}}));
}

TEST_F(SystemCatalogTest, DamagedFileThatCannotBeSetAsideIsLeftAlone) {
  SystemCatalog catalog = open_with_admin();
  test::write_file(users_file(), "garbage");
  // Operation 1 reads the file, operation 2 is the rename that would set it aside.
  io::for_test_fail_from(2, /*sticky=*/false);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(catalog.create_user_with_hash("bob", "hb"));
  testing::internal::GetCapturedStderr();
  io::for_test_reset_faults();
  EXPECT_EQ(test::read_file(users_file()), "garbage");
  EXPECT_TRUE(set_aside_files(dir_.path(), "users.json").empty());
  EXPECT_TRUE(catalog.has_user("bob"));
}

TEST_F(SystemCatalogTest, UnwritableDataDirectoryKeepsEverythingInMemory) {
  test::write_file(dir_ / "plain", "a regular file");
  SystemCatalog catalog = SystemCatalog::open(dir_ / "plain" / "data", "pw");
  EXPECT_TRUE(catalog.verify_password("admin", "pw"));
  EXPECT_TRUE(catalog.create_user_with_hash("bob", "hb"));
  EXPECT_TRUE(catalog.drop_user("bob"));
  catalog.create_database("system");
  EXPECT_TRUE(catalog.database_exists("system"));
  EXPECT_FALSE(catalog.save_users({}).is_ok());
}

TEST_F(SystemCatalogTest, UnreadableUsersFileReadsAsEmpty) {
  SystemCatalog catalog = open_with_admin();
  io::for_test_fail_from(1, /*sticky=*/false);
  EXPECT_TRUE(catalog.load_users().empty());
  io::for_test_reset_faults();
  EXPECT_EQ(catalog.load_users().size(), 1u);
}

}  // namespace
}  // namespace vorn
