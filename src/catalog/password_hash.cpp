#include "catalog/password_hash.hpp"

#include <argon2.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vorn {

namespace {

Status fill_from_os_random(unsigned char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::error(std::string("random source: ") + std::strerror(errno));
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return Status::ok();
}

}  // namespace

Result<std::string> hash_password(std::string_view password) {
  std::array<unsigned char, kArgon2SaltBytes> salt{};
  if (Status s = fill_from_os_random(salt.data(), salt.size()); !s) return s;
  std::size_t encoded_size = argon2_encodedlen(kArgon2Iterations, kArgon2MemoryKib, kArgon2Parallelism,
                                               salt.size(), kArgon2HashBytes, Argon2_id);
  std::string encoded(encoded_size, '\0');
  int rc = argon2id_hash_encoded(kArgon2Iterations, kArgon2MemoryKib, kArgon2Parallelism, password.data(),
                                 password.size(), salt.data(), salt.size(), kArgon2HashBytes, encoded.data(),
                                 encoded.size());
  if (rc != ARGON2_OK) return make_error(std::string("password hash: ") + argon2_error_message(rc));
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

bool verify_password_hash(std::string_view phc, std::string_view password) {
  // The library reads a C string: a NUL inside the stored text would cut it short and let a damaged text
  // pass as its prefix.
  if (phc.find('\0') != std::string_view::npos) return false;
  std::string encoded(phc);
  return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

}  // namespace vorn
