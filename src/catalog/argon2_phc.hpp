#pragma once
// The Argon2id PHC string of a stored password hash, e.g.
//   $argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>
// with salt and hash in unpadded standard Base64 (docs/formats/catalogs.md, users.json).
//
// The reader is strict, since the text comes from a file that may be damaged: only Argon2id, only version 19,
// decimal parameters without leading zeros or signs, parameters, salt and hash within the bounds below, and
// Base64 whose unused trailing bits are zero, so every accepted text is the one the writer gives for its
// values. The bounds keep a damaged or hostile text from making a login take gigabytes or minutes.
//
// Pure functions; thread-safe.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

inline constexpr std::uint32_t kArgon2PhcMaxMemoryKib = 1u << 20;  // 1 GiB
inline constexpr std::uint32_t kArgon2PhcMaxIterations = 64;
inline constexpr std::uint32_t kArgon2PhcMaxParallelism = 64;
inline constexpr std::size_t kArgon2PhcMinSaltBytes = 8;
inline constexpr std::size_t kArgon2PhcMaxSaltBytes = 64;
inline constexpr std::size_t kArgon2PhcMinHashBytes = 4;
inline constexpr std::size_t kArgon2PhcMaxHashBytes = 64;

struct Argon2Phc {
  std::uint32_t memory_kib = 0;  // at least 8 per lane
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> hash;
};

// The values of an Argon2id version 19 PHC string, or nothing when the text is anything else or its values
// are out of bounds.
std::optional<Argon2Phc> parse_argon2id_phc(std::string_view text);

// The PHC string of the values. Precondition: they are within the bounds parse_argon2id_phc accepts.
std::string format_argon2id_phc(const Argon2Phc& phc);

}  // namespace vorn
