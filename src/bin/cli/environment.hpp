// Access to environment variables, replaceable in tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::cli {

// The value of a variable, or nothing when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

Environment process_environment();

}  // namespace vorn::cli
