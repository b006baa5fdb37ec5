/*
 * Drains OpenSSL's error queue, oldest entry first, into one line such as "what: first; second",
 * leaving nothing behind for later messages.
 */
#include "security/openssl_handles.hpp"

#include <openssl/err.h>

namespace vorn::security {

std::string openssl_error(std::string_view what) {
  std::string text(what);
  const char* separator = ": ";
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += separator;
    text += buffer;
    separator = "; ";
  }
  return text;
}

}  // namespace vorn::security
