// The immutable chunk lists of the column cache, and the writer-preferring lock of the commit step.
#include "sql/engine/column_chunks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>

#include "sql/engine/writer_preferring_mutex.hpp"

namespace vorn::sql {
namespace {

std::vector<Value> ints(int from, int to) {
  std::vector<Value> values;
  for (int i = from; i < to; ++i) values.push_back(Value::make_int(i));
  return values;
}

TEST(ColumnChunks, ExtensionsKeepPositionsAndEarlierListsUnchanged) {
  ColumnChunksPtr list = ColumnChunks::make(ints(0, 5), 100);
  ColumnChunksPtr first = list;
  int next = 5;
  std::uint64_t end = 100;
  for (int batch = 1; batch <= 40; ++batch) {
    end += 7;
    list = list->extended(ints(next, next + batch % 4), end);  // batches of 0 to 3 rows
    next += batch % 4;
  }
  ASSERT_EQ(list->size(), static_cast<std::uint64_t>(next));
  for (int p = 0; p < next; ++p) ASSERT_EQ(list->at(p).as_int(), p) << p;
  int seen = 0;
  list->for_each(list->size(), [&](std::uint64_t p, const Value& v) {
    EXPECT_EQ(v.as_int(), static_cast<int>(p));
    ++seen;
  });
  EXPECT_EQ(seen, next);
  EXPECT_LE(list->chunks().size(), 8u);  // small tails are merged
  EXPECT_EQ(first->size(), 5u);          // a view's list never changes
  EXPECT_EQ(list->end_bytes(), end);
}

TEST(ColumnChunks, ForEachStopsAtTheViewsRowCount) {
  ColumnChunksPtr list = ColumnChunks::make(ints(0, 4), 1)->extended(ints(4, 8), 2);
  int seen = 0;
  list->for_each(6, [&](std::uint64_t, const Value&) { ++seen; });
  EXPECT_EQ(seen, 6);
}

TEST(WriterPreferringMutex, AWaitingWriterKeepsNewReadersOut) {
  WriterPreferringMutex mutex;
  std::shared_lock reader(mutex);
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    std::unique_lock lock(mutex);
    writer_in = true;
  });
  // Once the writer waits, no further reader gets in.
  for (int i = 0; i < 2000 && mutex.try_lock_shared(); ++i) {
    mutex.unlock_shared();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(mutex.try_lock_shared());
  EXPECT_FALSE(writer_in.load());
  reader.unlock();
  writer.join();
  EXPECT_TRUE(writer_in.load());
  EXPECT_TRUE(mutex.try_lock_shared());
  mutex.unlock_shared();
}

}  // namespace
}  // namespace vorn::sql
