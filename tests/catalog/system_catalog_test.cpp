/*
 * Tests the system catalog against real files in temporary folders: users.json holds the user
 * records and system.cat the list of database names. A typical test seeds users.json, opens a
 * catalog, changes it, and then compares the answer of the call, what the catalog holds in memory
 * and the bytes on disk. User changes start from users.json as it is at that moment, while
 * database changes start from the list in memory. Injected faults make a chosen file operation
 * fail, counted from the call that arms them, and have to be reset before files are checked.
 */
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

// GoogleTest builds a new fixture for each test, so each starts with its own temporary folder and
// no test sees another's files.
class SystemCatalogTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test body early, so an armed fault can't reach the next
  // test.
  void TearDown() override { io::for_test_reset_faults(); }

  fs::path users_file() const { return dir_ / "users.json"; }
  fs::path dbs_file() const { return dir_ / "system.cat"; }
  void write_users(const std::vector<UserRecord>& records) const {
    test::write_file(users_file(), *encode_users_json(records));
  }
  // Decodes the file afresh instead of asking the catalog, so tests can compare disk with memory.
  // ASSERT can't be used in a function that returns a value, so a failed decode is recorded and an
  // empty list returned.
  std::vector<UserRecord> users_on_disk() const {
    Result<std::vector<UserRecord>> records = decode_users_json(test::read_file(users_file()));
    EXPECT_TRUE(records) << records.error();
    return records ? *records : std::vector<UserRecord>{};
  }
  // With an admin record already in place, open keeps its hash and the password passed here has no
  // effect.
  SystemCatalog open_with_admin() const {
    write_users({{"admin", kFakeHash}});
    return SystemCatalog::open(dir_.path(), "pelto").value();
  }

  test::TempDir dir_;
};

TEST_F(SystemCatalogTest, FirstStartCreatesTheFolderAndAdminWithTheGivenPassword) {
  // Neither "a" nor "data" exists yet, so open has to create the parent folder as well.
  const fs::path data = dir_ / "a" / "data";
  SystemCatalog catalog = SystemCatalog::open(data, "s3cret").value();
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(catalog.dbs().empty());
  // An empty database list is not written; system.cat first appears with the first database.
  EXPECT_FALSE(fs::exists(data / "system.cat"));

  const std::string text = test::read_file(data / "users.json");
  Result<std::vector<UserRecord>> records = decode_users_json(text);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].username, "admin");
  // Pins the layout of the file: one record spans six lines, with no line break after the last.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(verify_password_hash((*records)[0].password_hash, "s3cret"));
  EXPECT_TRUE(catalog.verify_password("admin", "s3cret"));
  EXPECT_FALSE(catalog.verify_password("admin", "pelto"));
  EXPECT_FALSE(catalog.verify_password("Admin", "s3cret"));
}

TEST_F(SystemCatalogTest, ExistingAdminKeepsItsHashAndNothingIsWritten) {
  write_users({{"bob", "b"}, {"admin", kFakeHash}});
  // The time is compared as well as the bytes, because rewriting the same content would leave the
  // bytes equal.
  const auto before = fs::last_write_time(users_file());
  const std::string bytes = test::read_file(users_file());
  SystemCatalog catalog = SystemCatalog::open(dir_.path(), "pelto").value();
  EXPECT_EQ(catalog.password_hash("admin"), kFakeHash);
  EXPECT_EQ(catalog.password_hash("bob"), "b");
  EXPECT_EQ(catalog.password_hash("carol"), std::nullopt);
  EXPECT_EQ(test::read_file(users_file()), bytes);
  EXPECT_EQ(fs::last_write_time(users_file()), before);
}

TEST_F(SystemCatalogTest, LaterRecordOfARepeatedNameWins) {
  write_users({{"admin", "first"}, {"admin", "second"}});
  EXPECT_EQ(SystemCatalog::open(dir_.path(), "pelto").value().password_hash("admin"), "second");
}

TEST_F(SystemCatalogTest, CreateUserAppendsToTheFileAsItIsNow) {
  SystemCatalog catalog = open_with_admin();
  EXPECT_TRUE(catalog.create_user_with_hash("bob", "hb"));
  write_users({{"admin", kFakeHash}, {"bob", "hb"}, {"byhand", "hh"}});  // edited while the server runs
  // The catalog in memory has never seen "byhand". Appending to its own list instead of the file's
  // would lose that record.
  EXPECT_TRUE(catalog.create_user_with_hash("carol", "hc"));
  EXPECT_EQ(users_on_disk(), (std::vector<UserRecord>{
                                 {"admin", kFakeHash}, {"bob", "hb"}, {"byhand", "hh"}, {"carol", "hc"}}));
  EXPECT_EQ(catalog.password_hash("carol"), "hc");

  const std::string bytes = test::read_file(users_file());
  // A name already taken is refused by both ways of creating a user, and neither the file nor the
  // stored hash changes.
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
  // Index 2 follows admin and u1. Since each hashing draws a new salt, equality shows that disk
  // and memory got the result of one and the same hashing.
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

  // The name now stands twice in the file. Both records have to go in one call, or the one left
  // over would bring bob back at the next open; the unrelated hand-made record stays.
  write_users({{"admin", kFakeHash}, {"bob", "hb"}, {"byhand", "hh"}, {"bob", "again"}});
  EXPECT_TRUE(catalog.drop_user("bob"));
  EXPECT_FALSE(catalog.has_user("bob"));
  EXPECT_EQ(users_on_disk(), (std::vector<UserRecord>{{"admin", kFakeHash}, {"byhand", "hh"}}));
  EXPECT_TRUE(catalog.has_user("admin"));
}

