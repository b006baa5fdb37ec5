/*
 * Looks variables up with std::getenv; a variable that is set but empty yields an empty string,
 * not nothing.
 */
#include "cli/environment.hpp"

#include <cstdlib>

namespace vorn::cli {

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace vorn::cli
