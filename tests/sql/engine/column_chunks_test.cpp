// The immutable chunk lists of the column cache.
#include "sql/engine/column_chunks.hpp"

#include <gtest/gtest.h>

namespace vorn::sql {
namespace {

// The range is half-open: ints(0, 5) gives 0 to 4, and from == to gives an empty batch.
std::vector<Value> ints(int from, int to) {
  std::vector<Value> values;
  for (int i = from; i < to; ++i) values.push_back(Value::make_int(i));
  return values;
}

TEST(ColumnChunks, ExtensionsKeepPositionsAndEarlierListsUnchanged) {
  ColumnChunksPtr list = ColumnChunks::make(DataType::Int, ints(0, 5), 100);
  // Keeps the five-row list reachable, since list is reassigned at each extension.
  ColumnChunksPtr first = list;
  int next = 5;
  std::uint64_t end = 100;
  // Ten rounds of 1, 2, 3 and 0 rows add 60 to the first 5, so next ends at 65 and end at 100 + 40
  // * 7 = 380. The 40th batch is empty, so the end_bytes check also shows that an extension
  // without rows still moves the end.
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
  // Thirty non-empty batches follow the first five rows; one chunk per batch would make 31 and
  // fail here.
  EXPECT_LE(list->chunks().size(), 8u);  // small tails are merged
  EXPECT_EQ(first->size(), 5u);          // a view's list never changes
  EXPECT_EQ(list->end_bytes(), end);
}

TEST(ColumnChunks, ForEachStopsAtTheViewsRowCount) {
  // The limit of 6 falls inside the second batch, so the walk must stop after its values 4 and 5.
  ColumnChunksPtr list = ColumnChunks::make(DataType::Int, ints(0, 4), 1)->extended(ints(4, 8), 2);
  int seen = 0;
  list->for_each(6, [&](std::uint64_t, const Value&) { ++seen; });
  EXPECT_EQ(seen, 6);
}

// Lists keep each cell's type and its NULL flag through every merge of chunks, wherever the first NULL falls.
TEST(ColumnChunks, MergedChunksKeepNullsAndTypedCells) {
  const std::vector<std::vector<Value>> batches = {
      {Value(), Value::make_text("a")},
      {Value::make_text("bc")},
      {Value::make_text(""), Value()},
      {Value::make_text("d"), Value::make_text("e"), Value::make_text("f"), Value::make_text("g")},
  };
  ColumnChunksPtr list = ColumnChunks::make(DataType::Text, batches[0], 1);
  std::vector<Value> all = batches[0];
  for (std::size_t b = 1; b < batches.size(); ++b) {
    list = list->extended(batches[b], 1 + b);
    // A refused extension gives a null pointer, which the next round would dereference.
    ASSERT_NE(list, nullptr);
    all.insert(all.end(), batches[b].begin(), batches[b].end());
  }
  ASSERT_EQ(list->size(), all.size());
  for (std::size_t p = 0; p < all.size(); ++p) EXPECT_EQ(list->at(p), all[p]) << p;
  ColumnChunks::Cursor cursor(*list);
  for (std::size_t p = 0; p < all.size(); ++p) EXPECT_EQ(cursor.at(p), all[p]) << p;
  // A plain list that meets its first NULL in a later chunk.
  ColumnChunksPtr numbers = ColumnChunks::make(DataType::Double, {Value::make_double(1.5)}, 1)
                                ->extended({Value(), Value::make_double(-2)}, 2);
  EXPECT_EQ(numbers->at(0), Value::make_double(1.5));
  EXPECT_TRUE(numbers->at(1).is_null());
  EXPECT_EQ(numbers->at(2), Value::make_double(-2));
}

TEST(ColumnChunks, ValueOfAnotherVariantIsRefused) {
  EXPECT_EQ(ColumnChunks::make(DataType::Int, {Value::make_text("1")}, 1), nullptr);
  // No conversion is tried: even a whole Double is refused by an Int list.
  EXPECT_EQ(ColumnChunks::make(DataType::Int, ints(0, 2), 1)->extended({Value::make_double(1)}, 2), nullptr);
}

}  // namespace
}  // namespace vorn::sql