TEST_F(SystemCatalogTest, StoredTextThatIsNoPhcStringNeverVerifies) {
  // The stored text equals the password tried below, so a verifier that fell back to comparing
  // plain text would let it in.
  write_users({{"admin", kFakeHash}, {"x", "pw"}});
  SystemCatalog catalog = SystemCatalog::open(dir_.path(), "pelto").value();
  EXPECT_FALSE(catalog.verify_password("x", "pw"));
  EXPECT_FALSE(catalog.verify_password("nobody", ""));
}

TEST_F(SystemCatalogTest, SystemCatIsTheRecordOfTheNameList) {
  SystemCatalog catalog = open_with_admin();
  ASSERT_TRUE(catalog.create_database("system"));
  // The count 1 and the length 6 take 8 little-endian bytes each, followed by the 6 bytes of the
  // name: 8 + 8 + 6 = 22. The length is passed because the literal holds NULs.
  EXPECT_EQ(test::read_file(dbs_file()), std::string("\x01\0\0\0\0\0\0\0\x06\0\0\0\0\0\0\0system", 22));
  EXPECT_TRUE(catalog.database_exists("system"));
  EXPECT_FALSE(catalog.database_exists("System"));

  ASSERT_TRUE(catalog.create_database("shop"));
  ASSERT_TRUE(catalog.create_database("a"));
  // A second catalog reads the list from disk, which shows that names keep the order of their
  // creation.
  EXPECT_EQ(SystemCatalog::open(dir_.path(), "pelto").value().dbs(),
            (std::vector<std::string>{"system", "shop", "a"}));

  // A listed name rewrites nothing.
  test::write_file(dbs_file(), "untouched");
  ASSERT_TRUE(catalog.create_database("shop"));
  EXPECT_EQ(test::read_file(dbs_file()), "untouched");

  // The file still holds "untouched" here. The list decoded below can therefore only come from
  // memory, written out whole.
  EXPECT_TRUE(catalog.remove_database("shop"));
  EXPECT_FALSE(catalog.remove_database("shop"));
  EXPECT_EQ(*decode_database_list(test::read_file(dbs_file())), (std::vector<std::string>{"system", "a"}));
}

// The bytes are a std::string and not a C string because the cases contain NULs.
struct DbsCase {
  const char* what;
  std::string bytes;
  bool ok;
};

