#include "sql/commands/delete.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/commands/row_match.hpp"
#include "sql/engine/engine_harness.hpp"

namespace vorn::sql {
namespace {

using testing::ElementsAre;

// Tables in the database "system" of an engine without the background flusher. With GetParam() true the
// rows are moved into the column files before each statement under test.
class DeleteTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    h_.create_table(
        test::make_schema("t", {test::column("id", DataType::Int, true), test::column("x", DataType::Double),
                                test::column("name", DataType::Text)}));
    ASSERT_EQ(run("INSERT INTO t VALUES (1, 1.5, 'a'), (2, NULL, 'b'), (3, 3.0, 'c')"), "Inserted 3 rows");
    maybe_flush();
  }
  std::string run(const std::string& sql) { return h_.sql(sql).text(); }
  void maybe_flush() {
    if (GetParam()) h_.flush();
  }
  std::vector<std::string> names() { return h_.sorted_rows("SELECT name FROM t"); }

  test::EngineHarness h_;
};

INSTANTIATE_TEST_SUITE_P(PendingAndStored, DeleteTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Stored" : "Pending";
                         });

// DELETE matches by SELECT's rule: numbers compare as numbers whatever their variant (an INT literal
// finds a DOUBLE 3.0, a DOUBLE literal an INT key), IS NULL finds NULLs. Earlier these found nothing.
TEST_P(DeleteTest, MatchesAsSelectDoes) {
  for (const char* where : {"nosuch = 1", "x < 1", "id = 4", "id = 2.5", "x + 1"}) {
    EXPECT_EQ(run(std::string("DELETE FROM t WHERE ") + where), "Query OK. 0 rows affected.") << where;
  }
  EXPECT_THAT(names(), ElementsAre("a", "b", "c"));
  EXPECT_EQ(run("DELETE FROM t WHERE x IS NULL"), "Query OK. 1 rows deleted.");
  EXPECT_EQ(run("DELETE FROM t WHERE x IS NULL"), "Query OK. 0 rows affected.");
  EXPECT_EQ(run("DELETE FROM t WHERE x = 3"), "Query OK. 1 rows deleted.");
  EXPECT_THAT(names(), ElementsAre("a"));
  EXPECT_EQ(run("INSERT INTO t VALUES (4, 4.0, 'd')"), "Inserted 1 rows");
  maybe_flush();
  EXPECT_EQ(run("DELETE FROM t WHERE (id = 4.0)"), "Query OK. 1 rows deleted.");
  EXPECT_THAT(names(), ElementsAre("a"));
  EXPECT_EQ(run("DELETE FROM t"), "Query OK. 1 rows deleted.");
  EXPECT_EQ(run("DELETE FROM t"), "Query OK. 0 rows affected.");
  EXPECT_EQ(run("DELETE FROM nosuch"), "Error: Table 'nosuch' does not exist.");
}

TEST_P(DeleteTest, DeletionsHoldThroughFlushAndRestart) {
  ASSERT_EQ(run("DELETE FROM t WHERE name = 'b'"), "Query OK. 1 rows deleted.");
  ASSERT_EQ(run("INSERT INTO t VALUES (4, 4.0, 'd'), (5, 5.0, 'e')"), "Inserted 2 rows");
  ASSERT_EQ(run("DELETE FROM t WHERE id = 4"), "Query OK. 1 rows deleted.");
  EXPECT_THAT(names(), ElementsAre("a", "c", "e"));
  h_.restart();  // from the log: the deleted rows' tombstones
  EXPECT_THAT(names(), ElementsAre("a", "c", "e"));
  h_.flush();
  EXPECT_THAT(names(), ElementsAre("a", "c", "e"));
  ASSERT_EQ(run("DELETE FROM t WHERE id = 1"), "Query OK. 1 rows deleted.");
  h_.flush();
  h_.restart();
  EXPECT_THAT(names(), ElementsAre("c", "e"));
  EXPECT_EQ(h_.rows("SELECT COUNT(*) FROM t"), std::vector<std::string>{"2"});
}

TEST_P(DeleteTest, FreesTheKeyOfTheDeletedRow) {
  ASSERT_EQ(run("DELETE FROM t WHERE id = 1"), "Query OK. 1 rows deleted.");
  ASSERT_EQ(run("DELETE FROM t WHERE name = 'b'"), "Query OK. 1 rows deleted.");
  EXPECT_EQ(run("INSERT INTO t VALUES (1, 0.5, 'a2'), (2, 0.5, 'b2')"), "Inserted 2 rows");
  EXPECT_EQ(run("INSERT INTO t VALUES (3, 0.5, 'dup')"), "Duplicate PK: 3");
  maybe_flush();
  h_.restart();
  EXPECT_EQ(run("INSERT INTO t VALUES (1, 0.5, 'dup')"), "Duplicate PK: 1");
  EXPECT_THAT(h_.rows("SELECT name FROM t WHERE id = 1"), ElementsAre("a2"));
  EXPECT_THAT(names(), ElementsAre("a2", "b2", "c"));
}

TEST_P(DeleteTest, ARowHeldByAnotherTransactionEndsTheStatement) {
  TxnManager& txn = h_.engine().txn();
  const std::uint64_t id = h_.index("t")->read()->map.at("3");
  const std::uint64_t other = txn.begin();
  ASSERT_TRUE(txn.lock_row(row_lock_table(*h_.db(), "t"), id, other));
  EXPECT_EQ(run("DELETE FROM t WHERE x >= 1.5"),
            "Error: Row " + std::to_string(id) + " is locked by another transaction.");
  EXPECT_THAT(names(), ElementsAre("b", "c"));  // the row before it stays deleted
  txn.end_txn(other);
  EXPECT_EQ(run("DELETE FROM t WHERE x >= 1.5"), "Query OK. 1 rows deleted.");
  EXPECT_THAT(names(), ElementsAre("b"));
}

// Stored rows are numbered by position in every table, so a row lock must name its table.
TEST_P(DeleteTest, ALockOnTheSameRowNumberOfAnotherTableLeavesTheRowFree) {
  TxnManager& txn = h_.engine().txn();
  const std::uint64_t id = h_.index("t")->read()->map.at("3");
  const std::uint64_t other = txn.begin();
  ASSERT_TRUE(txn.lock_row(row_lock_table(*h_.db(), "u"), id, other));
  EXPECT_EQ(run("DELETE FROM t WHERE x >= 1.5"), "Query OK. 2 rows deleted.");
  EXPECT_THAT(names(), ElementsAre("b"));
  txn.end_txn(other);
}

}  // namespace
}  // namespace vorn::sql
