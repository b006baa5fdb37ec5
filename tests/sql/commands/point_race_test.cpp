// UPDATE and DELETE by key beside SELECT by key, COUNT(*) and flush passes. Every key has exactly one live
// version at every moment, so each SELECT by key must show its row exactly once (never twice while a new
// version and the old one meet a flush pass, never missing), COUNT(*) must be the number of keys not yet
// deleted, and after a restart every acknowledged change is there.
//
// The first test stops a flush pass at each of its points and runs statements there, so each meeting of a
// statement with a pass is certain to happen; the second runs the same statements from threads beside
// passes for a fixed number of steps and checks every answer against what was acknowledged around it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "sql/engine/engine_harness.hpp"

namespace vorn::sql::test {
namespace {

using ::testing::IsSupersetOf;

// The rows a model of the table says are there, as "id|qty" texts in sorted order.
std::vector<std::string> model_rows(const std::map<int, int>& qty) {
  std::vector<std::string> rows;
  for (const auto& [key, value] : qty) rows.push_back(std::to_string(key) + "|" + std::to_string(value));
  std::sort(rows.begin(), rows.end());
  return rows;
}

// A pass waits at each point while statements run on another thread (the pass's own thread holds the map
// lock shared, which a statement there must not take again). At "columns written" the pass's versions are
// in the column files and still in the memory store, and the pass holds no lock a statement needs: an
// UPDATE and a DELETE there mark versions the pass is storing (late marks), and an INSERT adds a version the
// pass does not take. At "state saved" the pass holds the mark lock, so only readers run there.
TEST(PointRaceForcedTest, EveryKeyIsSeenOnceAtEachPointOfAFlushPass) {
  constexpr int kKeys = 12;
  std::map<int, int> qty;  // the acknowledged table: key -> qty
  std::function<void(FlushPoint)> at_point;
  EngineOptions options = EngineHarness::no_flusher();
  options.flush_hook = [&](FlushPoint point, std::string_view, std::string_view table) {
    if (at_point && table == "t") std::thread([&] { at_point(point); }).join();
  };
  EngineHarness h(options);
  h.create_table(make_schema("t", {column("id", DataType::Int, true), column("qty", DataType::Int)}));
  auto run = [&](const std::string& text, const std::string& expected) {
    EXPECT_EQ(h.sql(text).text(), expected) << text;
  };
  auto check_all = [&](const std::string& where) {
    for (int key = 0; key < kKeys + 4; ++key) {
      std::vector<std::string> expected;
      if (auto found = qty.find(key); found != qty.end()) expected = model_rows({*found});
      EXPECT_EQ(h.rows("SELECT * FROM t WHERE id = " + std::to_string(key)), expected)
          << where << ": key " << key;
    }
    EXPECT_EQ(h.rows("SELECT COUNT(*) FROM t"), std::vector<std::string>{std::to_string(qty.size())})
        << where;
    EXPECT_EQ(h.sorted_rows("SELECT * FROM t"), model_rows(qty)) << where;
  };
  for (int key = 0; key < kKeys; ++key) {
    run("INSERT INTO t VALUES (" + std::to_string(key) + ", 0)", "Inserted 1 rows");
    qty[key] = 0;
  }
  h.flush();  // the rows start out stored, so the first UPDATEs mark stored positions

  for (int round = 1; round <= 3; ++round) {
    // New versions of half the keys (of stored rows in the first round, of pending versions after it) and
    // one deletion, all of them settled before the pass.
    for (auto& [key, value] : qty) {
      if (key % 2 != round % 2) continue;
      value = round * 100 + key;
      run("UPDATE t SET qty = " + std::to_string(value) + " WHERE id = " + std::to_string(key),
          "Query OK. 1 rows updated.");
    }
    const int deleted = qty.begin()->first;
    run("DELETE FROM t WHERE id = " + std::to_string(deleted), "Query OK. 1 rows deleted.");
    qty.erase(deleted);

    std::set<FlushPoint> reached;
    at_point = [&](FlushPoint point) {
      reached.insert(point);
      // The point's number in FlushPoint's order.
      const std::string where =
          "round " + std::to_string(round) + ", flush point " + std::to_string(static_cast<int>(point));
      check_all(where);
      if (point != FlushPoint::kColumnsWritten) return;
      // Both keys' newest versions are among those the pass is storing.
      const int updated = std::prev(qty.end())->first;
      qty[updated] = round * 1000;
      run("UPDATE t SET qty = " + std::to_string(round * 1000) + " WHERE id = " + std::to_string(updated),
          "Query OK. 1 rows updated.");
      int removed = -1;
      for (const auto& [key, value] : qty) {
        if (key < kKeys && key % 2 == round % 2 && key != updated) {
          removed = key;
          break;
        }
      }
      ASSERT_GE(removed, 0);
      run("DELETE FROM t WHERE id = " + std::to_string(removed), "Query OK. 1 rows deleted.");
      qty.erase(removed);
      const int added = kKeys + round;
      run("INSERT INTO t VALUES (" + std::to_string(added) + ", 7)", "Inserted 1 rows");
      qty[added] = 7;
      check_all(where + ", after the late changes");
    };
    h.flush();
    at_point = nullptr;
    EXPECT_THAT(reached,
                IsSupersetOf({FlushPoint::kColumnsWritten, FlushPoint::kStateSaved, FlushPoint::kCommitted}))
        << "round " << round;
    check_all("round " + std::to_string(round) + ", after the pass");
  }
  h.flush();  // the late changes too
  check_all("after the last pass");
  h.restart();
  check_all("after a restart");
}

constexpr int kKeys = 48;
constexpr int kUpdaters = 3;
constexpr int kReaders = 2;
constexpr int kStepsPerUpdater = 400;

class PointRaceTest : public ::testing::Test {
 protected:
  PointRaceTest() {
    h.create_table(make_schema("t", {column("id", DataType::Int, true), column("qty", DataType::Int)}));
    for (int k = 0; k < kKeys; ++k) {
      h.insert("t", {Value::make_int(k), Value::make_int(0)});
      qty[k] = 0;
    }
    h.flush();  // the rows start out stored, so the first UPDATEs mark stored positions
  }