TEST(DatabaseList, DecodesOnlyWholeValidLists) {
  const std::string one("\x01\0\0\0\0\0\0\0\x06\0\0\0\0\0\0\0system", 22);
  // Bytes after the last name are ignored, but a list that ends early fails. The oversized count
  // is 2^63 - 1 with nothing behind it, and the oversized length is 4294967295 with two bytes
  // left, so neither number can be believed before it is held against the bytes that remain.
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

// A damaged or unreadable file would hide every database or user and be written over by the next change:
// the catalog does not open, the message names the file and what to do, and the file stays as it is.
TEST_F(SystemCatalogTest, DamagedOrUnreadableFilesStopTheOpenAndStayAsTheyAre) {
  struct Case {
    const char* what;
    const char* file;
    std::string bytes;
    std::uint64_t failing_operation;  // 0: none; operation 1 creates the data directory
  };
  // The first case announces two names but ends four bytes into the 8-byte length of the second.
  // The last case holds a valid list, so only the injected fault can stop the open; operation 2 is
  // the read of system.cat.
  const Case cases[] = {
      {"system.cat cut inside a name", "system.cat",
       std::string("\x02\0\0\0\0\0\0\0\x04\0\0\0\0\0\0\0shop\x09\0\0\0", 24), 0},
      {"users.json cut short", "users.json", "[{\"username\":\"bob\",\"password_hash\":\"h\"}", 0},
      {"users.json with a repeated key", "users.json",
       "[{\"username\":\"bob\",\"username\":\"eve\",\"password_hash\":\"h\"}]", 0},
      {"users.json without a key", "users.json", "[{\"username\":\"bob\"}]", 0},
      {"system.cat that cannot be read", "system.cat", encode_database_list({"shop"}), 2},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder holding just the one file, which the entry count at the end
    // relies on.
    test::TempDir dir;
    test::write_file(dir / c.file, c.bytes);
    if (c.failing_operation) io::for_test_fail_from(c.failing_operation, /*sticky=*/false);
    Result<SystemCatalog> opened = SystemCatalog::open(dir.path(), "pw");
    // Disarmed before the assertions, so that a case whose fault was never reached can't disturb
    // the checks or the next case.
    io::for_test_reset_faults();
    ASSERT_FALSE(opened) << c.what;
    EXPECT_NE(opened.error().find((dir / c.file).string()), std::string::npos) << opened.error();
    EXPECT_NE(opened.error().find("move it aside"), std::string::npos) << opened.error();
    EXPECT_EQ(test::read_file(dir / c.file), c.bytes) << c.what;
    // One entry means that open left no temporary file or copy behind. For the system.cat cases it
    // also means that no users.json with a new admin was written before the failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.what;
  }
}

TEST_F(SystemCatalogTest, UserChangesRefuseToWriteOverADamagedUsersFile) {
  SystemCatalog catalog = open_with_admin();
  ASSERT_TRUE(catalog.create_user_with_hash("bob", "hb"));
  test::write_file(users_file(), "[{\"username\":");
  // A user change has to decode the current file first. When that fails, the change is refused,
  // and memory keeps the users it had.
  EXPECT_FALSE(catalog.create_user_with_hash("carol", "hc"));
  EXPECT_FALSE(catalog.drop_user("bob"));
  EXPECT_EQ(test::read_file(users_file()), "[{\"username\":");
  EXPECT_FALSE(catalog.has_user("carol"));
  EXPECT_TRUE(catalog.has_user("bob"));
}

// Each step of the replacement fails in turn (write of the temporary file, its sync, the rename, the
// folder sync): the change is answered as an error, and memory holds what the folder shows.
TEST_F(SystemCatalogTest, FailedWritesChangeNothingUnlessTheNewFileIsInPlace) {
  for (std::uint64_t step = 1; step <= 3; ++step) {
    test::TempDir dir;
    test::write_file(dir / "users.json", *encode_users_json({{"admin", kFakeHash}}));
    SystemCatalog catalog = SystemCatalog::open(dir.path(), "pw").value();
    // Gives system.cat some content, so that a replaced file can be told from the old one below.
    ASSERT_TRUE(catalog.create_database("system"));
    const std::string users_before = test::read_file(dir / "users.json");
    const std::string dbs_before = test::read_file(dir / "system.cat");

    // Operation 1 of a user change reads users.json; the write's own steps follow.
    io::for_test_fail_from(step + 1, /*sticky=*/false);
    const bool user_failed = !catalog.create_user_with_hash("bob", "hb");
    // Arming again restarts the count. There is no + 1 here because a database change writes from
    // memory without reading its file first.
    io::for_test_fail_from(step, /*sticky=*/false);
    const bool db_failed = !catalog.create_database("shop");
    io::for_test_reset_faults();
    EXPECT_TRUE(user_failed && db_failed) << "step " << step;
    // Taken from the disk and not worked out from the step number. A change can be answered as an
    // error although the new file is already in place, and memory then has to hold the new name
    // too.
    const bool in_place = test::read_file(dir / "system.cat") != dbs_before;
    EXPECT_EQ(catalog.database_exists("shop"), in_place) << "step " << step;
    EXPECT_EQ(catalog.has_user("bob"), test::read_file(dir / "users.json") != users_before) << step;
    EXPECT_FALSE(fs::exists(dir / "system.cat.tmp")) << "step " << step;
    // A fresh open must agree with the running catalog, so a restart after the failure changes
    // nothing for the user of the catalog.
    EXPECT_EQ(SystemCatalog::open(dir.path(), "pw").value().database_exists("shop"), in_place);
  }
}

TEST_F(SystemCatalogTest, RemoveDatabaseTakesEveryEntryOfTheName) {
  SystemCatalog catalog = open_with_admin();
  // The repeated name is written by hand, since create_database leaves the list alone when the
  // name is already in it.
  test::write_file(dbs_file(), encode_database_list({"system", "shop", "a", "shop"}));
  // Opened again because the running catalog keeps its own list and would not notice the new file.
  catalog = SystemCatalog::open(dir_.path(), "pelto").value();
  ASSERT_TRUE(catalog.remove_database("shop"));
  EXPECT_EQ(catalog.dbs(), (std::vector<std::string>{"system", "a"}));
  EXPECT_EQ(*decode_database_list(test::read_file(dbs_file())), (std::vector<std::string>{"system", "a"}));
  // False on the second call shows that the first one took both entries, not just the earlier.
  EXPECT_FALSE(catalog.remove_database("shop"));
}

}  // namespace
}  // namespace vorn
