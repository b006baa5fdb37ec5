/*
 * Keeps one process-wide key and runs OpenSSL's ChaCha20 over a caller's buffer in place. Key text
 * passes a length check before it becomes a key, both for the built-in default and for a
 * replacement. The cipher call takes its key and nonce as arguments and does not read the shared
 * key itself, so a caller fetches that key and passes it in.
 */
#include "storage/chacha20.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string>

namespace vorn::storage {

namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The key is built on the first call. Callers get a reference to this one object, so a later
// set_cipher_key also changes what earlier references from cipher_key() show.
CipherKey& process_key() {
  static CipherKey key = *cipher_key_from_text(kDefaultCipherKeyText);
  return key;
}

}  // namespace

Result<CipherKey> cipher_key_from_text(std::string_view text) {
  if (text.size() != kCipherKeySize) {
    return make_error("the cipher key must be exactly 32 bytes of UTF-8 text, not " +
                      std::to_string(text.size()));
  }
  CipherKey key{};
  std::memcpy(key.data(), text.data(), kCipherKeySize);
  return key;
}

Status set_cipher_key(std::string_view text) {
  Result<CipherKey> key = cipher_key_from_text(text);
  if (!key) return key.status();
  process_key() = *key;
  return Status::ok();
}

const CipherKey& cipher_key() { return process_key(); }

Status chacha20_xor(const CipherKey& key, const Nonce& nonce, char* data, std::size_t size) {
  // OpenSSL's ChaCha20 IV is the 32-bit little-endian block counter followed by the 96-bit nonce.
  std::uint8_t iv[16] = {0, 0, 0, 0};
  std::memcpy(iv + 4, nonce.data(), kNonceSize);
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv) != 1) {
    return Status::error("ChaCha20 set-up failed");
  }
  auto* bytes = reinterpret_cast<unsigned char*>(data);
  while (size > 0) {
    constexpr std::size_t kMaxChunk = std::size_t{1} << 30;  // OpenSSL takes int lengths
    // The context keeps its place in the key stream between updates, so chunks join without a
    // seam: 2.5 GiB goes as 1, 1 and 0.5 GiB. A failure part-way leaves the earlier chunks already
    // XORed.
    int chunk = static_cast<int>(size > kMaxChunk ? kMaxChunk : size);
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), bytes, &written, bytes, chunk) != 1 || written != chunk) {
      return Status::error("ChaCha20 failed");
    }
    bytes += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
  return Status::ok();
}

Result<Nonce> random_nonce() {
  Nonce nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return make_error("the random source failed");
  }
  return nonce;
}

}  // namespace vorn::storage
