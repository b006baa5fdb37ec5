#include "sql/commands/update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sql/commands/row_match.hpp"
#include "sql/engine/engine_harness.hpp"
#include "storage/file_io.hpp"

namespace vorn::sql {
namespace {

using testing::ElementsAre;
using testing::StartsWith;

// Tables in the database "system" of an engine without the background flusher. With GetParam() true the
// rows are moved into the column files before each statement under test, so every behaviour is seen on
// stored rows as well as on pending versions.
class UpdateTest : public testing::TestWithParam<bool> {
 protected:
  void create_table(std::string_view definition) {
    Result<Statement> parsed = Parser(definition).parse_statement();
    ASSERT_TRUE(parsed) << parsed.error();
    auto& create = std::get<stmt::CreateTable>(*parsed);
    h_.create_table(test::make_schema(create.name, create.columns));
  }
  std::string run(const std::string& sql) { return h_.sql(sql).text(); }
  void maybe_flush() {
    if (GetParam()) h_.flush();
  }
  void fill_items() {
    create_table("CREATE TABLE items (id INT PRIMARY KEY, price DOUBLE, name TEXT, hits INT)");
    ASSERT_EQ(run("INSERT INTO items VALUES (1, 5.0, 'a', 0), (2, 7.5, 'b', 0), (3, NULL, 'c', 0)"),
              "Inserted 3 rows");
    maybe_flush();
  }
  // The id of the visible row whose first cell shows `key`.
  std::uint64_t id_of(const std::string& table, const std::string& key) {
    const auto map = h_.engine().lock_map_shared();
    auto database = h_.engine().find_database(map, "system");
    std::shared_lock marks(database->mark_lock());
    auto view = h_.engine().open_view(map, *database, table);
    const Snapshot snapshot = h_.engine().txn().take_snapshot(h_.engine().txn().begin());
    std::uint64_t id = 0;
    view->for_each_visible_row(snapshot, [&](const Row& row) {
      if (row.values[0].to_string() == key) id = row.id;
    });
    h_.engine().txn().end_txn(snapshot.txid);
    return id;
  }

