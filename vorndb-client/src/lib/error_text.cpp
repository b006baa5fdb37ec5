/*
 * Turns OpenSSL's per-thread error queue and errno values into plain text for ClientError.
 */
#include "lib/error_text.hpp"

#include <openssl/err.h>

#include <system_error>

namespace vorn::client {

std::string take_openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  // Null when OpenSSL has no text for the reason; the generic form with the numeric code is used
  // then.
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

std::string system_error_text(int error_number) {
  return std::error_code(error_number, std::system_category()).message();
}

}  // namespace vorn::client
