// Each statement runs with its Nth file operation failing (once, or from then on), for N = 1, 2, ... until
// it completes without meeting the fault. After each trial the engine is reopened on the same folder and must
// show exactly what it showed right after the statement: nothing answered lost, nothing doubled, no deleted
// row back, keys unique and SERIAL numbers never handed out again. A statement that did not do its work must
// say why (the answer names the failed operation).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sql/faults/fault_bench.hpp"

namespace vorn::sql::faults {
namespace {

using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::HasSubstr;

constexpr std::uint64_t kMaxOperations = 5000;

using Step = std::function<void(FaultBench&)>;
using StatementRun = std::function<std::string(FaultBench&)>;
using KeptCheck = std::function<void(FaultBench&, const Picture&)>;

struct Scenario {
  Scenario(const char* name, Step prepare, StatementRun statement, std::string success,
           KeptCheck check_kept = nullptr, bool shop_loaded = true)
      : name(name),
        prepare(std::move(prepare)),
        statement(std::move(statement)),
        success(std::move(success)),
        check_kept(std::move(check_kept)),
        shop_loaded(shop_loaded) {}

  const char* name;
  Step prepare;  // runs before the statement, without faults
  StatementRun statement;
  std::string success;   // the answer of a statement that did its work
  KeptCheck check_kept;  // runs after the reopen when the statement answered success
  bool shop_loaded;      // whether "shop" is loaded before the statement
  // The highest SERIAL number of items that the state after the statement has handed out, when it is not
  // the highest one before it (RESTORE goes back to the backup's counter).
  std::optional<std::int32_t> serial_after;

