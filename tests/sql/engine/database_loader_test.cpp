#include "sql/engine/database_loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "sql/engine/engine_harness.hpp"
#include "storage/file_io.hpp"

namespace vorn::sql::test {
namespace {

namespace fs = std::filesystem;

using ::testing::ElementsAre;

class DatabaseLoader : public ::testing::Test {
 protected:
  DatabaseLoader() {
    h.create_table(make_schema("t", {column("a", DataType::Int)}));
    for (int a : {1, 2, 3}) h.insert("t", {Value::make_int(a)});
    h.flush();  // stored rows; the log is emptied
  }
  ~DatabaseLoader() override { io::for_test_reset_faults(); }

  fs::path table_folder() const { return h.data_dir() / "system" / "t"; }
  std::vector<std::string> files_of_t() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(table_folder())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  EngineHarness h;
};

// A damaged state is never rebuilt on its own (its deleted positions are in no other file): the load
// fails, naming the file, and leaves it. Once a person sets it aside, each load rebuilds the state from the
// column files until a rebuilt state is saved, instead of taking the table for one without stored rows.
TEST_F(DatabaseLoader, DamagedStateFailsTheLoadUntilAPersonSetsItAside) {
  const fs::path state = table_folder() / "state.bin";
  vorn::test::write_file(state, "damaged");
  h.restart();
  Result<std::shared_ptr<LoadedDatabase>> loaded = [&] {
    const FolderClaim claim(h.engine().folder_claims(), "system");
    return load_database_folder(claim, h.data_dir() / "system");
  }();
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error(), ::testing::HasSubstr(state.string()));
  EXPECT_THAT(loaded.error(), ::testing::HasSubstr("state.bin.corrupt-"));
  EXPECT_EQ(vorn::test::read_file(state), "damaged");

  fs::rename(state, table_folder() / "state.bin.corrupt-by-hand");
  testing::internal::CaptureStderr();
  h.restart();
  EXPECT_THAT(h.sorted_rows("SELECT a FROM t"), ElementsAre("1", "2", "3"));
  h.restart();
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_THAT(h.sorted_rows("SELECT a FROM t"), ElementsAre("1", "2", "3"));
  EXPECT_THAT(warnings, ::testing::HasSubstr("rebuilt"));
}

// A read error is not damage: the load fails with it, and no file is set aside, rebuilt or cut.
TEST_F(DatabaseLoader, ReadErrorFailsTheLoadAndLeavesEveryFile) {
  h.restart();
  const std::vector<std::string> before = files_of_t();
  const std::string state = vorn::test::read_file(table_folder() / "state.bin");
  const fs::path folder = h.data_dir() / "system";
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("file operation " + std::to_string(n) + " and every later one failed");
    io::for_test_fail_from(n, /*sticky=*/true);
    Result<std::shared_ptr<LoadedDatabase>> loaded = [&] {
      const FolderClaim claim(h.engine().folder_claims(), "system");
      return load_database_folder(claim, folder);
    }();
    const bool met_fault = io::for_test_operation_count() >= n;
    io::for_test_reset_faults();
    EXPECT_EQ(files_of_t(), before);
    EXPECT_EQ(vorn::test::read_file(table_folder() / "state.bin"), state);
    if (!met_fault) {
      ASSERT_TRUE(loaded.is_ok()) << loaded.error();
      break;
    }
    if (loaded) {
      // Only failures the load may shrug off (creating folders, opening the log's writer) allow success,
      // and then nothing is missing.
      ASSERT_NE(loaded.value()->find_table_data("t"), nullptr);  // each listed table has its data
      std::shared_lock commit(loaded.value()->commit_lock());
      EXPECT_EQ(loaded.value()->table_data("t")->stored(commit).state.stored_rows, 3u);
    } else {
      EXPECT_THAT(loaded.error(), ::testing::HasSubstr("injected fault"));
    }
  }
}

