// Writers, a deleter, readers and flush passes one after the other, on threads at once. Every reader checks
// exactly once against what was acknowledged around its statement: a row inserted before the statement
// began and not yet being deleted when it ended is there once, a row whose deletion was acknowledged before
// it began is absent, and no row is ever there twice. After a clean stop and a restart the table holds
// exactly the acknowledged rows. (point_race_test.cpp stops a pass at each of its points and runs
// statements there, so that each meeting is certain; here the threads meet as they come.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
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
  ConcurrencyTest() {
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
  EngineHarness h;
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
  std::thread flusher([this] {
    while (!writers_done.load()) h.flush();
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
  flusher.join();
  for (auto& reader : readers) reader.join();

  h.restart();
  auto final_states = states();
  check(ids(h.sql("SELECT id FROM t")), final_states, final_states, /*whole_table=*/true);
  std::size_t expected = 0;
  for (auto s : final_states) expected += s == kInserted;
  EXPECT_EQ(ids(h.sql("SELECT id FROM t")).size(), expected);
}

// Holds one statement, run on its own thread, just after its executor and before its transaction ends.
class HeldStatement {
 public:
  // Goes into EngineOptions::for_test_after_executor.
  std::function<void()> hook() {
    return [this] {
      if (std::this_thread::get_id() != holder_.load()) return;
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    };
  }
  // Runs `text` on a new thread and returns once the statement is held.
  void start(EngineHarness& h, std::string text) {
    started_ = true;
    thread_ = std::thread([this, &h, text] {
      holder_ = std::this_thread::get_id();
      EXPECT_EQ(h.sql(text).text().rfind("Query OK. 1 rows", 0), 0u) << text;
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool started() const { return started_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  bool started_ = false;
  std::atomic<std::thread::id> holder_;
  std::thread thread_;
};

// A key that a DELETE or an UPDATE took from its row stays taken until that statement's transaction has
// ended. Freed at once, an INSERT of it could end first, and a statement in that moment would see the new
// row beside the old one, whose deletion it still counts as running.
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
    HeldStatement freeing;
    EngineOptions options = EngineHarness::no_flusher();
    options.for_test_after_executor = freeing.hook();
    EngineHarness h(options);
    h.create_table(make_schema("t", {column("id", DataType::Int, true), column("name", DataType::Text)}));
    ASSERT_EQ(h.sql("INSERT INTO t VALUES (1, 'old')").text(), "Inserted 1 rows");

    freeing.start(h, c.freeing);
    EXPECT_EQ(h.sql("INSERT INTO t VALUES (1, 'new')").text(), "Duplicate PK: 1") << c.freeing;
    EXPECT_THAT(h.sorted_rows("SELECT * FROM t"), ElementsAre("1|old")) << c.freeing;
    freeing.release();
    freeing.join();

    EXPECT_EQ(h.sql("INSERT INTO t VALUES (1, 'new')").text(), "Inserted 1 rows") << c.freeing;
    EXPECT_EQ(h.sorted_rows("SELECT * FROM t"), c.after) << c.freeing;
    h.restart();
    EXPECT_EQ(h.sorted_rows("SELECT * FROM t"), c.after) << c.freeing;
  }
}

// A flush pass that has written a row's columns when a DELETE or UPDATE marks the row stores it anyway
// (a late mark) and points its key at the stored position, maybe while the freeing transaction still runs.
// The key must still leave the index when that transaction ends, or every later INSERT of it answers
// "Duplicate PK" until the next start. The freeing statement runs while the pass waits after writing the
// columns, and is held after its executor until the pass has committed.
TEST(FreedKeyTest, LeavesTheIndexAlsoWhenALateMarkWasStoredMeanwhile) {
  for (const char* freeing_text : {"DELETE FROM t WHERE id = 1", "UPDATE t SET id = 5 WHERE id = 1"}) {
    HeldStatement freeing;
    EngineHarness* harness = nullptr;
    EngineOptions options = EngineHarness::no_flusher();
    options.for_test_after_executor = freeing.hook();
    options.flush_hook = [&](FlushPoint point, std::string_view, std::string_view table) {
      if (table != "t") return;
      if (point == FlushPoint::kColumnsWritten && !freeing.started()) freeing.start(*harness, freeing_text);
      if (point == FlushPoint::kCommitted) freeing.release();
    };
    EngineHarness h(options);
    harness = &h;
    h.create_table(make_schema("t", {column("id", DataType::Int, true), column("name", DataType::Text)}));
    ASSERT_EQ(h.sql("INSERT INTO t VALUES (1, 'old')").text(), "Inserted 1 rows");

    h.flush();
    ASSERT_TRUE(freeing.started()) << freeing_text;
    freeing.join();
    EXPECT_EQ(h.sql("INSERT INTO t VALUES (1, 'new')").text(), "Inserted 1 rows") << freeing_text;
    h.flush();
    EXPECT_EQ(h.sql("INSERT INTO t VALUES (1, 'again')").text(), "Duplicate PK: 1") << freeing_text;
  }
}

}  // namespace
}  // namespace vorn::sql::test
