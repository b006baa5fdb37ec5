#pragma once
// The real vorndb_cli against a real vorndb_server. The shell always connects to 127.0.0.1:8888, so each test
// body runs inside a private network (run_in_private_network) where the server the test starts owns that
// port. Where no private network can be made, the tests are skipped with the reason, except in CI (CI=true),
// where they fail with it: a run that skipped them all would look like a pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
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
    if (auto why = private_network_unavailable()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "CI must run the shell tests: " << *why;
      GTEST_SKIP() << *why;
    }
  }

  test::TempDir dir_;
};

// vorndb_cli in `working_dir` with the test's environment, less the VORNDB__ variables and the colour
// switches, plus `env` ("NAME=value" each).
// On a terminal TERM is xterm unless `env` names another, so that the line editor draws the same bytes
// wherever the tests run.
inline std::unique_ptr<ChildProcess> start_shell(const std::filesystem::path& working_dir,
                                                 const std::vector<std::string>& env = {},
                                                 std::optional<TerminalSize> terminal = std::nullopt,
                                                 TerminalFor terminal_for = TerminalFor::AllStreams) {
  std::vector<std::string> added = env;
  if (terminal) added.insert(added.begin(), "TERM=xterm");
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{VORN_CLI_BIN},
      environment_without({"VORNDB__", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "TERM"}, added), working_dir,
      terminal, terminal_for);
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

// The prompt as the line editor draws it on a terminal: the colour ends before the trailing blank, which the
// editor would otherwise never write the end of the colour for.
inline std::string editor_prompt(const Paint& paint, std::string_view prompt = "vorndb> ") {
  const std::string_view text = prompt.substr(0, prompt.find_last_not_of(' ') + 1);
  const std::string codes = prompt.starts_with("vorndb") ? "1;92" : "1;32";
  return paint(codes, text) + std::string(prompt.substr(text.size()));
}

// The banner, the connect line and the success lines.
inline std::string connected_greeting(const Paint& paint) {
  return banner_and_connecting(paint) + paint("1;32", "Success!") + "\n✓ Connected via TLS 1.3\n\n";
}

}  // namespace vorn::e2e
