// The clean stop on SIGTERM ends the process: exit code 0 when every loaded log was written and synced, 1
// with a line on standard error that names the database when a log could not be (answered changes of it may
// be lost, and whoever stopped the server must learn that).
#include "lib/clean_stop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "catalog/system_catalog.hpp"
#include "sql/parser/parser.hpp"
#include "support/fault_file_system.hpp"
#include "support/temp_dir.hpp"

namespace vorn::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs `text` as admin in `db` (none when empty); false, with the answer on standard error (which the
// death test shows), when the answer is not `expected`.
bool answers(sql::Engine& engine, const std::string& text, const std::string& db, std::string_view expected) {
  sql::Session session;
  session.user = "admin";
  if (!db.empty()) session.current_db = db;
  auto statement = sql::Parser(text).parse_statement();
  if (!statement) return false;
  sql::QueryResult result = engine.execute(std::move(statement).value(), session);
  const std::string answer = result.is_message() ? result.text() : "table";
  if (answer.find(expected) != std::string::npos) return true;
  std::fprintf(stderr, "%s answered %s\n", text.c_str(), answer.c_str());
  return false;
}

// An engine on `folder` with database "shop" whose log holds an unsynced row, and, with `disk_full`, a
// change refused by a full disk whose record waits to be written; then a SIGTERM to the clean stop, which
// ends the process. Returns only when the stop did not end it.
void stop_on_sigterm(const fs::path& folder, bool disk_full) {
  auto catalog = std::make_shared<sql::GuardedCatalog>(SystemCatalog::open(folder, "admin").value());
  sql::EngineOptions options;
  options.run_flusher = false;
  options.stop_retry_pause = 0ms;
  auto engine = std::make_shared<sql::Engine>(std::move(catalog), folder, std::move(options));
  if (!answers(*engine, "CREATE DATABASE shop", "", "Query OK. Database 'shop' created.") ||
      !answers(*engine, "CREATE TABLE t (k INT PRIMARY KEY)", "shop", "Query OK. Table 't' created.") ||
      !answers(*engine, "INSERT INTO t VALUES (1)", "shop", "Inserted 1 rows"))
    return;
  test::FaultFileSystem files(folder);
  if (disk_full) {
    files.plan({.at = 1, .error = ENOSPC, .sticky = true});
    if (!answers(*engine, "INSERT INTO t VALUES (2)", "shop", std::strerror(ENOSPC))) return;
  }
  asio::io_context io;
  CleanStop stop(io, std::make_shared<BlockingPool>(), engine);
  std::raise(SIGTERM);
  io.run();
}

// Everything that starts threads is made in the death test's child, so the parent forks with its one thread
// and the default ("fast") style is safe; the child works in the parent's folder, which the parent removes.
TEST(CleanStop, ExitCodeSaysWhetherEveryLogWasSynced) {
  {
    test::TempDir dir;
    EXPECT_EXIT(stop_on_sigterm(dir.path(), /*disk_full=*/false), ::testing::ExitedWithCode(0),
                Not(HasSubstr("clean stop incomplete")));
  }
  {
    test::TempDir dir;
    EXPECT_EXIT(stop_on_sigterm(dir.path(), /*disk_full=*/true), ::testing::ExitedWithCode(1),
                "ERROR: clean stop incomplete: .*database 'shop'.*No space left on device");
  }
}

}  // namespace
}  // namespace vorn::server
