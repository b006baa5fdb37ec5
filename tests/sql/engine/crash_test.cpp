// Restart after a crash at each point of a flush pass: a child process (a fresh run of this test program,
// so no thread state is inherited) changes rows, starts a pass and is killed with SIGKILL at a test hook; the
// parent reopens the folder and checks that every acknowledged row is there exactly once and every
// acknowledged deletion held. The same with an I/O failure injected at each file operation of a pass, after
// which the engine is dropped as a crash would leave it.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "sql/engine/engine_harness.hpp"
#include "storage/file_io.hpp"

namespace vorn::sql::test {
namespace {

using ::testing::ElementsAre;

// What survives every crash point: keys 1..8 inserted, 2 (stored) and 7 (pending) deleted before the pass,
// 6 deleted by a statement whose mark lands while the pass writes the column files.
const std::vector<std::string> kExpected = {"1|a", "3|a", "4|a", "5|a", "8|a"};

void prepare(EngineHarness& h) {
  h.create_table(make_schema("t", {column("id", DataType::Int, true), column("v", DataType::Text)}));
  for (int id = 1; id <= 5; ++id) h.insert("t", {Value::make_int(id), Value::make_text("a")});
  h.flush();
  for (int id = 6; id <= 8; ++id) h.insert("t", {Value::make_int(id), Value::make_text("a")});
  h.remove("t", 0, "2");
  h.remove("t", 0, "7");
}

// In the child: passes (whose first step syncs the log) run until the hook kills the process at `point`; a
// deletion lands while the first pass writes the columns.
[[noreturn]] void crash_child(const std::filesystem::path& folder, FlushPoint point) {
  EngineHarness* harness = nullptr;  // set once the rows are prepared
  EngineOptions options = EngineHarness::no_flusher();
  options.flush_hook = [&harness, point](FlushPoint reached, std::string_view, std::string_view table) {
    if (harness == nullptr) return;
    if (reached == FlushPoint::kColumnsWritten && table == "t") {
      // On a thread of its own: the pass's thread holds the map lock shared, which it must not take again.
      std::thread([&] {
        harness->remove("t", 0, "6");
        (void)harness->engine().sync_wal(*harness->db());  // as the next pass would
      }).join();
    }
    if (reached == point) raise(SIGKILL);
  };
  EngineHarness h(options, folder);
  prepare(h);
  harness = &h;
  h.flush();
  h.flush();  // moves the marked copy left by the deletion of 6, then empties the log
  _exit(3);   // the hook did not fire
}

class FlushCrashTest : public ::testing::TestWithParam<FlushPoint> {};

TEST_P(FlushCrashTest, EveryAcknowledgedChangeIsThereOnceAfterAKill) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kFolderVariable = "VORN_CRASH_TEST_FOLDER";
  if (::testing::internal::InDeathTestChild()) {
    crash_child(getenv(kFolderVariable), GetParam());
  }
  vorn::test::TempDir dir;
  setenv(kFolderVariable, dir.path().c_str(), 1);
  EXPECT_EXIT(crash_child(dir.path(), GetParam()), ::testing::KilledBySignal(SIGKILL), "");

  EngineHarness h(EngineHarness::no_flusher(), dir.path());
  EXPECT_EQ(h.sorted_rows("SELECT * FROM t"), kExpected);
  h.flush();
  EXPECT_EQ(h.sorted_rows("SELECT * FROM t"), kExpected);
  h.restart();
  EXPECT_EQ(h.sorted_rows("SELECT * FROM t"), kExpected);
  // The index knows every key: a later insert and lookup by key see the right rows.
  EXPECT_THAT(h.rows("SELECT v FROM t WHERE id = 8"), ElementsAre("a"));
  EXPECT_THAT(h.rows("SELECT v FROM t WHERE id = 6"), ElementsAre());
}

INSTANTIATE_TEST_SUITE_P(EachPoint, FlushCrashTest,
                         ::testing::Values(FlushPoint::kColumnsWritten, FlushPoint::kStateSaved,
                                           FlushPoint::kCommitted, FlushPoint::kLogReset));

TEST(FlushFaultTest, APassCutOffAtAnyFileOperationLosesAndDoublesNothing) {
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 500u) << "the pass never got through";
    vorn::test::TempDir dir;
    bool completed = false;
    {
      EngineHarness h(EngineHarness::no_flusher(), dir.path());
      prepare(h);
      h.remove("t", 0, "6");
      io::for_test_fail_from(n, /*sticky=*/true);
      h.flush();
      io::for_test_reset_faults();
      completed = h.db()->memtable().pending_count("t") == 0;
    }  // dropped like a crash right after the failed operation (the log was synced when the pass began)
    EngineHarness h(EngineHarness::no_flusher(), dir.path());
    EXPECT_EQ(h.sorted_rows("SELECT * FROM t"), kExpected) << "failing operation " << n;
    h.flush();
    h.restart();
    EXPECT_EQ(h.sorted_rows("SELECT * FROM t"), kExpected) << "failing operation " << n;
    if (completed) break;
  }
}

}  // namespace
}  // namespace vorn::sql::test
