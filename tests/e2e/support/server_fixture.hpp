#pragma once
// A fixture with one vorndb_server started in a fresh folder, logging switched on so that tests can read
// its events after a clean stop.
#include <gtest/gtest.h>

#include <string>

#include "e2e/support/server_process.hpp"
#include "e2e/support/tls_test_client.hpp"
#include "support/temp_dir.hpp"

namespace vorn::e2e {

class RunningServer : public ::testing::Test {
 protected:
  void SetUp() override { server_.start_and_wait(); }

  // Stops the server with SIGTERM (which writes out the queued log lines) and returns the log file.
  std::string stop_and_read_log() {
    EXPECT_EQ(server_.stop(), 0);
    return server_.log_text();
  }

  test::TempDir dir_;
  ServerProcess server_{dir_.path(), free_port(), {{"VORNDB__LOGGING__ENABLED", "true"}}};
};

// The number of lines of `log` that contain `text`.
inline int count_lines_with(const std::string& log, const std::string& text) {
  int count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
    ++count;
  return count;
}

}  // namespace vorn::e2e
