// The sort order, literals and aggregates of SELECT as tables of cases, and the key path's answers while
// another transaction changes the row.
#include "sql/commands/select.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "sql/commands/aggregate.hpp"
#include "sql/engine/engine_harness.hpp"

namespace vorn::sql::test {
namespace {

using ::testing::ElementsAre;

Value I(int v) { return Value::make_int(v); }
Value D(double v) { return Value::make_double(v); }
Value T(std::string v) { return Value::make_text(std::move(v)); }
Value B(bool v) { return Value::make_bool(v); }
Value Ts(int year, unsigned month, unsigned day) {
  return Value::make_timestamp(*Timestamp::from_parts(year, month, day, 0, 0, 0));
}

TEST(SelectCompareValues, OrdersNumbersNullsBoolsTextsAndTimes) {
  struct Case {
    Value a;
    Value b;
    int expected;  // -1, 0, 1
  };
  const Case cases[] = {
      {T("9"), T("10"), -1}, {I(2), D(1.5), 1},     {Value(), I(-5), -1},
      {I(-5), Value(), 1},   {Value(), Value(), 0}, {B(false), B(true), -1},
      {T("a"), T("ab"), -1}, {T("b"), T("ab"), 1},  {D(std::nan("")), I(1), 0},
      {T("x"), I(1), 0},     {B(true), I(1), 0},    {Ts(2023, 12, 31), Ts(2024, 1, 1), -1},
  };
  for (const Case& c : cases) {
    std::weak_ordering order = compare_values(c.a, c.b);
    int got = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(got, c.expected) << c.a << " vs " << c.b;
  }
}

TEST(SelectParseLiteral, ReadsTheFirstRuleThatApplies) {
  const std::pair<const char*, Value> cases[] = {
      {"'a'", T("a")},
      {"\"q\"", T("q")},
      {"'", T("")},
      {"7", I(7)},
      {"-0", I(0)},
      {"+12", I(12)},
      {"2147483648", D(2147483648.0)},
      {"1.50", D(1.5)},
      {"-", T("-")},
      {"TRUE", B(true)},
      {"false", B(false)},
      {"null", Value()},
      {"*", T("*")},
      {"", T("")},
      {"abc", T("abc")},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_literal(text), expected) << text;
  Value nan = parse_literal("nan");
  ASSERT_EQ(nan.kind(), ValueKind::Double);
  EXPECT_TRUE(std::isnan(nan.as_double()));
}

TEST(SelectAggregates, AnswersOrRefusesAsTheItemSays) {
  TableSchema schema = make_schema("a", {column("v", DataType::Int), column("t", DataType::Text)});
  auto rows = [](std::vector<std::vector<Value>> cells) {
    std::vector<Row> out;
    for (auto& values : cells) out.push_back(Row{0, 0, 0, std::move(values)});
    return out;
  };
  const std::vector<Row> numbers =
      rows({{I(1), T("10")}, {I(2), T("x")}, {I(3), T("2.5")}, {Value(), Value()}});
  const std::vector<Row> only_infinity = rows({{Value(), T("inf")}});
  const std::vector<Row> largest = rows({{D(std::numeric_limits<double>::max()), Value()}});
  const std::vector<Row> lowest = rows({{D(std::numeric_limits<double>::lowest()), Value()}});
  const std::vector<Row> nan_first = rows({{Value(), T("nan")}, {Value(), T("5")}, {Value(), T("1")}});
  const std::vector<Row> only_nan = rows({{Value(), T("nan")}});
  struct Case {
    const char* item;
    const std::vector<Row>* rows;
    std::string answer;
  };
  const std::vector<Row> none;
  const Case cases[] = {
      {"COUNT(*)", &none, "COUNT(*)=0"},
      {"SUM(v)", &none, "SUM(v)=0"},
      {"COUNT(*)", &numbers, "COUNT(*)=4"},
      {" count( * ) ", &numbers, "count( * )=4"},
      {"COUNT(v)", &numbers, "COUNT(v)=3"},
      {"SUM(v)", &numbers, "SUM(v)=6"},
      {"AVG(v)", &numbers, "AVG(v)=2"},
      {"SUM(t)", &numbers, "SUM(t)=12.5"},
      {"AVG(t)", &numbers, "AVG(t)=6.25"},
      {"MIN(t)", &numbers, "MIN(t)=2.5"},
      {"MAX(t)", &numbers, "MAX(t)=10"},
      // MIN and MAX start from the first value: one that no other beats is the answer, not 0.
      {"MIN(t)", &only_infinity, "MIN(t)=inf"},
      {"MAX(t)", &only_infinity, "MAX(t)=inf"},
      {"MIN(v)", &largest, "MIN(v)=" + D(std::numeric_limits<double>::max()).to_string()},
      {"MAX(v)", &lowest, "MAX(v)=" + D(std::numeric_limits<double>::lowest()).to_string()},
      {"MIN(t)", &nan_first, "MIN(t)=1"},
      {"MAX(t)", &nan_first, "MAX(t)=5"},
      {"MIN(t)", &only_nan, "MIN(t)=" + D(std::nan("")).to_string()},
      {"SUM(v) trailing", &numbers, "SUM(v) trailing=6"},
      {"'(", &numbers, "Invalid aggregate syntax"},
      {")(", &numbers, "Invalid aggregate syntax"},
      {"UPPER(t)", &numbers, "Unsupported aggregate: UPPER"},
      {"UPPER(nosuch)", &numbers, "Column 'nosuch' not found"},
      {"SUM( v )", &numbers, "SUM( v )=6"},
  };
  for (const Case& c : cases) {
    QueryResult result = evaluate_aggregate(c.item, schema, *c.rows);
    std::string answer = result.is_message() ? result.text()
                                             : result.as_table().headers.at(0) + "=" +
                                                   result.as_table().rows.at(0).values.at(0).to_string();
    EXPECT_EQ(answer, c.answer) << c.item;
  }
}

// A running UPDATE moved the key to a new version; a statement that cannot see that UPDATE still finds the
// stored row by its key, and one that can sees only the new version.
TEST(SelectKeyPath, FindsTheRowItsSnapshotSeesWhileTheKeyMoves) {
  EngineHarness h;
  h.create_table(make_schema("t", {column("id", DataType::Int, true), column("v", DataType::Text)}));
  h.insert("t", {I(1), T("old")});
  h.flush();
  const std::uint64_t updater = h.engine().txn().begin();
  {
    const auto map = h.engine().lock_map_shared();
    auto db = h.engine().find_database(map, "system");
    std::shared_lock marks(db->mark_lock());
    auto index = h.engine().index_for(map, *db, "t");
    LockedIndex::Exclusive held = index->write();
    Wal::Locked log = db->wal().lock();
    const std::uint64_t id = log.next_row_id();
    ASSERT_TRUE(log.append("t", Row{id, updater, 0, {I(1), T("new")}}));
    ASSERT_TRUE(log.append_tombstone("t", 0, updater));
    db->memtable().with_write_lock([&](MemoryStore::Locked& store) {
      ASSERT_EQ(store.mark_stored_row("t", 0, {I(1), T("old")}, updater), MarkResult::kMarked);
      store.insert("t", Row{id, 0, 0, {I(1), T("new")}}, updater);
    });
    held->map["1"] = id;
  }
  EXPECT_THAT(h.rows("SELECT v FROM t WHERE id = 1"), ElementsAre("old"));
  EXPECT_THAT(h.rows("SELECT v FROM t"), ElementsAre("old"));
  h.engine().txn().end_txn(updater);
  EXPECT_THAT(h.rows("SELECT v FROM t WHERE id = 1"), ElementsAre("new"));
  EXPECT_THAT(h.rows("SELECT v FROM t"), ElementsAre("new"));
  h.flush();
  h.flush();
  EXPECT_THAT(h.rows("SELECT v FROM t WHERE id = 1"), ElementsAre("new"));
  EXPECT_THAT(h.rows("SELECT COUNT(*) FROM t"), ElementsAre("1"));
}

// The narrowing to the top K for ORDER BY with LIMIT gives the answer of a full sort, ties included.
TEST(SelectTopK, GivesTheSameRowsAsAFullSort) {
  EngineHarness h;
  h.create_table(make_schema("t", {column("id", DataType::Int, true), column("x", DataType::Int)}));
  for (int id = 0; id < 60; ++id) h.insert("t", {I(id), I((id * 7) % 11)});
  h.flush();
  for (const char* order : {"ASC", "DESC"}) {
    auto full = h.rows(std::string("SELECT id FROM t ORDER BY x ") + order);
    for (int offset : {0, 3, 10}) {
      for (int limit : {1, 5, 12}) {
        auto cut = h.rows(std::string("SELECT id FROM t ORDER BY x ") + order + " LIMIT " +
                          std::to_string(limit) + " OFFSET " + std::to_string(offset));
        std::vector<std::string> expected(full.begin() + offset, full.begin() + offset + limit);
        EXPECT_EQ(cut, expected) << order << " limit " << limit << " offset " << offset;
      }
    }
  }
}

// The key path's stored candidates include rows a running transaction marked, which may fail the WHERE:
// the top K for ORDER BY with LIMIT is taken only from candidates known to pass, or a failing row could
// push out the one that passes.
TEST(SelectTopK, NeverNarrowsCandidatesTheWhereHasNotTested) {
  EngineHarness h;
  h.create_table(make_schema("t", {column("id", DataType::Int, true), column("v", DataType::Int)}));
  h.insert("t", {I(1), I(10)});
  h.insert("t", {I(2), I(5)});
  h.flush();
  const std::uint64_t writer = h.engine().txn().begin();
  for (int key : {1, 2}) {
    ASSERT_TRUE(h.remove_in(writer, "t", 0, std::to_string(key)));
    h.insert_in(writer, "t", {I(key), I(99)});
  }
  EXPECT_THAT(h.rows("SELECT v FROM t WHERE id = 1 ORDER BY v LIMIT 1"), ElementsAre("10"));
  h.engine().txn().end_txn(writer);
  EXPECT_THAT(h.rows("SELECT v FROM t WHERE id = 1 ORDER BY v LIMIT 1"), ElementsAre("99"));
}

// A limit that counts each answered row as 10 bytes plus its cells' display texts, and says how many rows
// each SELECT built.
struct CountingLimit {
  std::size_t max_bytes = 0;
  std::vector<std::size_t> built;