  // The last acknowledged qty of each key (-1: deleted); only the key's one owner thread writes it.
  std::vector<std::atomic<int>> qty = std::vector<std::atomic<int>>(kKeys);
  // Set before a key's DELETE is sent. Its qty turns -1 only once the answer is back, after the deletion
  // has ended, so a statement in between may rightly miss the row while qty still shows it.
  std::vector<std::atomic<bool>> deleting = std::vector<std::atomic<bool>>(kKeys);
  // The number of each updater's UPDATE in flight.
  std::vector<std::atomic<int>> started = std::vector<std::atomic<int>>(kUpdaters);
  EngineHarness h;
};

TEST_F(PointRaceTest, EveryKeyIsSeenOnceWhileUpdatesAndFlushPassesMoveItsVersions) {
  std::atomic<int> deleted{0};
  std::atomic<int> updaters_left{kUpdaters};
  std::vector<std::thread> threads;
  // Each updater owns the keys k with k % kUpdaters == u, so the qty a reader may see is known; the readers
  // and the other updaters' keys still meet the flush passes.
  for (int u = 0; u < kUpdaters; ++u) {
    threads.emplace_back([&, u] {
      std::mt19937 random(u);
      for (int n = 1; n <= kStepsPerUpdater; ++n) {
        int key = u + kUpdaters * static_cast<int>(random() % (kKeys / kUpdaters));
        if (qty[key].load() < 0) continue;
        if (n % 97 == 0 && deleted.load() < kKeys / 4) {
          deleting[key] = true;
          QueryResult answer = h.sql("DELETE FROM t WHERE id = " + std::to_string(key));
          EXPECT_EQ(answer.text(), "Query OK. 1 rows deleted.") << key;
          qty[key] = -1;
          ++deleted;
          continue;
        }
        started[u] = n;
        QueryResult answer =
            h.sql("UPDATE t SET qty = " + std::to_string(n) + " WHERE id = " + std::to_string(key));
        EXPECT_EQ(answer.text(), "Query OK. 1 rows updated.") << key;
        qty[key] = n;
      }
      --updaters_left;
    });
  }
  threads.emplace_back([&] {
    while (updaters_left.load() != 0) h.flush();
  });
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 random(100 + r);
      while (updaters_left.load() != 0) {
        int key = static_cast<int>(random() % kKeys);
        const int before = qty[key].load();
        QueryResult answer = h.sql("SELECT * FROM t WHERE id = " + std::to_string(key));
        const int after = qty[key].load();
        const bool being_deleted = deleting[key].load();
        const int latest = started[key % kUpdaters].load();
        ASSERT_TRUE(answer.is_table()) << answer.text();
        const auto& rows = answer.as_table().rows;
        if (before >= 0 && after >= 0 && !being_deleted) {
          ASSERT_EQ(rows.size(), 1u) << "key " << key;
          // Its owner may have changed the row during the statement (its numbers only grow).
          const int seen = rows[0].values.at(1).as_int();
          EXPECT_TRUE(seen >= before && seen <= std::max(after, latest)) << key << ": " << seen;
        } else if (before < 0) {
          ASSERT_EQ(rows.size(), 0u) << "deleted key " << key;
        } else {
          ASSERT_LE(rows.size(), 1u) << "key " << key;
        }
        // A DELETE counted before the COUNT began was acknowledged; one acknowledged during it may be
        // counted only later, by up to one per updater.
        const int deleted_before = deleted.load();
        QueryResult count = h.sql("SELECT COUNT(*) FROM t");
        const int deleted_after = deleted.load();
        ASSERT_TRUE(count.is_table()) << count.text();
        const auto counted = count.as_table().rows.at(0).values.at(0).as_int();
        EXPECT_LE(counted, kKeys - deleted_before);
        EXPECT_GE(counted, kKeys - deleted_after - kUpdaters);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  h.restart();
  std::vector<std::string> expected;
  for (int k = 0; k < kKeys; ++k) {
    if (qty[k].load() >= 0) expected.push_back(std::to_string(k) + "|" + std::to_string(qty[k].load()));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(h.sorted_rows("SELECT * FROM t"), expected);
}

}  // namespace
}  // namespace vorn::sql::test