  test::EngineHarness h_;
};

INSTANTIATE_TEST_SUITE_P(PendingAndStored, UpdateTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Stored" : "Pending";
                         });

// UPDATE matches by SELECT's rule: before each case a SELECT with the same WHERE names the rows it must
// change. (Earlier an INT literal never met a DOUBLE and IS NULL matched nothing.) Each case replaces the
// rows it matches, so later cases also meet the marks the earlier ones left (marked copies of stored rows,
// marked versions), which must never match as rows.
TEST_P(UpdateTest, MatchesAsSelectDoes) {
  fill_items();
  struct Case {
    const char* where;
    const char* answer;
    std::vector<std::string> hit;  // ids whose hits went up
  };
  const std::vector<Case> cases = {
      {"", "Query OK. 3 rows updated.", {"1", "2", "3"}},
      {"WHERE price = 5", "Query OK. 1 rows updated.", {"1"}},  // Int against Double: as numbers
      {"WHERE price = 5.0", "Query OK. 1 rows updated.", {"1"}},
      {"WHERE price <> 5.0", "Query OK. 2 rows updated.", {"2", "3"}},  // NULL differs from 5.0
      {"WHERE price > 6.0", "Query OK. 1 rows updated.", {"2"}},
      {"WHERE price < 6", "Query OK. 1 rows updated.", {"1"}},
      {"WHERE price <= 7.5", "Query OK. 2 rows updated.", {"1", "2"}},
      {"WHERE name >= 'b'", "Query OK. 2 rows updated.", {"2", "3"}},
      {"WHERE price IS NULL", "Query OK. 1 rows updated.", {"3"}},
      {"WHERE price IS NOT NULL", "Query OK. 2 rows updated.", {"1", "2"}},
      {"WHERE nosuch = 1", "Query OK. 0 rows affected.", {}},
      {"WHERE price + 1", "Query OK. 0 rows affected.", {}},
      {"WHERE id = 2", "Query OK. 1 rows updated.", {"2"}},
      {"WHERE id = 2.0", "Query OK. 1 rows updated.", {"2"}},  // by key: 2.0 is the INT 2
      {"WHERE ((id = 3))", "Query OK. 1 rows updated.", {"3"}},
      {"WHERE id = 9", "Query OK. 0 rows affected.", {}},
  };
  int round = 0;
  for (const Case& c : cases) {
    ++round;
    const std::string set = "UPDATE items SET hits = " + std::to_string(round) + " ";
    EXPECT_EQ(h_.sorted_rows(std::string("SELECT id FROM items ") + c.where), c.hit) << c.where;
    EXPECT_EQ(run(set + c.where), c.answer) << c.where;
    std::vector<std::string> hit;
    for (const std::string& line : h_.rows("SELECT id FROM items WHERE hits = " + std::to_string(round))) {
      hit.push_back(line);
    }
    std::sort(hit.begin(), hit.end());
    EXPECT_EQ(hit, c.hit) << c.where;
  }
}

TEST_P(UpdateTest, ChecksTheSetListOnlyWhenARowMatches) {
  fill_items();
  EXPECT_EQ(run("UPDATE items SET nosuch = 1 WHERE id = 9"), "Query OK. 0 rows affected.");
  EXPECT_EQ(run("UPDATE items SET nosuch = 1 WHERE id = 1"),
            "Error: Column 'nosuch' not found in table 'items'.");
  EXPECT_EQ(run("UPDATE items SET price = 'cheap'"),
            "Error: Type mismatch for column 'price': expected DOUBLE, got Text.");
  EXPECT_EQ(run("UPDATE items SET name = 'x', hits = 2.5"),
            "Error: Type mismatch for column 'hits': expected INT, got Double.");
  EXPECT_EQ(run("UPDATE nosuch SET hits = 1"), "Error: Table 'nosuch' does not exist.");
  EXPECT_THAT(h_.sorted_rows("SELECT * FROM items"), ElementsAre("1|5|a|0", "2|7.5|b|0", "3|NULL|c|0"));
  // Converted SET values: an Int into a DOUBLE column is a Double, and a later name wins.
  EXPECT_EQ(run("UPDATE items SET price = 8, name = 'y', name = 'z' WHERE id = 3"),
            "Query OK. 1 rows updated.");
  EXPECT_EQ(run("UPDATE items SET hits = 1 WHERE price = 8.0"), "Query OK. 1 rows updated.");
  EXPECT_THAT(h_.rows("SELECT * FROM items WHERE id = 3"), ElementsAre("3|8|z|1"));
}

TEST_P(UpdateTest, ReplacedRowsAreSeenOnceThroughFlushAndRestart) {
  fill_items();
  EXPECT_EQ(run("UPDATE items SET name = 'b2' WHERE id = 2"), "Query OK. 1 rows updated.");
  // A second change finds the first one's version and replaces it in turn.
  EXPECT_EQ(run("UPDATE items SET hits = 4 WHERE name = 'b2'"), "Query OK. 1 rows updated.");
  const std::vector<std::string> expected{"1|5|a|0", "2|7.5|b2|4", "3|NULL|c|0"};
  EXPECT_EQ(h_.sorted_rows("SELECT * FROM items"), expected);
  h_.flush();
  EXPECT_EQ(h_.sorted_rows("SELECT * FROM items"), expected);
  EXPECT_EQ(run("UPDATE items SET hits = 5 WHERE id = 3"), "Query OK. 1 rows updated.");
  h_.restart();  // the change to 3 comes back from the log, its tombstone hides the old row
  EXPECT_THAT(h_.sorted_rows("SELECT * FROM items"), ElementsAre("1|5|a|0", "2|7.5|b2|4", "3|NULL|c|5"));
  h_.flush();
  h_.restart();
  EXPECT_THAT(h_.sorted_rows("SELECT * FROM items"), ElementsAre("1|5|a|0", "2|7.5|b2|4", "3|NULL|c|5"));
}

TEST_P(UpdateTest, KeepsKeysUniqueAndMovesTheIndexEntry) {
  fill_items();
  EXPECT_EQ(run("UPDATE items SET id = 2 WHERE id = 1"), "Error: Duplicate PK: 2.");
  EXPECT_EQ(run("UPDATE items SET id = 10 WHERE id = 1"), "Query OK. 1 rows updated.");
  maybe_flush();
  EXPECT_THAT(h_.rows("SELECT name FROM items WHERE id = 10"), ElementsAre("a"));
  EXPECT_THAT(h_.rows("SELECT name FROM items WHERE id = 1"), ElementsAre());
  EXPECT_EQ(run("INSERT INTO items VALUES (10, 1.0, 'dup', 0)"), "Duplicate PK: 10");
  EXPECT_EQ(run("INSERT INTO items VALUES (1, 1.0, 'new', 0)"), "Inserted 1 rows");
  // Setting one key on several rows: the first takes it, the next is refused and the rest are left alone.
  EXPECT_EQ(run("UPDATE items SET id = 7 WHERE price > 6.0"), "Query OK. 1 rows updated.");
  EXPECT_EQ(run("UPDATE items SET id = 8 WHERE price >= 5.0"), "Error: Duplicate PK: 8.");
  EXPECT_EQ(h_.rows("SELECT COUNT(*) FROM items WHERE id = 8"), std::vector<std::string>{"1"});
  h_.restart();
  EXPECT_EQ(run("INSERT INTO items VALUES (8, 1.0, 'dup', 0)"), "Duplicate PK: 8");
  EXPECT_EQ(h_.rows("SELECT COUNT(*) FROM items"), std::vector<std::string>{"4"});
}

// A SERIAL key moved above the counter raises it at once, as the replay does at a restart: the automatic
// keys that follow are the same with and without a restart between, and none meets the moved key. A key
// moved below the counter leaves it.
TEST_P(UpdateTest, MovingASerialKeyUpRaisesTheCounterAsARestartDoes) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted after the UPDATEs" : "without a restart");
    const std::string table = restart ? "restarted" : "running";
    create_table("CREATE TABLE " + table + " (id SERIAL PRIMARY KEY, v INT)");
    ASSERT_EQ(run("INSERT INTO " + table + " (v) VALUES (1), (2), (3)"), "Inserted 3 rows");
    maybe_flush();
    ASSERT_EQ(run("UPDATE " + table + " SET id = 5 WHERE id = 2"), "Query OK. 1 rows updated.");
    ASSERT_EQ(run("UPDATE " + table + " SET id = 0 WHERE id = 3"), "Query OK. 1 rows updated.");
    if (restart) h_.restart();
    for (int v = 4; v <= 7; ++v) {
      EXPECT_EQ(run("INSERT INTO " + table + " (v) VALUES (" + std::to_string(v) + ")"), "Inserted 1 rows");
    }
    EXPECT_EQ(h_.rows("SELECT id, v FROM " + table + " ORDER BY id"),
              (std::vector<std::string>{"0|3", "1|1", "5|2", "6|4", "7|5", "8|6", "9|7"}));
  }
}

