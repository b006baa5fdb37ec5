/*
 * Starts from the defaults and replaces each one whose variable the lookup finds; an empty value
 * still replaces its default.
 */
#include "cli/shell_settings.hpp"

namespace vorn::cli {

ShellSettings ShellSettings::from_environment(const Environment& environment) {
  ShellSettings settings;
  if (auto password = environment("VORNDB__SHELL__PASSWORD")) settings.password = std::move(*password);
  if (auto anchor = environment("VORNDB__SHELL__TRUST_ANCHOR")) settings.trust_anchor = std::move(*anchor);
  return settings;
}

}  // namespace vorn::cli
