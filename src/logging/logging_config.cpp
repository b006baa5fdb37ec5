/*
 * Converts the size limit from MiB to bytes, testing for overflow before shifting: 50 gives
 * 52,428,800.
 */
#include "logging/logging_config.hpp"

#include <limits>

namespace vorn {

std::uint64_t LoggingConfig::max_log_bytes() const {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  return max_log_size_mb > (kLargest >> 20) ? kLargest : max_log_size_mb << 20;
}

}  // namespace vorn
