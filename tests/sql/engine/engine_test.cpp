// Engine::execute (refusal, transactions on every way out, the "Query Executed" event) and database loading.
#include "sql/engine/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "sql/engine/database_loader.hpp"
#include "sql/engine/engine_harness.hpp"
#include "sql/engine/serial_counter.hpp"
#include "types/log_event.hpp"

namespace vorn::sql::test {
namespace {

using ::testing::ElementsAre;

// Registers itself as the log sink for as long as it lives. The tests declare it after the
// harness, so it starts capturing once the engine is up and is gone before the engine shuts down.
class CapturingSink : public log::Sink {
 public:
  CapturingSink() { log::set_sink(this); }
  // Unregisters before the members are destroyed, so no later event is written to a dead object.
  ~CapturingSink() override { log::set_sink(nullptr); }
  // Accepts every level and target, so no event is filtered out before write() sees it.
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& event) override {
    std::lock_guard lock(mutex);
    // Other messages are dropped, so the tests can count events exactly. They read the vector
    // without the mutex, after execute() has returned.
    if (event.message == "Query Executed") events.push_back(event);
  }
  std::mutex mutex;
  std::vector<log::Event> events;
};

// The text must parse, because the result is unwrapped without a check.
Statement parse(const std::string& text) { return Parser(text).parse_statement().value(); }

TEST(EngineExecute, ASessionWithoutUserIsRefusedWithoutATransactionOrEvent) {
  EngineHarness h;
  CapturingSink sink;
  std::uint64_t before = h.engine().txn().oldest_active();
  // A default session carries no user, which is what execute() refuses.
  Session session;
  QueryResult result = h.engine().execute(parse("SELECT 1"), session);
  EXPECT_EQ(result.text(), "Error: Access Denied. Handshake required.");
  EXPECT_EQ(h.engine().txn().oldest_active(), before);  // no number drawn
  EXPECT_TRUE(sink.events.empty());
}

TEST(EngineExecute, LogsOneEventWithTheSessionBeforeTheStatement) {
  EngineHarness h;
  CapturingSink sink;
  Session session{std::nullopt, "admin"};
  (void)h.engine().execute(parse("SELECT 1"), session);
  // The first statement ran with no database, hence db=none in its event; the three after it
  // report db=system.
  session.current_db = "system";
  (void)h.engine().execute(parse("CREATE TABLE x (a INT)"), session);
  (void)h.engine().execute(parse("SHOW TABLES"), session);
  (void)h.engine().execute(parse("INSERT INTO nosuch VALUES (1)"), session);
  // One event per statement, including the INSERT that names a table nobody created. ASSERT stops
  // the test here, since the checks below index into the vector.
  ASSERT_EQ(sink.events.size(), 4u);
  auto fields = [](const log::Event& e) {
    std::vector<std::string> out;
    // The duration differs from run to run, so its value is blanked while its name and position
    // are still compared.
    for (const auto& f : e.fields) out.push_back(f.name + "=" + (f.name == "ms" ? "" : f.value));
    return out;
  };
  EXPECT_THAT(fields(sink.events[0]), ElementsAre("user=admin", "db=none", "stmt=SELECT", "ms="));
  EXPECT_THAT(fields(sink.events[1]), ElementsAre("user=admin", "db=system", "stmt=CREATE_TABLE", "ms="));
  EXPECT_THAT(fields(sink.events[2]), ElementsAre("user=admin", "db=system", "stmt=DDL/OTHER", "ms="));
  EXPECT_THAT(fields(sink.events[3]), ElementsAre("user=admin", "db=system", "stmt=INSERT", "ms="));
  EXPECT_EQ(sink.events[0].target, "vorndb::sql::engine");
  // Field order is user, db, stmt, ms, so index 3 is the duration and index 0 the user.
  EXPECT_EQ(sink.events[0].fields[3].kind, log::Field::Kind::Display);
  EXPECT_EQ(sink.events[0].fields[0].kind, log::Field::Kind::Text);
}

// The field "ms" holds milliseconds: a statement held up 30 ms reports 30 or a little more, not 30,000.
TEST(EngineExecute, TheEventsMsFieldHoldsMilliseconds) {
  EngineOptions options = EngineHarness::no_flusher();
  // The hook must be set before the harness is built from these options. Its delay has to fall
  // inside the measured time for the lower bound below to hold.
  options.for_test_before_executor = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  EngineHarness h(options);
  CapturingSink sink;
  Session session{std::nullopt, "admin"};
  (void)h.engine().execute(parse("SELECT 1"), session);
  ASSERT_EQ(sink.events.size(), 1u);
  ASSERT_EQ(sink.events[0].fields[3].name, "ms");
  const std::uint64_t ms = std::stoull(sink.events[0].fields[3].value);
  // sleep_for never sleeps less than asked, so 30 is a firm lower bound. The upper one is loose
  // enough for a slow machine, yet a value in microseconds would be at least 30,000 and fail it.
  EXPECT_GE(ms, 30u);
  EXPECT_LT(ms, 30'000u);
}

TEST(EngineExecute, AThrowingExecutorStillEndsItsTransaction) {
  EngineOptions options = EngineHarness::no_flusher();
  options.for_test_before_executor = [] { throw std::runtime_error("boom"); };
  EngineHarness h(options);
  Session session{"system", "admin"};
  QueryResult result = h.engine().execute(parse("SELECT 1"), session);
  EXPECT_EQ(result.text(), "Error: Internal error: boom");
  // Nothing is left running: the next number is the oldest that any transaction may still see.
  const std::uint64_t next = h.engine().txn().begin();
  // Had the failed statement's transaction stayed open, its lower number would be reported here
  // instead of next.
  EXPECT_EQ(h.engine().txn().oldest_active(), next);
  h.engine().txn().end_txn(next);
}

TEST(EngineExecute, StatementsRunAsConsecutiveTransactionsThatEnd) {
  EngineHarness h;
  std::uint64_t first = h.engine().txn().begin();
  h.engine().txn().end_txn(first);
  EXPECT_THAT(h.rows("SELECT 1"), ElementsAre("1"));
  std::uint64_t third = h.engine().txn().begin();
  // If first is n, the SELECT takes n+1 and this begin() gets n+2: one number per statement, none
  // skipped.
  EXPECT_EQ(third, first + 2);
  EXPECT_EQ(h.engine().txn().oldest_active(), third);
  h.engine().txn().end_txn(third);
}

TEST(EngineLoad, AFreshFolderGetsTheSystemDatabaseListedOnce) {
  // Declared before both harnesses, so the folder outlives them and the second one opens what the
  // first left behind.
  vorn::test::TempDir dir;
  { EngineHarness h(EngineHarness::no_flusher(), dir.path()); }
  EngineHarness h(EngineHarness::no_flusher(), dir.path());
  EXPECT_THAT(h.engine().catalog().lock()->dbs(), ElementsAre("system"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "system"));
  EXPECT_NE(h.db("system"), nullptr);
}

TEST(EngineLoad, LoadsOnceAndNamesAMissingFolder) {
  EngineHarness h;
  EXPECT_TRUE(h.engine().load_database("system"));
  Status missing = h.engine().load_database("nosuch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "Database 'nosuch' directory does not exist");
  EXPECT_EQ(h.db("nosuch"), nullptr);
  // A second load of a loaded database does not replay its log again.
  h.create_table(make_schema("t", {column("id", DataType::Int, true)}));
  h.insert("t", {Value::make_int(1)});
  EXPECT_TRUE(h.engine().load_database("system"));
  EXPECT_EQ(h.db()->memtable().pending_count("t"), 1u);
}

TEST(EngineLoad, ReplayConvertsRowsToTheCurrentSchemaAndDropsUnknownTables) {
  EngineHarness h;
  h.create_table(make_schema("t", {column("id", DataType::Int, true), column("d", DataType::Double),
                                   column("extra", DataType::Text)}));
  {
    // The database handle and the log lock are both confined to this block, so they are released
    // before the restart.
    auto db = h.db();
    Wal::Locked log = db->wal().lock();
    // Logged for other shapes: too few values, an Int where a Double is, a row of a table that is gone,
    // and a value that cannot be converted.
    EXPECT_TRUE(log.append("t", Row{log.next_row_id(), 5, 0, {Value::make_int(1), Value::make_int(2)}}));
    EXPECT_TRUE(log.append("nosuch", Row{log.next_row_id(), 5, 0, {Value::make_int(9)}}));
    EXPECT_TRUE(log.append("t", Row{log.next_row_id(), 5, 0, {Value::make_text("x"), Value(), Value()}}));
  }
  h.restart();
  // Only the first record survives: its missing third value becomes NULL. The row for the unknown
  // table and the one whose text key cannot become an Int are dropped without failing the load.
  EXPECT_THAT(h.rows("SELECT * FROM t"), ElementsAre("1|2|NULL"));
  auto versions = h.db()->memtable().snapshot("t");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]->created_by, 0u);
  // The Double prints as "2", just like the Int that was logged, so only the kind proves the
  // conversion.
  EXPECT_EQ(versions[0]->values[1].kind(), ValueKind::Double);
}

TEST(EngineLoad, ReplayAppliesTheSerialCounterRule) {
  // counter 3 before the replay; records in order: 7 -> 8, then 2, 0, -5 and NULL leave it at 8.
  EngineHarness h;
  h.create_table(make_schema("s", {column("id", DataType::Serial, true), column("v", DataType::Int)}));
  h.index("s")->write()->next_row_id = 3;
  h.flush();  // saves the counter
  {
    auto db = h.db();
    Wal::Locked log = db->wal().lock();
    // Each row stores its key in v as well, so the row with key 0 can be looked up by v
    // afterwards.
    for (int key : {7, 2, 0, -5}) {
      EXPECT_TRUE(
          log.append("s", Row{log.next_row_id(), 5, 0, {Value::make_int(key), Value::make_int(key)}}));
    }
    EXPECT_TRUE(log.append("s", Row{log.next_row_id(), 5, 0, {Value(), Value::make_int(100)}}));
  }
  h.restart();
  // A logged key is the key that was answered: an Int 0 stays 0 (an UPDATE may have set it).
  EXPECT_EQ(h.index("s")->read()->next_row_id, 8u);
  EXPECT_THAT(h.rows("SELECT id FROM s WHERE v = 0"), ElementsAre("0"));
}

TEST(EngineLoad, SerialRuleReadsOnlyUnsignedDecimalTexts) {
  struct Case {
    Value key;
    std::uint64_t counter_after;
  };
  // A key that reads as a whole number of zero or more raises the counter to key + 1 if that is
  // higher. From 3, a 7 gives 8 and a 2 gives 3, no change; "+12" and the Double 4.0 count as 12
  // and 4, while "1.5", NULL and -5 are ignored.
  const Case cases[] = {
      {Value::make_int(7), 8},       {Value::make_int(2), 3},
      {Value::make_int(-5), 3},      {Value(), 3},
      {Value::make_text("+12"), 13}, {Value::make_text("1.5"), 3},
      {Value::make_text(""), 3},     {Value::make_double(4.0), 5},
      {Value::make_int(0), 3},
  };
  for (const Case& c : cases) {
    // Starts again at 3 for each case, so no result depends on the order of the table.
    std::uint64_t counter = 3;
    raise_serial_counter(c.key, counter);
    EXPECT_EQ(counter, c.counter_after) << c.key;
  }
}

}  // namespace
}  // namespace vorn::sql::test