  Scenario reverting_serials_to(std::int32_t highest) && {
    serial_after = highest;
    return std::move(*this);
  }
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

StatementRun statement(std::string text) {
  return [text](FaultBench& bench) { return bench.sql(text); };
}

const StatementRun kFlushPass = [](FaultBench& bench) {
  bench.flush();
  return std::string();
};

void nothing(FaultBench&) {}

// The statement's first file operations are the reads of the stored columns it needs, and the first record
// it logs makes the log write out its buffer.
void cold_cache_full_log(FaultBench& bench) { bench.fill_log_buffer(); }

// Only the log's write-out meets the fault: the stored columns are cached already.
void warm_cache_full_log(FaultBench& bench) {
  bench.warm_cache();
  bench.fill_log_buffer();
}

void new_rows_unsynced(FaultBench& bench) {
  ASSERT_EQ(bench.sql("INSERT INTO items (name, qty) VALUES ('kiwi', 9)"), "Inserted 1 rows");
  ASSERT_EQ(bench.sql("DELETE FROM items WHERE id = 1"), "Query OK. 1 rows deleted.");
}

// A statement that is still running keeps the versions made after it pending through the pass, so the pass
// rewrites the log with them instead of emptying it.
void rows_kept_pending(FaultBench& bench) {
  bench.hold_transaction();
  new_rows_unsynced(bench);
}

std::string use_then_flush(FaultBench& bench) {
  std::string answer = bench.sql("USE shop");
  bench.flush();
  return answer;
}

void restores_to_what_it_showed(FaultBench& bench, const Picture& shown) {
  EXPECT_EQ(bench.sql("RESTORE 'shop_copy'"),
            "Restore complete. Database 'shop' reverted to snapshot 'shop_copy'.");
  EXPECT_EQ(bench.picture(), shown) << "the backup holds what the database showed when it was taken";
}

std::vector<Scenario> statement_scenarios() {
  return {
      {"InsertWithKey", warm_cache_full_log, statement("INSERT INTO items (name, qty) VALUES ('honey', 8)"),
       "Inserted 1 rows"},
      {"InsertWithoutKey", warm_cache_full_log, statement("INSERT INTO notes VALUES ('e', 5)"),
       "Inserted 1 rows"},
      {"UpdateStoredRow", warm_cache_full_log, statement("UPDATE items SET qty = 40 WHERE id = 4"),
       "Query OK. 1 rows updated."},
      {"UpdatePendingRow", warm_cache_full_log, statement("UPDATE items SET qty = 60 WHERE id = 6"),
       "Query OK. 1 rows updated."},
      {"DeleteStoredRow", warm_cache_full_log, statement("DELETE FROM items WHERE id = 1"),
       "Query OK. 1 rows deleted."},
      {"DeleteByScan", warm_cache_full_log, statement("DELETE FROM notes WHERE n = 22"),
       "Query OK. 1 rows deleted."},
      {"UpdateStoredRowColdCache", cold_cache_full_log, statement("UPDATE items SET qty = 40 WHERE id = 4"),
       "Query OK. 1 rows updated."},
      {"DeleteByScanColdCache", cold_cache_full_log, statement("DELETE FROM notes WHERE n = 1"),
       "Query OK. 1 rows deleted."},
      {"FlushPass", nothing, kFlushPass, ""},
      {"FlushPassAfterUnsyncedChanges", new_rows_unsynced, kFlushPass, ""},
      {"FlushPassThatRewritesTheLog", rows_kept_pending, kFlushPass, ""},
      {"Backup", new_rows_unsynced, statement("BACKUP 'shop_copy'"),
       "Backup Successful.\nLocation: shop_copy", restores_to_what_it_showed},
      // A read error while loading fails the load and leaves the files as they are (it is not damage).
      {"UseLoadsTheDatabase", nothing, statement("USE shop"), "Database changed to 'shop'.", nullptr, false},
      // A load that failed leaves nothing for a flush pass to empty the log over.
      {"UseThenFlushPass", nothing, use_then_flush, "Database changed to 'shop'.", nullptr, false},
      // The catalog reports its save; memory keeps what the folder holds.
      {"CreateTable", nothing, statement("CREATE TABLE extra (k INT PRIMARY KEY, v TEXT)"),
       "Query OK. Table 'extra' created."},
      // The catalog forgets the table before the log loses its pending changes.
      {"DropTable", new_rows_unsynced, statement("DROP TABLE notes"), "Query OK. Table 'notes' dropped."},
      // The reload fails cleanly like USE, and an old folder left aside comes back at the next load.
      Scenario("Restore", new_rows_unsynced, statement("RESTORE 'shop_bk'"),
               "Restore complete. Database 'shop' reverted to snapshot 'shop_bk'.")
          .reverting_serials_to(6),
  };
}

struct Reference {
  std::string answer;
  Picture before;
  Picture after;
};

Reference run_without_fault(const Scenario& scenario) {
  FaultBench bench(template_folder(), scenario.shop_loaded);
  scenario.prepare(bench);
  Reference reference;
  reference.before = bench.picture();
  reference.answer = scenario.statement(bench);
  reference.after = bench.picture();
  return reference;
}

class StatementUnderFaults : public ::testing::TestWithParam<std::tuple<Scenario, bool>> {};

TEST_P(StatementUnderFaults, KeepsExactlyWhatItAnswered) {
  const auto& [scenario, sticky] = GetParam();
  const Reference reference = run_without_fault(scenario);
  ASSERT_EQ(reference.answer, scenario.success);
  ASSERT_NE(reference.before, Picture{}) << "the template folder did not load";

  for (std::uint64_t n = 1; n <= kMaxOperations; ++n) {
    SCOPED_TRACE("file operation " + std::to_string(n) + (sticky ? " and every later one" : "") + " failed");
    FaultBench bench(template_folder(), scenario.shop_loaded);
    scenario.prepare(bench);
    io::for_test_fail_from(n, sticky);
    const std::string answer = scenario.statement(bench);
    const bool met_fault = io::for_test_operation_count() >= n;
    io::for_test_reset_faults();

    const Picture shown = bench.picture();
    if (answer == scenario.success) {
      EXPECT_EQ(shown, reference.after) << "answered success: " << answer;
    } else {
      EXPECT_THAT(answer, HasSubstr("injected fault"));
      EXPECT_THAT(shown, AnyOf(Eq(reference.before), Eq(reference.after))) << "answered: " << answer;
    }
    const std::int32_t before_serial = highest_id(reference.before, kTemplateHighestSerial);
    const std::int32_t after_serial =
        highest_id(reference.after, scenario.serial_after.value_or(before_serial));
    {
      SCOPED_TRACE("the statement answered: " + answer);
      expect_reopened_shows(bench, shown, shown == reference.before ? before_serial : after_serial);
    }
    if (answer == scenario.success && scenario.check_kept) scenario.check_kept(bench, shown);

    if (!met_fault) {
      EXPECT_EQ(answer, scenario.success) << "no operation failed";
      return;
    }
    if (HasFailure()) return;  // one failing trial says enough
  }
  ADD_FAILURE() << "the statement kept meeting the fault";
}

std::string scenario_name(const ::testing::TestParamInfo<std::tuple<Scenario, bool>>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Sticky" : "Once");
}

INSTANTIATE_TEST_SUITE_P(Statements, StatementUnderFaults,
                         ::testing::Combine(::testing::ValuesIn(statement_scenarios()), ::testing::Bool()),
                         scenario_name);

}  // namespace
}  // namespace vorn::sql::faults