TEST_P(UpdateTest, AFailedLogWriteLosesNothing) {
  fill_items();
  // A value this large fills the log's buffer, so the append writes to the file, which fails.
  stmt::Update big{"items",
                   {{"name", Value::make_text(std::string(2 << 20, 'x'))}},
                   Condition{"id", "=", Value::make_int(1), std::nullopt}};
  Session session{"system", "admin"};
  ASSERT_EQ(h_.rows("SELECT * FROM items").size(), 3u);  // cached, so only the log touches a file
  io::for_test_fail_from(1, true);
  QueryResult answer = h_.engine().execute(std::move(big), session);
  io::for_test_reset_faults();
  EXPECT_THAT(answer.text(), StartsWith("Critical: WAL Error: "));
  EXPECT_THAT(h_.rows("SELECT name FROM items WHERE id = 1"), ElementsAre("a"));
  ASSERT_TRUE(h_.engine().sync_wal(*h_.db()));  // writes stay stopped until the log is synced again
  EXPECT_EQ(run("UPDATE items SET name = 'a2' WHERE id = 1"), "Query OK. 1 rows updated.");
  h_.restart();
  EXPECT_THAT(h_.sorted_rows("SELECT id, name FROM items"), ElementsAre("1|a2", "2|b", "3|c"));
}

