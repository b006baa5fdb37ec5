/*
 * Runs the logging pipeline end to end in a temporary folder: events go in through VORN_LOG, and
 * the checks read vorndb.log back as text. Lines are queued on the way, so a test reads the file
 * after its guard has gone out of scope or after flush_logging() has returned. A second pipeline
 * is refused while one is installed, so a guard has to be gone before the next start() can
 * succeed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "lib/settings.hpp"
#include "logging/config_watcher.hpp"
#include "logging/init_logging.hpp"
#include "support/temp_dir.hpp"
#include "types/log_event.hpp"

namespace vorn::logging {
namespace {

using log::Field;
using log::Level;
using namespace std::chrono_literals;

class LogPipelineTest : public ::testing::Test {
 protected:
  LoggingConfig config(bool enabled, const std::string& level) {
    LoggingConfig logging;
    logging.enabled = enabled;
    logging.log_dir = (dir_ / "logs").string();
    logging.level = level;
    return logging;
  }
  // The returned guard keeps the pipeline running, so the caller must hold it in a variable for as
  // long as it logs. The settings path is passed on whether or not the file exists; nothing here
  // creates it.
  LogGuard start(const LoggingConfig& logging) {
    auto guard = init_logging(logging, LoggingOptions{dir_ / "vorndb.toml", load_logging_config});
    EXPECT_TRUE(guard.is_ok()) << (guard.is_ok() ? "" : guard.error());
    return std::move(guard).value();
  }
  std::string log_text() { return test::read_file(dir_ / "logs" / "vorndb.log"); }

  test::TempDir dir_;
};

TEST_F(LogPipelineTest, DefaultSettingsCreateTheFolderAndAnEmptyFileAndWriteNothing) {
  {
    // Just log_dir is set, so whether logging is on comes from the defaults of LoggingConfig.
    LogGuard guard = start(LoggingConfig{.log_dir = (dir_ / "logs").string()});
    VORN_LOG(Level::Error, "vorndb", "not written while switched off");
  }
  ASSERT_TRUE(std::filesystem::exists(dir_ / "logs" / "vorndb.log"));
  EXPECT_EQ(log_text(), "");
}

TEST_F(LogPipelineTest, SwitchedOffNoEventIsBuiltUntilTheSettingsSwitchItOn) {
  LogGuard guard = start(config(false, "info"));
  EXPECT_FALSE(log::enabled(Level::Error, "vorndb")) << "callers skip building events while switched off";
  VORN_LOG(Level::Error, "vorndb", "while off");

  test::write_file(dir_ / "vorndb.toml", "[logging]\nenabled = true\nlevel = \"info\"\n");
  // The watcher thread takes the file's time when it starts, which may be after this write; each round moves
  // the time further on, so a later round is always newer than what the watcher took.
  const auto future = std::filesystem::file_time_type::clock::now() + 1h;
  // Three watch periods bound the wait, so a switch that does not arrive fails the ASSERT below
  // instead of looping on.
  const auto give_up = std::chrono::steady_clock::now() + 3 * kConfigWatchPeriod;
  for (int round = 1; !log::enabled(Level::Info, "vorndb") && std::chrono::steady_clock::now() < give_up;
       ++round) {
    std::filesystem::last_write_time(dir_ / "vorndb.toml", future + round * 1s);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(log::enabled(Level::Info, "vorndb")) << "the watcher switches logging on live";
  EXPECT_FALSE(log::enabled(Level::Debug, "vorndb")) << "the level filter still applies";
  VORN_LOG(Level::Info, "vorndb", "while on", Field::text("user", "ann"));
  // The guard is still alive here, so the line may still be queued and a read without the flush
  // could miss it.
  ASSERT_TRUE(flush_logging());
  const std::string text = log_text();
  EXPECT_EQ(text.find("while off"), std::string::npos) << text;
  EXPECT_NE(text.find("vorndb: "), std::string::npos) << text;
  EXPECT_NE(text.find(": while on user=\"ann\"\n"), std::string::npos) << text;
}

TEST_F(LogPipelineTest, PassingEventsBecomeLinesAndTheRestAreFilteredOut) {
  {
    LogGuard guard = start(config(true, "info"));
    VORN_LOG(Level::Info, "vorndb", "hello", Field::text("user", "ann"), Field::number("ms", 42));
    VORN_LOG(Level::Debug, "vorndb", "too detailed");
    VORN_LOG(Level::Warn, "vorndb::sql::engine", "careful");
  }
  std::string text = log_text();
  // regex_match has to cover the whole text, so a stray Debug line fails the test just as a wrong
  // format does.
  std::regex expected(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\(01\) vorndb: \S*log_pipeline_test\.cpp:\d+: )"
      R"(hello user="ann" ms=42\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN ThreadId\(01\) vorndb::sql::engine: \S+:\d+: careful\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogPipelineTest, TargetFilterDropsOtherTargets) {
  {
    // The filter gives no level for targets outside vorndb::sql, so even an Error on vorndb is
    // dropped, while vorndb::sql::engine falls under the prefix and passes at Debug.
    LogGuard guard = start(config(true, "vorndb::sql=debug"));
    VORN_LOG(Level::Error, "vorndb", "other target");
    VORN_LOG(Level::Debug, "vorndb::sql::engine", "kept");
  }
  std::string text = log_text();
  EXPECT_EQ(text.find("other target"), std::string::npos) << text;
  EXPECT_NE(text.find("kept\n"), std::string::npos) << text;
}

TEST_F(LogPipelineTest, DroppingTheGuardWritesOutEveryQueuedLine) {
  constexpr int kLines = 20000;
  {
    LogGuard guard = start(config(true, "info"));
    for (int i = 0; i < kLines; ++i) VORN_LOG(Level::Info, "vorndb", "line", Field::number("i", i));
  }
  std::string text = log_text();
  // Equality shows both that the queue was emptied and that no line was dropped on the way.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kLines);
  EXPECT_NE(text.find(" i=" + std::to_string(kLines - 1) + "\n"), std::string::npos);
}

TEST_F(LogPipelineTest, FlushWritesQueuedLinesWhileThePipelineRuns) {
  LogGuard guard = start(config(true, "info"));
  VORN_LOG(Level::Info, "vorndb", "before the stop");
  ASSERT_TRUE(flush_logging());
  EXPECT_NE(log_text().find("before the stop\n"), std::string::npos);
}

TEST_F(LogPipelineTest, OnlyOnePipelineAtATime) {
  {
    LogGuard first = start(config(true, "info"));
    // The first guard is still held, so this call must fail, and it must leave the first pipeline
    // working for the line logged next.
    auto second =
        init_logging(config(true, "info"), LoggingOptions{dir_ / "vorndb.toml", load_logging_config});
    ASSERT_FALSE(second.is_ok());
    EXPECT_NE(second.error().find("already installed"), std::string::npos);
    VORN_LOG(Level::Info, "vorndb", "still logging");
  }
  EXPECT_NE(log_text().find("still logging\n"), std::string::npos);
  EXPECT_FALSE(log::enabled(Level::Error, "vorndb")) << "dropping the guard uninstalls the sink";
  // Starting once more proves that the dropped guard left nothing behind; the check sits inside
  // start().
  LogGuard again = start(config(true, "info"));
}

}  // namespace
}  // namespace vorn::logging