  EngineOptions options() {
    EngineOptions options = EngineHarness::no_flusher();
    options.answer_limit = AnswerLimit{0, [](const std::vector<std::string>&) -> std::size_t { return 0; },
                                       [](std::span<const Value* const> cells, bool) {
                                         std::size_t size = 10;
                                         for (const Value* cell : cells) size += cell->display_size();
                                         return size;
                                       },
                                       "too large"};
    options.for_test_rows_collected = [this](std::size_t rows) { built.push_back(rows); };
    return options;
  }
};

// A SELECT stops building rows at the first row its answer keeps that passes the limit and answers the
// limit's message; only the rows the answer keeps count (OFFSET, LIMIT, and a sort's top K after every row
// was seen); aggregates, a point SELECT and INSERT ... SELECT are never cut.
TEST(SelectAnswerLimit, StopsBuildingRowsAtTheRowThatPassesTheLimit) {
  struct Case {
    const char* query;
    std::size_t max_bytes;
    std::size_t answered_rows;  // 0: the limit's message
    std::size_t built;
  };
  // Rows of 20 bytes (v: 10 letters) with ids 10..29: 10 stored, 10 pending.
  const Case cases[] = {
      {"SELECT v FROM t", 119, 0, 6},
      {"SELECT v FROM t", 239, 0, 12},   // stops among the pending rows
      {"SELECT v FROM t", 400, 20, 20},  // exactly the limit
      {"SELECT v FROM t", 399, 0, 20},
      {"SELECT v FROM t WHERE id > 12", 119, 0, 6},
      {"SELECT v FROM t LIMIT 5", 100, 5, 20},
      {"SELECT v FROM t LIMIT 6", 100, 0, 6},
      {"SELECT v FROM t LIMIT 3 OFFSET 15", 60, 3, 20},
      {"SELECT v FROM t OFFSET 10", 119, 0, 16},
      {"SELECT * FROM t", 119, 0, 6},           // 22 bytes a row: id and v
      {"SELECT v, nothing FROM t", 119, 0, 5},  // 24 bytes a row: v and NULL
      {"SELECT v FROM t ORDER BY id DESC", 119, 0, 6},
      {"SELECT v FROM t ORDER BY id DESC LIMIT 5", 100, 5, 15},  // top 5 of the stored, and the pending
      {"SELECT v FROM t ORDER BY id DESC LIMIT 6", 100, 0, 16},
      {"SELECT v FROM t WHERE v != 'x' AND id > 0 ORDER BY id LIMIT 5", 100, 5, 20},
      {"SELECT v FROM t WHERE v != 'x' AND id > 0 ORDER BY id LIMIT 2 OFFSET 15", 40, 2, 20},
      {"SELECT v FROM t WHERE id = 12", 1, 1, 1},  // one row at most: the encoder's limit answers for it
      {"SELECT COUNT(*) FROM t", 1, 1, 0},
      {"SELECT SUM(id) FROM t", 1, 1, 0},
  };
  CountingLimit limit;
  EngineOptions options = limit.options();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    options.answer_limit->max_bytes = c.max_bytes;
    EngineHarness h(options);
    h.create_table(make_schema("t", {column("id", DataType::Int, true), column("v", DataType::Text)}));
    h.create_table(make_schema("copy", {column("id", DataType::Int, true), column("v", DataType::Text)}));
    for (int id = 10; id < 30; ++id) {
      h.insert("t", {I(id), T(std::string(10, static_cast<char>('a' + id % 26)))});
      if (id == 19) h.flush();
    }
    limit.built.clear();
    const QueryResult answer = h.sql(c.query);
    if (c.answered_rows == 0) {
      EXPECT_EQ(answer, QueryResult::message("too large"));
    } else {
      ASSERT_TRUE(answer.is_table()) << answer.text();
      EXPECT_EQ(answer.as_table().rows.size(), c.answered_rows);
    }
    EXPECT_EQ(limit.built, (c.built == 0 ? std::vector<std::size_t>{} : std::vector<std::size_t>{c.built}));
    if (std::string(c.query) == "SELECT v FROM t") {
      ASSERT_TRUE(h.sql("INSERT INTO copy SELECT id, v FROM t").is_message());
      EXPECT_THAT(h.rows("SELECT COUNT(*) FROM copy"), ElementsAre("20"));
    }
  }
}

TEST(SelectErrors, NamesWhatIsMissing) {
  EngineHarness h;
  Session no_db{std::nullopt, "admin"};
  EXPECT_EQ(h.engine().execute(Parser("SELECT * FROM t").parse_statement().value(), no_db).text(),
            "Error: No database selected.");
  Session unloaded{"elsewhere", "admin"};
  EXPECT_EQ(h.engine().execute(Parser("SELECT * FROM t").parse_statement().value(), unloaded).text(),
            "Error: Database not loaded");
  EXPECT_EQ(h.sql("SELECT * FROM nosuch").text(), "Error: Table 'nosuch' does not exist");
  EXPECT_TRUE(h.engine().execute(Parser("SELECT 1").parse_statement().value(), no_db).is_table());
}

// A SELECT by key whose snapshot still sees a row that a running transaction deleted (its key gone from the
// index) or replaced (the index naming the new version) must find the old version, stored or pending.
TEST(SelectByKey, FindsTheVersionItsSnapshotSeesWhileARunningTransactionChangedTheKey) {
  for (bool stored : {false, true}) {
    EngineHarness h;
    h.create_table(make_schema("t", {column("id", DataType::Int, true), column("v", DataType::Int)}));
    h.insert("t", {Value::make_int(1), Value::make_int(10)});
    h.insert("t", {Value::make_int(2), Value::make_int(20)});
    if (stored) h.flush();
    const std::uint64_t deleter = h.engine().txn().begin();
    ASSERT_TRUE(h.remove_in(deleter, "t", 0, "1"));
    const std::uint64_t replacer = h.engine().txn().begin();
    ASSERT_TRUE(h.remove_in(replacer, "t", 0, "2"));
    h.insert_in(replacer, "t", {Value::make_int(2), Value::make_int(21)});
    EXPECT_EQ(h.rows("SELECT * FROM t WHERE id = 1"), std::vector<std::string>{"1|10"}) << stored;
    EXPECT_EQ(h.rows("SELECT * FROM t WHERE id = 2"), std::vector<std::string>{"2|20"}) << stored;
    EXPECT_EQ(h.rows("SELECT COUNT(*) FROM t WHERE id = 2"), std::vector<std::string>{"1"}) << stored;
    h.engine().txn().end_txn(deleter);
    h.engine().txn().end_txn(replacer);
    EXPECT_TRUE(h.rows("SELECT * FROM t WHERE id = 1").empty()) << stored;
    EXPECT_EQ(h.rows("SELECT * FROM t WHERE id = 2"), std::vector<std::string>{"2|21"}) << stored;
    EXPECT_EQ(h.rows("SELECT v FROM t WHERE id = 2 AND v = 20"), std::vector<std::string>{}) << stored;
  }
}

}  // namespace
}  // namespace vorn::sql::test
