// Display texts for OpenSSL and system errors.
#pragma once

#include <string>
#include <string_view>

namespace vorn::client {

// The reason of the most recent queued error (for example "certificate verify failed"), or `fallback` when
// the queue is empty. Empties the queue.
std::string take_openssl_error(std::string_view fallback);

// The text of an errno value, for example "Connection refused".
std::string system_error_text(int error_number);

}  // namespace vorn::client
