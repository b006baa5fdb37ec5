/*
 * Turns a PEM file into a list of trusted certificates and applies it to OpenSSL. Loading reads
 * the file whole and parses it section by section, keeping nothing if any certificate is damaged.
 * install() then sets chain checking for a whole context, while require_server_name() sets the
 * name check on a single connection; both must run before the handshake they are to govern.
 */
#include "lib/custom_cert_verifier.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "lib/error_text.hpp"

namespace vorn::client {
namespace {

// Reads in pieces of up to 4096 bytes, so a 10,000-byte file arrives as 4096, 4096 and 1808. A
// zero count means either end of file or failure, which ferror() tells apart; errno is saved first
// because fclose() may change it.
ClientResult<std::string> read_whole_file(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return ClientError::io(system_error_text(errno) + ": " + path.string());
  std::string contents;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) contents.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  const int error_number = errno;
  std::fclose(file);
  if (failed) return ClientError::io(system_error_text(error_number) + ": " + path.string());
  return contents;
}

}  // namespace

ClientResult<CustomCertVerifier> CustomCertVerifier::from_pem_file(
    const std::filesystem::path& trust_anchor) {
  auto contents = read_whole_file(trust_anchor);
  if (!contents) return contents.error();
  return from_pem(*contents, trust_anchor.string());
}

ClientResult<CustomCertVerifier> CustomCertVerifier::from_pem(std::string_view pem, std::string_view origin) {
  CustomCertVerifier verifier;
  // Errors left in the thread's queue by earlier calls would otherwise be taken for damage in this
  // file by the check after the loop.
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return ClientError::io(take_openssl_error("out of memory"));
  bool undecodable = false;
  while (!undecodable) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Ends the loop both at the end of the input and on a malformed section; the queued error
    // decides later which it was.
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      // d2i_X509 advances the pointer it is given, so it gets a copy and `data` still points at
      // the block to free.
      const unsigned char* cursor = data;
      X509* certificate = d2i_X509(nullptr, &cursor, length);
      if (certificate != nullptr) {
        verifier.trusted_.emplace_back(certificate);
      } else {
        // Sets a flag instead of returning, so the three buffers and the BIO are still freed.
        undecodable = true;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // PEM_read_bio ends with "no start line" once no further section follows; any other error is damage.
  const unsigned long last = ERR_peek_last_error();
  BIO_free(bio);
  ERR_clear_error();
  const bool damaged = undecodable || (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE);
  if (damaged) return ClientError::io("invalid certificate in trust anchor " + std::string(origin));
  // An empty file, or one holding only a private key, ends here: nothing is damaged, but there is
  // nothing to trust.
  if (verifier.trusted_.empty())
    return ClientError::io("no certificate found in trust anchor " + std::string(origin));
  return verifier;
}

ClientStatus CustomCertVerifier::install(SSL_CTX* context) const {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return ClientError::tls(take_openssl_error("cannot create the certificate store"));
  for (const auto& certificate : trusted_) {
    // The store takes its own reference to the certificate, so trusted_ keeps its ownership and
    // the verifier can be installed on further contexts.
    if (X509_STORE_add_cert(store, certificate.get()) != 1) {
      const unsigned long code = ERR_peek_last_error();
      // The same certificate twice in the file is harmless.
      if (ERR_GET_REASON(code) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        continue;
      }
      X509_STORE_free(store);
      return ClientError::tls(take_openssl_error("cannot add a trusted certificate"));
    }
  }
  SSL_CTX_set_cert_store(context, store);  // the context owns the store from here
  // On a client, SSL_VERIFY_PEER aborts the handshake when verification fails; the null callback
  // leaves OpenSSL's verdict unchanged.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return std::monostate{};
}

ClientStatus CustomCertVerifier::require_server_name(SSL* ssl) const {
  // Without this flag OpenSSL falls back to the subject's common name when the certificate has no
  // DNS alternative name.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  const std::string name(kServerName);
  if (SSL_set1_host(ssl, name.c_str()) != 1)
    return ClientError::tls(take_openssl_error("cannot set the server name"));
  return std::monostate{};
}

}  // namespace vorn::client
