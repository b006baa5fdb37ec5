#pragma once
// The real vorndb_cli against a real vorndb_server. The shell always connects to 127.0.0.1:8888, so each test
// body runs inside a private network (run_in_private_network) where the server the test starts owns that
// port. Where no private network can be made, the tests are skipped with the reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/support/child_process.hpp"
#include "e2e/support/private_network.hpp"
#include "e2e/support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace vorn::e2e {

inline constexpr std::uint16_t kShellPort = 8888;

class ShellEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = private_network_unavailable()) GTEST_SKIP() << *why;
  }

  test::TempDir dir_;
};

// vorndb_cli in `working_dir` with the test's environment, less the VORNDB__ variables and the colour
// switches, plus `env` ("NAME=value" each).
inline std::unique_ptr<ChildProcess> start_shell(const std::filesystem::path& working_dir,
                                                 const std::vector<std::string>& env = {},
                                                 std::optional<TerminalSize> terminal = std::nullopt) {
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{VORN_CLI_BIN},
      environment_without({"VORNDB__", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"}, env), working_dir,
      terminal);
}

// Builds the expected output: a text in the style `codes` (the numbers of an ANSI escape) as the shell writes
// it, or the bare text when colours are off.
struct Paint {
  bool colours = false;
  std::string operator()(std::string_view codes, std::string_view text) const {
    if (!colours) return std::string(text);
    return "\x1b[" + std::string(codes) + "m" + std::string(text) + "\x1b[0m";
  }
};

// A case of colour switches: the variables set and whether they turn the colours on.
struct ColourCase {
  const char* name;
  std::vector<std::string> env;
  bool colours;
};

// What the shell prints before its first prompt, up to the connect line without its end.
inline std::string banner_and_connecting(const Paint& paint) {
  const std::string rule(50, '-');
  return "\x1b[2J\x1b[1;1H" + paint("94", rule) + "\n  " + paint("1;36", "VornDB CLI") +
         " v12.5\n"
         "  Powered by vorndb-client\n"
         "  Type 'help' for commands or 'exit' to quit.\n" +
         paint("94", rule) + "\nConnecting to 127.0.0.1:8888 as admin... ";
}

// The banner, the connect line and the success lines.
inline std::string connected_greeting(const Paint& paint) {
  return banner_and_connecting(paint) + paint("1;32", "Success!") + "\n✓ Connected via TLS 1.3\n\n";
}

}  // namespace vorn::e2e
