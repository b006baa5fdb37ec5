/*
 * Tests how a change to vorndb.toml reaches the running logger. The watcher shares the switches
 * and the level filter with the fixture and changes them in place, so the checks read the results
 * through the fixture's own pointers. No polling takes part: a test builds the watcher, rewrites
 * the file with a chosen time and runs a single check by hand. Building the watcher comes first,
 * because it takes the file's time at that moment as its starting point.
 */
#include "logging/config_watcher.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "lib/settings.hpp"
#include "support/temp_dir.hpp"

namespace vorn::logging {
namespace {

using namespace std::chrono_literals;
// The settings give the limit in MB while the switches hold bytes, so max_log_size_mb = 10 must
// arrive as 10 * 1048576 = 10485760.
constexpr std::uint64_t kMiB = 1 << 20;

// The level goes between the quotes unescaped, so it must not contain a quote or a backslash.
std::string logging_section(bool enabled, std::uint64_t max_mb, const std::string& level) {
  return "[logging]\nenabled = " + std::string(enabled ? "true" : "false") +
         "\nmax_log_size_mb = " + std::to_string(max_mb) + "\nlevel = \"" + level + "\"\n";
}

class ConfigWatcherTest : public ::testing::Test {
 protected:
  // The file needs a known time before a watcher is built; base_time_ is fixed once so that later
  // shifts are exact and need no sleeping.
  ConfigWatcherTest() {
    test::write_file(settings_, logging_section(false, 50, "info"));
    std::filesystem::last_write_time(settings_, base_time_);
  }

  // The watcher takes the file's time when it is built, as at start-up.
  ConfigWatcher make_watcher() {
    return ConfigWatcher(settings_, load_logging_config, switches_, filter_, out_, err_);
  }

  // The time is set after the write, since writing stamps the file with the current time. A
  // negative shift makes the new text look older than what the watcher started with.
  void rewrite(const std::string& text, std::filesystem::file_time_type::duration shift) {
    test::write_file(settings_, text);
    std::filesystem::last_write_time(settings_, base_time_ + shift);
  }

  // Stands in for a log writer: current_size is simply claimed, so cases with a large log need no
  // log file.
  void set_switches(bool enabled, std::uint64_t max_bytes, std::uint64_t current_size) {
    switches_->enabled = enabled;
    switches_->max_bytes = max_bytes;
    switches_->current_size = current_size;
  }

