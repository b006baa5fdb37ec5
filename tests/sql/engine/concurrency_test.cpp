// Writers, a deleter, readers and the background flusher on threads at once. Every reader checks exactly
// once against what was acknowledged around its statement: a row inserted before the statement began and
// not yet being deleted when it ended is there once, a row whose deletion was acknowledged before it began
// is absent, and no row is ever there twice. After a clean stop and a restart the table holds exactly the
// acknowledged rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "sql/engine/engine_harness.hpp"

namespace vorn::sql::test {
namespace {

using ::testing::ElementsAre;

constexpr int kWriters = 3;
constexpr int kRowsPerWriter = 800;
constexpr int kKeys = kWriters * kRowsPerWriter;

enum : std::uint8_t { kNone, kInserted, kDeleting, kDeleted };

class ConcurrencyTest : public ::testing::Test {
 protected:
  ConcurrencyTest() : h(EngineHarness::busy_flusher(commits)) {
    h.create_table(make_schema("t", {column("id", DataType::Int, true), column("w", DataType::Int)}));
  }
  std::vector<std::uint8_t> states() const {
    std::vector<std::uint8_t> copy(kKeys);
    for (int k = 0; k < kKeys; ++k) copy[k] = state[k].load();
    return copy;
  }
  // Checks one answer (the ids it holds) against the states before and after the statement.
  void check(const std::vector<int>& ids, const std::vector<std::uint8_t>& before,
             const std::vector<std::uint8_t>& after, bool whole_table, int only_key = -1) {
    std::vector<int> seen(kKeys, 0);
    for (int id : ids) {
      ASSERT_TRUE(id >= 0 && id < kKeys) << id;
      ASSERT_EQ(++seen[id], 1) << "key " << id << " seen twice";
    }
    for (int k = 0; k < kKeys; ++k) {
      if (!whole_table && k != only_key) continue;
      if (before[k] == kDeleted) {
        ASSERT_EQ(seen[k], 0) << "deleted key " << k << " seen";
      }
      if (before[k] >= kInserted && after[k] <= kInserted) {
        ASSERT_EQ(seen[k], 1) << "key " << k << " missing";
      }
    }
  }
  std::vector<int> ids(const QueryResult& result) {
    std::vector<int> out;
    if (!result.is_table()) {
      ADD_FAILURE() << result.text();
      return out;
    }
    for (const Row& row : result.as_table().rows) out.push_back(row.values.at(0).as_int());
    return out;
  }

  std::vector<std::atomic<std::uint8_t>> state = std::vector<std::atomic<std::uint8_t>>(kKeys);
  std::atomic<bool> writers_done{false};
  std::atomic<int> commits{0};
  EngineHarness h;  // last: its flusher's hook uses the members above
};

TEST_F(ConcurrencyTest, EveryRowIsSeenExactlyOnceWhileTheFlusherRuns) {
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([this, w] {
      for (int i = 0; i < kRowsPerWriter; ++i) {
        int key = w * kRowsPerWriter + i;
        h.insert("t", {Value::make_int(key), Value::make_int(w)});
        state[key] = kInserted;
      }
    });
  }
  std::thread deleter([this] {
    bool more = true;
    while (more) {
      more = !writers_done.load();
      for (int k = 0; k < kKeys; k += 5) {
        if (state[k].load() != kInserted) continue;
        state[k] = kDeleting;
        EXPECT_TRUE(h.remove("t", 0, std::to_string(k))) << k;
        state[k] = kDeleted;
      }
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([this, r] {
      std::mt19937 random(r);
      for (int round = 0; round < 30 || !writers_done.load(); ++round) {
        auto before = states();
        QueryResult all = h.sql("SELECT id FROM t");
        auto after = states();
        check(ids(all), before, after, /*whole_table=*/true);
        int key = static_cast<int>(random() % kKeys);
        before = states();
        QueryResult one = h.sql("SELECT id FROM t WHERE id = " + std::to_string(key));
        after = states();
        check(ids(one), before, after, /*whole_table=*/false, key);
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writers_done = true;
  deleter.join();
  for (auto& reader : readers) reader.join();

  EXPECT_GT(commits.load(), 3) << "the flusher hardly ran beside the statements";
  h.restart();
  auto final_states = states();
  check(ids(h.sql("SELECT id FROM t")), final_states, final_states, /*whole_table=*/true);
  std::size_t expected = 0;
  for (auto s : final_states) expected += s == kInserted;
  EXPECT_EQ(ids(h.sql("SELECT id FROM t")).size(), expected);
}

// A key that a DELETE or an UPDATE took from its row stays taken until that statement's transaction has
// ended. Freed at once, an INSERT of it could end first, and a statement in that moment would see the new
// row beside the old one, whose deletion it still counts as running. The freeing statement is held just
// after its executor, before its transaction ends.
TEST(FreedKeyTest, StaysTakenUntilTheFreeingTransactionEnds) {
  struct Case {
    const char* freeing;
    std::vector<std::string> after;  // SELECT * once the freeing statement ended and the key was inserted
  };
  const Case cases[] = {
      {"DELETE FROM t WHERE id = 1", {"1|new"}},
      {"UPDATE t SET id = 5 WHERE id = 1", {"1|new", "5|old"}},
  };
  for (const Case& c : cases) {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool go_on = false;
    std::atomic<std::thread::id> holder;
    EngineOptions options = EngineHarness::no_flusher();
    options.for_test_after_executor = [&] {
      if (std::this_thread::get_id() != holder.load()) return;
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return go_on; });
    };
    EngineHarness h(options);
    h.create_table(make_schema("t", {column("id", DataType::Int, true), column("name", DataType::Text)}));
    ASSERT_EQ(h.sql("INSERT INTO t VALUES (1, 'old')").text(), "Inserted 1 rows");

    std::thread freeing([&] {
      holder = std::this_thread::get_id();
      EXPECT_EQ(h.sql(c.freeing).text().rfind("Query OK. 1 rows", 0), 0u) << c.freeing;
    });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return held; });
    }
    EXPECT_EQ(h.sql("INSERT INTO t VALUES (1, 'new')").text(), "Duplicate PK: 1") << c.freeing;
    EXPECT_THAT(h.sorted_rows("SELECT * FROM t"), ElementsAre("1|old")) << c.freeing;
    {
      std::lock_guard lock(mutex);
      go_on = true;
    }
    changed.notify_all();
    freeing.join();

    EXPECT_EQ(h.sql("INSERT INTO t VALUES (1, 'new')").text(), "Inserted 1 rows") << c.freeing;
    EXPECT_EQ(h.sorted_rows("SELECT * FROM t"), c.after) << c.freeing;
    h.restart();
    EXPECT_EQ(h.sorted_rows("SELECT * FROM t"), c.after) << c.freeing;
  }
}

}  // namespace
}  // namespace vorn::sql::test
