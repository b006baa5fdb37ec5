#pragma once
// The stream cipher of the column files: ChaCha20 as in RFC 8439 (20 rounds, 256-bit key, 96-bit nonce,
// 32-bit block counter starting at 0), through OpenSSL. There is no authentication tag: deciphering under
// another key gives other bytes.
//
// Thread safety: every function may be called from any thread. The process-wide key is set once at start-up,
// before any column file is read or written.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "types/status.hpp"

namespace vorn::storage {

inline constexpr std::size_t kCipherKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;

using CipherKey = std::array<std::uint8_t, kCipherKeySize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;

// The built-in value of the setting storage.cipher_key.
inline constexpr std::string_view kDefaultCipherKeyText = "quiet_lantern_river_tokens_9x7zq";

// The key is the 32 bytes of the UTF-8 text; any other length is refused.
Result<CipherKey> cipher_key_from_text(std::string_view text);

// The process-wide key of the column files; it starts as the built-in default.
Status set_cipher_key(std::string_view text);
const CipherKey& cipher_key();

// XORs `size` bytes at `data` in place with the key stream of (key, nonce, counter 0). Enciphering and
// deciphering are the same operation. Fails only when OpenSSL does.
Status chacha20_xor(const CipherKey& key, const Nonce& nonce, char* data, std::size_t size);

// 12 bytes from the operating system's random source (OpenSSL's DRBG, seeded from it; per thread).
Result<Nonce> random_nonce();

}  // namespace vorn::storage
