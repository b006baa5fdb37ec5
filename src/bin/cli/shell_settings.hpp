// The shell's two settings. Host, port and user are fixed.
#pragma once

#include <filesystem>
#include <string>

#include "cli/environment.hpp"

namespace vorn::cli {

struct ShellSettings {
  std::string password = "pelto";  // shell.password
  std::filesystem::path trust_anchor =
      "certs/server.crt";  // shell.trust_anchor, relative to the working folder

  // Defaults, overridden by VORNDB__SHELL__PASSWORD and VORNDB__SHELL__TRUST_ANCHOR when they are set.
  static ShellSettings from_environment(const Environment& environment);
};

}  // namespace vorn::cli
