// UPDATE and DELETE by key beside SELECT by key, COUNT(*) and the background flusher, on threads at once.
// Every key has exactly one live version at every moment, so each SELECT by key must show its row exactly
// once (never twice while a new version and the old one meet a flush pass, never missing), COUNT(*) must
// be the number of keys not yet deleted, and after a restart every acknowledged change is there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "sql/engine/engine_harness.hpp"

namespace vorn::sql::test {
namespace {

constexpr int kKeys = 48;
constexpr int kUpdaters = 3;
constexpr int kReaders = 2;
constexpr auto kRunTime = std::chrono::milliseconds(1500);

class PointRaceTest : public ::testing::Test {
 protected:
  PointRaceTest() : h(EngineHarness::busy_flusher(commits)) {
    h.create_table(make_schema("t", {column("id", DataType::Int, true), column("qty", DataType::Int)}));
    for (int k = 0; k < kKeys; ++k) {
      h.insert("t", {Value::make_int(k), Value::make_int(0)});
      qty[k] = 0;
    }
    h.flush();  // the rows start out stored, so the first UPDATEs mark stored positions
  }

  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  // The last acknowledged qty of each key (-1: deleted); only the key's one owner thread writes it.
  std::vector<std::atomic<int>> qty = std::vector<std::atomic<int>>(kKeys);
  // Set before a key's DELETE is sent. Its qty turns -1 only once the answer is back, after the deletion
  // has ended, so a statement in between may rightly miss the row while qty still shows it.
  std::vector<std::atomic<bool>> deleting = std::vector<std::atomic<bool>>(kKeys);
  // The number of each updater's UPDATE in flight.
  std::vector<std::atomic<int>> started = std::vector<std::atomic<int>>(kUpdaters);
  EngineHarness h;  // last: its flusher's hook uses the members above
};

TEST_F(PointRaceTest, EveryKeyIsSeenOnceWhileUpdatesAndFlushPassesMoveItsVersions) {
  std::atomic<int> updates{0};
  std::atomic<int> deleted{0};
  std::vector<std::thread> threads;
  // Each updater owns the keys k with k % kUpdaters == u, so the qty a reader may see is known; the readers
  // and the other updaters' keys still meet every flush pass.
  for (int u = 0; u < kUpdaters; ++u) {
    threads.emplace_back([&, u] {
      std::mt19937 random(u);
      for (int n = 1; !stop.load(); ++n) {
        int key = u + kUpdaters * static_cast<int>(random() % (kKeys / kUpdaters));
        if (qty[key].load() < 0) continue;
        if (n % 97 == 0 && deleted.load() < kKeys / 4) {
          deleting[key] = true;
          QueryResult answer = h.sql("DELETE FROM t WHERE id = " + std::to_string(key));
          ASSERT_EQ(answer.text(), "Query OK. 1 rows deleted.") << key;
          qty[key] = -1;
          ++deleted;
          continue;
        }
        started[u] = n;
        QueryResult answer =
            h.sql("UPDATE t SET qty = " + std::to_string(n) + " WHERE id = " + std::to_string(key));
        ASSERT_EQ(answer.text(), "Query OK. 1 rows updated.") << key;
        qty[key] = n;
        ++updates;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 random(100 + r);
      while (!stop.load()) {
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
  std::this_thread::sleep_for(kRunTime);
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_GT(commits.load(), 3) << "the flusher hardly ran beside the statements";
  EXPECT_GT(updates.load(), 100);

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
