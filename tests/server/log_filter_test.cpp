/*
 * Checks which log events a textual filter lets through, first on LevelFilter alone and then
 * through FilterHandle. A table runs each filter text through parse and asks admits about one
 * level and target; a second test covers texts that parse refuses and parse_or_info replaces. The
 * handle tests then swap the filter while the handle is in use and keep two handles busy on one
 * thread, since an answer must follow the handle's current filter.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "logging/filter_handle.hpp"
#include "logging/level_filter.hpp"

namespace vorn::logging {
namespace {

using log::Level;

struct FilterCase {
  const char* filter;
  Level level;
  const char* target;
  bool admitted;
};

class LevelFilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LevelFilterTable, AdmitsByTheMostSpecificMatchingDirective) {
  const FilterCase& c = GetParam();
  auto filter = LevelFilter::parse(c.filter);
  // Ends the case here on a parse failure, since the next line dereferences the result.
  ASSERT_TRUE(filter.is_ok()) << filter.error();
  EXPECT_EQ(filter->admits(c.level, c.target), c.admitted)
      << "filter '" << c.filter << "', target " << c.target << ", level " << static_cast<int>(c.level);
}

// Levels run from Error, the least verbose, to Trace, and a directive admits its own level and the
// less verbose ones. With "vorndb=debug,vorndb::sql::engine=warn", an Info event from
// vorndb::sql::engine matches both targets; the longer one decides, and Info is more verbose than
// warn, so it is dropped. A Debug event from vorndb matches just the first and passes.
INSTANTIATE_TEST_SUITE_P(
    Directives, LevelFilterTable,
    ::testing::Values(
        // A bare level applies to every target.
        FilterCase{"info", Level::Error, "vorndb", true}, FilterCase{"info", Level::Warn, "asio", true},
        FilterCase{"info", Level::Info, "vorndb::sql::engine", true},
        FilterCase{"info", Level::Debug, "vorndb", false}, FilterCase{"info", Level::Trace, "vorndb", false},
        FilterCase{"warn", Level::Info, "vorndb", false}, FilterCase{"warn", Level::Warn, "vorndb", true},
        FilterCase{"WaRn", Level::Warn, "vorndb", true}, FilterCase{"off", Level::Error, "vorndb", false},
        // A target directive covers targets that begin with it; no matching directive drops the event.
        FilterCase{"vorndb=debug", Level::Debug, "vorndb", true},
        FilterCase{"vorndb=debug", Level::Debug, "vorndb::sql::engine", true},
        FilterCase{"vorndb=debug", Level::Error, "asio", false},
        FilterCase{"vorndb", Level::Trace, "vorndb", true},
        FilterCase{"vorndb", Level::Error, "other", false},
        // The longest matching target wins, whether it is more or less verbose than the others.
        FilterCase{"info,vorndb::sql=trace", Level::Trace, "vorndb::sql::engine", true},
        FilterCase{"info,vorndb::sql=trace", Level::Trace, "vorndb", false},
        FilterCase{"vorndb=off,info", Level::Error, "vorndb", false},
        FilterCase{"vorndb=off,info", Level::Info, "other", true},
        FilterCase{"trace,vorndb=error", Level::Warn, "vorndb::sql::engine", false},
        FilterCase{"vorndb=debug,vorndb::sql::engine=warn", Level::Info, "vorndb::sql::engine", false},
        FilterCase{"vorndb=debug,vorndb::sql::engine=warn", Level::Debug, "vorndb", true},
        // Of two directives for the same target the later one counts; blanks and empty items are ignored.
        FilterCase{"info,warn", Level::Info, "vorndb", false},
        FilterCase{" vorndb = debug , error ,", Level::Debug, "vorndb", true},
        FilterCase{" vorndb = debug , error ,", Level::Warn, "other", false}));

TEST(LevelFilterParse, UnusableTextFailsAndFallsBackToInfo) {
  // In order: an unknown level, an empty target, a second equals sign, no text, items that are all
  // blank, and an empty level. A bare "vorndb" would be valid, but "vorndb=" is not.
  for (const char* text : {"info=loud", "=debug", "vorndb=debug=trace", "", " , ", "vorndb="}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(LevelFilter::parse(text).is_ok());
    LevelFilter fallback = LevelFilter::parse_or_info(text);
    EXPECT_TRUE(fallback.admits(Level::Info, "vorndb"));
    EXPECT_FALSE(fallback.admits(Level::Debug, "vorndb"));
  }
}

TEST(FilterHandle, ReplacementIsSeenByEveryThreadThatUsedTheOldFilter) {
  FilterHandle handle(LevelFilter::parse_or_info("info"));
  // Starts as the opposite of the expected answer, so the check fails if the thread stored
  // nothing. The join makes the plain bool readable here without a race.
  bool before_on_other_thread = true;
  std::thread([&] { before_on_other_thread = handle.admits(Level::Debug, "vorndb"); }).join();
  EXPECT_FALSE(before_on_other_thread);
  // This thread uses the old filter before the replacement and must get the new answer from the
  // same handle afterwards.
  EXPECT_FALSE(handle.admits(Level::Debug, "vorndb"));

  handle.replace(LevelFilter::parse_or_info("debug"));
  EXPECT_TRUE(handle.admits(Level::Debug, "vorndb"));
  bool after_on_other_thread = false;
  std::thread([&] { after_on_other_thread = handle.admits(Level::Debug, "vorndb"); }).join();
  EXPECT_TRUE(after_on_other_thread);
}

TEST(FilterHandle, TwoHandlesOnOneThreadKeepTheirOwnFilters) {
  FilterHandle quiet(LevelFilter::parse_or_info("error"));
  FilterHandle chatty(LevelFilter::parse_or_info("trace"));
  // Alternating the handles would expose state kept per thread but not per handle: one would then
  // answer with the other's filter.
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(quiet.admits(Level::Warn, "vorndb"));
    EXPECT_TRUE(chatty.admits(Level::Trace, "vorndb"));
  }
}

}  // namespace
}  // namespace vorn::logging