TEST_P(UpdateTest, ARowHeldByAnotherTransactionEndsTheStatement) {
  fill_items();
  TxnManager& txn = h_.engine().txn();
  const std::uint64_t first = id_of("items", "1");
  const std::uint64_t second = id_of("items", "2");
  const std::uint64_t other = txn.begin();
  ASSERT_TRUE(txn.lock_row(row_lock_table(*h_.db(), "items"), first, other));
  EXPECT_EQ(run("UPDATE items SET hits = 1 WHERE id = 1"),
            "Error: Row " + std::to_string(first) + " is locked by another transaction.");
  // A mark that another transaction made (here without a row lock) conflicts the same way.
  ASSERT_TRUE(h_.remove_in(other, "items", 0, "2"));
  EXPECT_EQ(run("UPDATE items SET hits = 1 WHERE name = 'b'"),
            "Error: Row " + std::to_string(second) + " is locked by another transaction.");
  txn.end_txn(other);
  EXPECT_EQ(run("UPDATE items SET hits = 1 WHERE id = 1"), "Query OK. 1 rows updated.");
  EXPECT_EQ(run("UPDATE items SET hits = 1 WHERE name = 'b'"), "Query OK. 0 rows affected.");
}

// A transaction still running replaced row 1, so the index names a version this statement cannot see: the
// key-only look-up gives way to a scan, which meets the old version and the other transaction's mark. Reads
// and COUNT(*) still see the old row (the mark is unseen), and once the other transaction ends, its version.
TEST_P(UpdateTest, AKeyReplacedByARunningTransactionMeetsItsMark) {
  fill_items();
  TxnManager& txn = h_.engine().txn();
  const std::uint64_t old_id = id_of("items", "1");
  const std::uint64_t other = txn.begin();
  ASSERT_TRUE(h_.remove_in(other, "items", 0, "1"));
  h_.insert_in(other, "items",
               {Value::make_int(1), Value::make_double(9.0), Value::make_text("z"), Value::make_int(5)});
  const std::string locked = "Error: Row " + std::to_string(old_id) + " is locked by another transaction.";
  EXPECT_EQ(run("UPDATE items SET hits = 1 WHERE id = 1"), locked);
  EXPECT_EQ(run("DELETE FROM items WHERE id = 1"), locked);
  EXPECT_THAT(h_.rows("SELECT name, hits FROM items WHERE id = 1"), ElementsAre("a|0"));
  EXPECT_THAT(h_.rows("SELECT COUNT(*) FROM items"), ElementsAre("3"));
  txn.end_txn(other);
  EXPECT_THAT(h_.rows("SELECT name, hits FROM items WHERE id = 1"), ElementsAre("z|5"));
  EXPECT_EQ(run("UPDATE items SET hits = 6 WHERE id = 1"), "Query OK. 1 rows updated.");
  EXPECT_THAT(h_.rows("SELECT COUNT(*) FROM items"), ElementsAre("3"));
  h_.flush();
  EXPECT_THAT(h_.rows("SELECT name, hits FROM items WHERE id = 1"), ElementsAre("z|6"));
  EXPECT_THAT(h_.rows("SELECT COUNT(*) FROM items"), ElementsAre("3"));
}

// COUNT(*) answered from the deleted positions and the marks must agree with the rows a scan returns, for
// a reader that began before a deletion (it still sees the row) and for one that began after it.
TEST_P(UpdateTest, CountSeesWhatTheRowsShow) {
  fill_items();
  TxnManager& txn = h_.engine().txn();
  const std::uint64_t reader = txn.begin();  // runs through the deletion below
  EXPECT_EQ(run("DELETE FROM items WHERE id = 2"), "Query OK. 1 rows deleted.");
  auto count_for = [&](std::uint64_t txid) {
    auto database = h_.db();
    const auto map = h_.engine().lock_map_shared();
    const Snapshot snapshot = txn.take_snapshot(txid);
    auto view = h_.engine().open_view(map, *database, "items");
    std::uint64_t rows = 0;
    view->for_each_visible_row(snapshot, [&](const Row& row) { rows += is_stored_position(row.id) ? 1 : 0; });
    return std::make_pair(view->visible_stored_count(snapshot), rows);
  };
  for (int pass = 0; pass < 2; ++pass) {  // before and after a flush pass
    const auto [old_count, old_rows] = count_for(reader);
    EXPECT_EQ(old_count, old_rows);
    const std::uint64_t later = txn.begin();
    const auto [new_count, new_rows] = count_for(later);
    txn.end_txn(later);
    EXPECT_EQ(new_count, new_rows);
    if (GetParam()) {  // all three rows stored, one of them marked by a deletion the reader does not see
      EXPECT_EQ(old_count, 3u);
      EXPECT_EQ(new_count, 2u);
    }
    EXPECT_THAT(h_.rows("SELECT COUNT(*) FROM items"), ElementsAre("2"));
    h_.flush();
  }
  txn.end_txn(reader);
  h_.flush();
  EXPECT_THAT(h_.rows("SELECT COUNT(*) FROM items"), ElementsAre("2"));
}