// The stored keys are indexed beside the replay and the logged records applied after it: a load of stored
// rows, logged rows and tombstones for both gives the index and SERIAL counter of a rebuild in log order.
TEST(DatabaseLoaderReplay, StoredKeysAndLoggedRowsAndTombstonesGiveOneIndexAndCounter) {
  EngineHarness h;
  auto ok = [&](const std::string& text) {
    QueryResult result = h.sql(text);
    EXPECT_FALSE(result.is_message() && result.text().rfind("Error", 0) == 0)
        << text << ": " << result.text();
  };
  ok("CREATE TABLE s (id SERIAL PRIMARY KEY, v INT)");
  for (int v = 1; v <= 5; ++v) ok("INSERT INTO s (v) VALUES (" + std::to_string(v) + ")");
  ok("INSERT INTO s VALUES (40, 40)");
  h.flush();                               // ids 1..5 and 40 stored
  ok("INSERT INTO s (v) VALUES (6)");      // id 41 (past the key given by hand), logged
  ok("INSERT INTO s VALUES (7, 7)");       // logged
  ok("DELETE FROM s WHERE id = 2");        // tombstone of a stored row
  ok("DELETE FROM s WHERE id = 7");        // tombstone of a logged row
  ok("UPDATE s SET v = 30 WHERE id = 3");  // a stored row replaced by a logged version
  h.restart();
  EXPECT_THAT(h.sorted_rows("SELECT id, v FROM s"),
              ElementsAre("1|1", "3|30", "40|40", "41|6", "4|4", "5|5"));
  EXPECT_THAT(h.rows("SELECT v FROM s WHERE id = 3"), ElementsAre("30"));
  EXPECT_TRUE(h.rows("SELECT v FROM s WHERE id = 2").empty());
  EXPECT_EQ(h.sql("INSERT INTO s VALUES (41, 0)").text(), "Duplicate PK: 41");
  EXPECT_EQ(h.sql("INSERT INTO s VALUES (5, 0)").text(), "Duplicate PK: 5");
  ok("INSERT INTO s VALUES (2, 22)");  // the deleted keys are free again
  ok("INSERT INTO s VALUES (7, 77)");
  ok("INSERT INTO s (v) VALUES (8)");  // the counter continues after the largest stored key
  EXPECT_THAT(h.rows("SELECT v FROM s WHERE id = 42"), ElementsAre("8"));
  h.flush();
  h.restart();
  EXPECT_THAT(h.sorted_rows("SELECT id, v FROM s"),
              ElementsAre("1|1", "2|22", "3|30", "40|40", "41|6", "42|8", "4|4", "5|5", "7|77"));
}

// Updated SERIAL keys, 0 among them, come back as they were answered, from the log and from the column
// files alike; the counter goes on above the largest key.
TEST(DatabaseLoaderReplay, UpdatedSerialKeysStayAsUpdated) {
  EngineHarness h;
  h.sql("CREATE TABLE s (id SERIAL PRIMARY KEY, v TEXT)");
  ASSERT_EQ(h.sql("INSERT INTO s (v) VALUES ('a'), ('b'), ('c')").text(), "Inserted 3 rows");
  h.sql("UPDATE s SET id = 0 WHERE v = 'b'");
  h.sql("UPDATE s SET id = 40 WHERE v = 'c'");
  const std::vector<std::string> answered{"0|b", "1|a", "40|c"};
  ASSERT_EQ(h.rows("SELECT * FROM s ORDER BY id"), answered);
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "from the column files" : "from the log");
    if (flushed) h.flush();
    h.restart();
    EXPECT_EQ(h.rows("SELECT * FROM s ORDER BY id"), answered);
  }
  ASSERT_EQ(h.sql("INSERT INTO s (v) VALUES ('d')").text(), "Inserted 1 rows");
  EXPECT_EQ(h.rows("SELECT id FROM s WHERE v = 'd'"), std::vector<std::string>{"41"});
}

}  // namespace
}  // namespace vorn::sql::test
