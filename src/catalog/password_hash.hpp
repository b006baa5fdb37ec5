#pragma once
// Argon2id password hashes in the PHC string form, e.g.
//   $argon2id$v=19$m=19456,t=2,p=1$<22 chars of salt>$<43 chars of hash>
// (unpadded standard Base64). One hash or check costs about 20 ms and 19 MiB, so callers that hold a shared
// lock hash and check outside it: `hash_password` before CREATE USER takes the catalog mutex, and the login
// fetches the stored string under the mutex and calls `verify_password_hash` after releasing it. The 19 MiB
// come from an Argon2MemoryPool, not from the heap, so they go back to the system soon after the logins stop.
//
// Thread safety: both functions may run on any number of threads at once.
#include <cstdint>
#include <string>
#include <string_view>

#include "types/status.hpp"

namespace vorn {

inline constexpr std::uint32_t kArgon2Version = 0x13;  // "v=19"
inline constexpr std::uint32_t kArgon2MemoryKib = 19456;
inline constexpr std::uint32_t kArgon2Iterations = 2;
inline constexpr std::uint32_t kArgon2Parallelism = 1;
inline constexpr std::size_t kArgon2SaltBytes = 16;
inline constexpr std::size_t kArgon2HashBytes = 32;

// Hashes the password with a fresh 16-byte salt from the operating system's random source. Fails only when
// the random source or the hash computation (memory) fails.
Result<std::string> hash_password(std::string_view password);

// Whether the password matches the PHC string, hashing it with the parameters and salt the string records
// and comparing in constant time. A string that parse_argon2id_phc (argon2_phc.hpp) rejects gives false.
bool verify_password_hash(std::string_view phc, std::string_view password);

}  // namespace vorn