// Updaters, a deleter that inserts each deleted key again, a reader and the background flusher at once:
// every key is always there exactly once (except while it is being deleted and inserted again), keys stay
// unique, and a restart shows each key once.
TEST(UpdateConcurrency, ChangesBesideTheFlusherKeepEveryKeyOnce) {
  constexpr int kKeys = 100;
  constexpr int kRounds = 300;
  EngineOptions options;
  options.flush_pause = std::chrono::milliseconds(1);
  test::EngineHarness h(options);
  h.create_table(
      test::make_schema("t", {test::column("id", DataType::Int, true), test::column("v", DataType::Int)}));
  for (int k = 0; k < kKeys; ++k) {
    ASSERT_EQ(h.sql("INSERT INTO t VALUES (" + std::to_string(k) + ", 0)").text(), "Inserted 1 rows");
  }
  // Per key, the number of times its deletion or its insertion again began or ended: odd while one runs.
  std::vector<std::atomic<int>> churn(kKeys);
  auto churn_now = [&] {
    std::vector<int> now(kKeys);
    for (int k = 0; k < kKeys; ++k) now[k] = churn[k].load();
    return now;
  };
  // The key was there all through a statement that saw `before` and `after`.
  auto steady = [](int before, int after) { return before == after && before % 2 == 0; };
  std::atomic<bool> done{false};

  std::vector<std::thread> threads;
  for (int u = 0; u < 3; ++u) {
    threads.emplace_back([&, u] {
      std::mt19937 random(u);
      for (int i = 0; i < kRounds; ++i) {
        const int k = static_cast<int>(random() % kKeys);
        const std::string set = "UPDATE t SET v = " + std::to_string(i);
        if (i % 50 == 0) {
          (void)h.sql(set + " WHERE v >= 0");  // the scan path, beside everything else
          continue;
        }
        const int before = churn[k];
        const std::string answer = h.sql(set + " WHERE id = " + std::to_string(k)).text();
        const bool locked = answer.find("is locked by another transaction") != std::string::npos;
        if (!locked && steady(before, churn[k])) {
          EXPECT_EQ(answer, "Query OK. 1 rows updated.") << k;
        }
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937 random(7);
    for (int i = 0; i < kRounds; ++i) {
      const int k = static_cast<int>(random() % kKeys);
      ++churn[k];
      const std::string removed = h.sql("DELETE FROM t WHERE id = " + std::to_string(k)).text();
      const std::string inserted = h.sql("INSERT INTO t VALUES (" + std::to_string(k) + ", 7)").text();
      if (removed == "Query OK. 1 rows deleted.") {
        EXPECT_EQ(inserted, "Inserted 1 rows") << k;
      } else {
        EXPECT_EQ(inserted, "Duplicate PK: " + std::to_string(k)) << removed;
      }
      ++churn[k];
    }
  });
  std::thread reader([&] {
    while (!done) {
      const std::vector<int> before = churn_now();
      const std::vector<std::string> rows = h.rows("SELECT id FROM t");
      const std::vector<int> after = churn_now();
      std::vector<int> seen(kKeys);
      for (const std::string& id : rows) ++seen.at(std::stoi(id));
      for (int k = 0; k < kKeys; ++k) {
        EXPECT_LE(seen[k], 1) << "key " << k << " seen twice";
        if (steady(before[k], after[k])) {
          EXPECT_EQ(seen[k], 1) << "key " << k << " missing";
        }
      }
    }
  });
  for (auto& thread : threads) thread.join();
  done = true;
  reader.join();

  h.restart();
  std::vector<std::string> expected;
  for (int k = 0; k < kKeys; ++k) expected.push_back(std::to_string(k));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(h.sorted_rows("SELECT id FROM t"), expected);
  EXPECT_EQ(h.sql("INSERT INTO t VALUES (5, 0)").text(), "Duplicate PK: 5");
}

}  // namespace
}  // namespace vorn::sql