  // Declaration order matters here: settings_ is built from dir_, so dir_ has to come first.
  test::TempDir dir_;
  std::filesystem::path settings_ = dir_ / "vorndb.toml";
  std::filesystem::file_time_type base_time_ = std::filesystem::file_time_type::clock::now() - 1h;
  std::shared_ptr<LogSwitches> switches_ = std::make_shared<LogSwitches>();
  std::shared_ptr<FilterHandle> filter_ = std::make_shared<FilterHandle>(LevelFilter::parse_or_info("info"));
  std::ostringstream out_, err_;
};

struct ReloadCase {
  const char* name;
  bool enabled;  // switches before the change
  std::uint64_t max_bytes;
  std::uint64_t current_size;
  std::string new_text;
  std::chrono::seconds shift;  // of the file's time against the time the watcher started with
  bool enabled_after;
  std::uint64_t max_bytes_after;
  bool debug_admitted_after;
  std::string out;
  std::string err;
};

// Printed as soon as a later time is seen, before the file has been parsed, which is why the case
// with a broken file expects it too.
const std::string kDetected = "CONFIG DETECTED: Reloading logging configuration...\n";

class ConfigWatcherReload : public ConfigWatcherTest, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(ConfigWatcherReload, AppliesLevelSwitchAndLimitOnlyForALaterFileTime) {
  const ReloadCase& c = GetParam();
  set_switches(c.enabled, c.max_bytes, c.current_size);
  ConfigWatcher watcher = make_watcher();
  rewrite(c.new_text, c.shift);
  watcher.for_test_check_once();
  EXPECT_EQ(switches_->enabled.load(), c.enabled_after);
  EXPECT_EQ(switches_->max_bytes.load(), c.max_bytes_after);
  EXPECT_EQ(filter_->admits(log::Level::Debug, "vorndb"), c.debug_admitted_after);
  EXPECT_TRUE(filter_->admits(log::Level::Info, "vorndb"));
  EXPECT_EQ(out_.str(), c.out);
  // Only the start is compared, because the parser's own wording follows it. An empty prefix would
  // match any text, so the next line also requires that nothing was printed when no error is
  // expected.
  EXPECT_EQ(err_.str().substr(0, c.err.size()), c.err);
  EXPECT_EQ(err_.str().empty(), c.err.empty());
}

// Switching on depends on the size as well as on the setting. A 2 MiB log under a new 10 MiB limit
// turns writing on, while a 5 MiB log over a new 2 MiB limit stays off although the text says
// enabled = true; the new limit is stored in both cases. An unusable level acts as info, yet the
// message repeats it as written.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigWatcherReload,
    ::testing::Values(ReloadCase{"RaisedLimitTurnsWritingBackOn", false, 1 * kMiB, 2 * kMiB,
                                 logging_section(true, 10, "debug"), 5s, true, 10 * kMiB, true,
                                 kDetected + "LOGGING: Level updated to 'debug'\n", ""},
                      ReloadCase{"SwitchOffTurnsWritingOff", true, 50 * kMiB, 100,
                                 logging_section(false, 50, "info"), 5s, false, 50 * kMiB, false,
                                 kDetected + "LOGGING: Level updated to 'info'\n", ""},
                      ReloadCase{"SwitchOnWithTheFileStillOverTheLimitStaysOff", false, 1 * kMiB, 5 * kMiB,
                                 logging_section(true, 2, "info"), 5s, false, 2 * kMiB, false,
                                 kDetected + "LOGGING: Level updated to 'info'\n", ""},
                      ReloadCase{"UnusableLevelBecomesInfoButTheLineNamesTheText", false, 1 * kMiB, 0,
                                 logging_section(false, 1, "info=loud"), 5s, false, 1 * kMiB, false,
                                 kDetected + "LOGGING: Level updated to 'info=loud'\n", ""},
                      ReloadCase{"UnchangedTextWithANewerTimeStillReloads", false, 50 * kMiB, 0,
                                 logging_section(false, 50, "info"), 5s, false, 50 * kMiB, false,
                                 kDetected + "LOGGING: Level updated to 'info'\n", ""},
                      ReloadCase{"TimeSetBackIsIgnored", false, 1 * kMiB, 0,
                                 logging_section(true, 10, "debug"), -5s, false, 1 * kMiB, false, "", ""},
                      ReloadCase{"SameTimeIsIgnored", false, 1 * kMiB, 0, logging_section(true, 10, "debug"),
                                 0s, false, 1 * kMiB, false, "", ""},
                      ReloadCase{"FileThatDoesNotLoadKeepsTheValuesInForce", true, 1 * kMiB, 0,
                                 "[logging\nenabled = ", 5s, true, 1 * kMiB, false, kDetected,
                                 "CONFIG ERROR: Failed to parse vorndb.toml: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigWatcherTest, BrokenFileIsNotReadAgainUntilItsTimeChanges) {
  ConfigWatcher watcher = make_watcher();
  rewrite("not toml [", 5s);
  watcher.for_test_check_once();
  // The second check prints nothing more, so the time of a file that failed to load must be
  // remembered as well.
  watcher.for_test_check_once();
  EXPECT_EQ(out_.str(), kDetected);

  // The time has to pass that of the broken file, base + 5s, hence 10s.
  rewrite(logging_section(true, 3, "debug"), 10s);
  watcher.for_test_check_once();
  EXPECT_EQ(out_.str(), kDetected + kDetected + "LOGGING: Level updated to 'debug'\n");
  EXPECT_TRUE(switches_->enabled.load());
  EXPECT_EQ(switches_->max_bytes.load(), 3 * kMiB);
}

TEST_F(ConfigWatcherTest, DeletedFileTriggersNothingAndItsReturnTriggersAReload) {
  ConfigWatcher watcher = make_watcher();
  std::filesystem::remove(settings_);
  watcher.for_test_check_once();
  EXPECT_EQ(out_.str(), "");
  EXPECT_FALSE(std::filesystem::exists(settings_)) << "the watcher must not write a default file";

  // The file returns 5s later than the time the watcher was built with, so it counts as changed.
  rewrite(logging_section(true, 7, "warn"), 5s);
  watcher.for_test_check_once();
  EXPECT_EQ(out_.str(), kDetected + "LOGGING: Level updated to 'warn'\n");
  // The fixture's filter started at info, so refusing Info shows that the level can also become
  // stricter on reload.
  EXPECT_FALSE(filter_->admits(log::Level::Info, "vorndb"));
  EXPECT_EQ(switches_->max_bytes.load(), 7 * kMiB);
}

}  // namespace
}  // namespace vorn::logging
