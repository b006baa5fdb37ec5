#include "catalog/password_hash.hpp"

#include <argon2.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "catalog/argon2_memory_pool.hpp"
#include "catalog/argon2_phc.hpp"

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

// Never destroyed: a hash may still run on another thread while the process exits.
Argon2MemoryPool& hash_memory_pool() {
  static Argon2MemoryPool* const pool =
      new Argon2MemoryPool(Argon2MemoryPool::Options{.block_bytes = std::size_t{kArgon2MemoryKib} * 1024});
  return *pool;
}

// The library reports a failed allocation by a null block; the return value is not read.
int allocate_hash_memory(std::uint8_t** memory, std::size_t bytes) {
  *memory = static_cast<std::uint8_t*>(hash_memory_pool().acquire(bytes));
  return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void free_hash_memory(std::uint8_t* memory, std::size_t bytes) {
  hash_memory_pool().give_back(memory, bytes);
}

// A context over the caller's buffers; the library only reads the password and the salt.
argon2_context make_context(const Argon2Phc& phc, std::string_view password,
                            std::vector<unsigned char>& out) {
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<std::uint32_t>(out.size());
  context.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = const_cast<std::uint8_t*>(phc.salt.data());
  context.saltlen = static_cast<std::uint32_t>(phc.salt.size());
  context.t_cost = phc.iterations;
  context.m_cost = phc.memory_kib;
  context.lanes = phc.parallelism;
  context.threads = 1;  // the lanes are computed one after another; threads change the time, not the hash
  context.version = ARGON2_VERSION_13;
  context.allocate_cbk = allocate_hash_memory;
  context.free_cbk = free_hash_memory;
  context.flags = ARGON2_DEFAULT_FLAGS;
  return context;
}

}  // namespace

Result<std::string> hash_password(std::string_view password) {
  if (password.size() > ARGON2_MAX_PWD_LENGTH) return make_error("password hash: password too long");
  Argon2Phc phc{kArgon2MemoryKib, kArgon2Iterations, kArgon2Parallelism,
                std::vector<unsigned char>(kArgon2SaltBytes), std::vector<unsigned char>(kArgon2HashBytes)};
  if (Status s = fill_from_os_random(phc.salt.data(), phc.salt.size()); !s) return s;
  argon2_context context = make_context(phc, password, phc.hash);
  int rc = argon2_ctx(&context, Argon2_id);
  if (rc != ARGON2_OK) return make_error(std::string("password hash: ") + argon2_error_message(rc));
  return format_argon2id_phc(phc);
}

bool verify_password_hash(std::string_view phc_text, std::string_view password) {
  std::optional<Argon2Phc> phc = parse_argon2id_phc(phc_text);
  if (!phc || password.size() > ARGON2_MAX_PWD_LENGTH) return false;
  std::vector<unsigned char> computed(phc->hash.size());
  argon2_context context = make_context(*phc, password, computed);
  // Hashes into `computed` and compares it with the stored hash in constant time.
  return argon2id_verify_ctx(&context, reinterpret_cast<const char*>(phc->hash.data())) == ARGON2_OK;
}

}  // namespace vorn
