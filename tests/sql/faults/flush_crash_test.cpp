// A crash at each point of a flush pass while a statement runs beside it: the statement runs as soon as the
// pass has written a table's column files, and the data folder is copied at the crash point, which is what
// the files hold when the process dies there (the log's unsynced buffer dies with the process). An engine
// opened on the copy must show the rows as before the statement or as after it, never a part of it, with
// nothing lost or doubled, also after a flush pass and another reopen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sql/faults/fault_bench.hpp"

namespace vorn::sql::faults {
namespace {

using ::testing::AnyOf;
using ::testing::Eq;

struct Beside {
  const char* name;
  std::string sql;  // empty: no statement
  std::string success;
};

void PrintTo(const Beside& beside, std::ostream* out) { *out << beside.name; }

const char* point_name(FlushPoint point) {
  switch (point) {
    case FlushPoint::kColumnsWritten:
      return "ColumnsWritten";
    case FlushPoint::kStateSaved:
      return "StateSaved";
    case FlushPoint::kCommitted:
      return "Committed";
    case FlushPoint::kLogReset:
      return "LogReset";
  }
  return "?";
}

class CrashInFlushPass : public ::testing::TestWithParam<std::tuple<FlushPoint, Beside>> {};

TEST_P(CrashInFlushPass, ShowsTheStatementWholeOrNotAtAll) {
  const auto& [crash_point, beside] = GetParam();
  Picture before;
  Picture after;
  {
    FaultBench reference(template_folder());
    before = reference.picture();
    if (!beside.sql.empty()) {
      ASSERT_EQ(reference.sql(beside.sql), beside.success);
    }
    after = reference.picture();
  }

  vorn::test::TempDir crashed;
  bool copied = false;
  std::string answer;
  FaultBench* running = nullptr;
  FaultBench bench(template_folder(), true, [&](FlushPoint point, std::string_view, std::string_view table) {
    // items is the first table of the pass; the log reset names no table.
    if (table != "items" && point != FlushPoint::kLogReset) return;
    if (point == FlushPoint::kColumnsWritten && !beside.sql.empty() && answer.empty()) {
      // On a thread of its own, as a session's statement would run; the pass holds the map shared.
      std::thread statement([&] { answer = running->sql(beside.sql); });
      statement.join();
    }
    if (point == crash_point && !copied) {
      fs::copy(running->data_dir(), crashed.path(), fs::copy_options::recursive);
      copied = true;
    }
  });
  running = &bench;
  bench.flush();
  ASSERT_TRUE(copied) << "the pass did not reach the crash point";
  if (!beside.sql.empty()) {
    ASSERT_EQ(answer, beside.success);
  }

  FaultBench restarted(crashed.path());
  const Picture shown = restarted.picture();
  EXPECT_THAT(shown, AnyOf(Eq(before), Eq(after)));
  expect_reopened_shows(restarted, shown,
                        highest_id(shown == before ? before : after, kTemplateHighestSerial));
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<FlushPoint, Beside>>& info) {
  return std::string(point_name(std::get<0>(info.param))) + std::get<1>(info.param).name;
}

const FlushPoint kAllPoints[] = {FlushPoint::kColumnsWritten, FlushPoint::kStateSaved, FlushPoint::kCommitted,
                                 FlushPoint::kLogReset};

INSTANTIATE_TEST_SUITE_P(
    Points, CrashInFlushPass,
    ::testing::Combine(
        ::testing::ValuesIn(kAllPoints),
        ::testing::Values(Beside{"Alone", "", ""},
                          Beside{"BesideAnInsert", "INSERT INTO items (name, qty) VALUES ('kiwi', 9)",
                                 "Inserted 1 rows"},
                          Beside{"BesideAnUpdateOfAStoredRow", "UPDATE items SET qty = 44 WHERE id = 4",
                                 "Query OK. 1 rows updated."},
                          Beside{"BesideADeleteOfARowBeingStored", "DELETE FROM items WHERE id = 6",
                                 "Query OK. 1 rows deleted."})),
    case_name);

const Beside kUpdateOfARowBeingStored{"BesideAnUpdateOfARowBeingStored",
                                      "UPDATE items SET qty = 66 WHERE id = 6", "Query OK. 1 rows updated."};

// The UPDATE marks a version of the pass while its column files are written (a late mark). Before the state
// is saved the mark is only in memory, and a log rewrite writes the new version; from the state save on the
// row's deletion is durable, so the UPDATE's tombstone, new version and end marker must be durable first
// (the state once recorded the deletion while they were only in the log's buffer, and the row was lost).
INSTANTIATE_TEST_SUITE_P(UpdateOfARowBeingStored, CrashInFlushPass,
                         ::testing::Combine(::testing::ValuesIn(kAllPoints),
                                            ::testing::Values(kUpdateOfARowBeingStored)),
                         case_name);

}  // namespace
}  // namespace vorn::sql::faults
