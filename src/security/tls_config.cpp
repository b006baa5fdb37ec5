/*
 * Turns a certificate file and a key file into a server TLS context. Both go through
 * read_pem_file, which splits a file into labelled DER sections; load_certs keeps the
 * certificates, read_private_key the first usable key. make_server_tls_context then creates the
 * context, and configure applies versions, suites, chain and key to it, in that order. OpenSSL's
 * error queue is shared state here: it is emptied before the sections are parsed and before the
 * context is built, so that old entries do not end up in a new error text.
 */
#include "security/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "security/openssl_handles.hpp"

namespace vorn::security {
namespace {

namespace fs = std::filesystem;

struct PemSection {
  std::string label;
  std::string der;
  bool has_headers = false;  // "Proc-Type: 4,ENCRYPTED" and the like
};

// The PEM sections of a file in order. `malformed` tells a damaged section from an unreadable file.
struct PemFile {
  std::vector<PemSection> sections;
  std::string error;
  bool malformed = false;
};

// Far more than a key or a chain of certificates takes; a larger file is no PEM file the server can use,
// and reading it whole (a device, a log put there by mistake) would take the memory it has.
constexpr std::size_t kMaxPemFileBytes = 1 << 20;

PemFile read_pem_file(const fs::path& path) {
  PemFile file;
  std::ifstream in(path, std::ios::binary);
  // One byte more than the limit tells a file that just fits from one that is too large: 1048576
  // bytes pass, 1048577 are refused.
  std::string text(kMaxPemFileBytes + 1, '\0');
  if (in) in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets both fail and eof, which is the usual case; failure
  // without eof means it could not be opened or read.
  if (!in && !in.eof()) {
    file.error = "cannot read " + path.string() + ": " + std::strerror(errno);
    return file;
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxPemFileBytes) {
    file.error = path.string() + " is larger than " + std::to_string(kMaxPemFileBytes) +
                 " bytes, more than any PEM certificate or key file";
    return file;
  }
  // The BIO reads `text` in place without a copy, so `text` must outlive it.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    file.error = openssl_error("cannot read " + path.string());
    return file;
  }
  // The loop recognises the end of the file by the last queued error, so older entries must go
  // first.
  ERR_clear_error();
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long reason = ERR_peek_last_error();
      if (ERR_GET_LIB(reason) == ERR_LIB_PEM && ERR_GET_REASON(reason) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // no further section: the normal end of the file
      } else {
        file.malformed = true;
        file.error = openssl_error("malformed PEM section in " + path.string());
      }
      return file;
    }
    // PEM_read_bio allocates all three buffers for the caller; the section takes copies, then they
    // are freed.
    file.sections.push_back(
        {name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)),
         header != nullptr && header[0] != '\0'});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

std::optional<PrivateKeyKind> key_kind(const PemSection& section) {
  if (section.has_headers) return {};  // an encrypted legacy key cannot be used
  if (section.label == "RSA PRIVATE KEY") return PrivateKeyKind::Pkcs1Rsa;
  if (section.label == "PRIVATE KEY") return PrivateKeyKind::Pkcs8;
  if (section.label == "EC PRIVATE KEY") return PrivateKeyKind::Sec1Ec;
  return {};
}

// Either `key` is set or `error` says why not; `malformed` lets load_server_tls choose its prefix.
struct KeyRead {
  std::optional<PrivateKeyDer> key;
  std::string error;
  bool malformed = false;
};

// The whole file is parsed before a key is picked, so a malformed section fails it even when it
// follows a usable key.
KeyRead read_private_key(const fs::path& path) {
  PemFile file = read_pem_file(path);
  KeyRead read;
  if (!file.error.empty()) {
    read.error = std::move(file.error);
    read.malformed = file.malformed;
    return read;
  }
  for (PemSection& section : file.sections) {
    if (auto kind = key_kind(section)) {
      read.key = PrivateKeyDer{*kind, std::move(section.der)};
      return read;
    }
  }
  read.error = "No valid private key found in file";
  return read;
}

// Gives null when the bytes do not decode; OpenSSL's reason stays queued for the caller's error
// text. The d2i calls advance the pointer they get, hence the local `bytes`.
PkeyPtr decode_key(const PrivateKeyDer& key) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(key.der.data());
  const long length = static_cast<long>(key.der.size());
  switch (key.kind) {
    case PrivateKeyKind::Pkcs1Rsa:
      return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &bytes, length));
    case PrivateKeyKind::Sec1Ec:
      return PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &bytes, length));
    case PrivateKeyKind::Pkcs8: {
      // PKCS#8 names its own algorithm, so no key type is passed; the intermediate structure is
      // freed once the key is extracted.
      Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &bytes, length));
      return PkeyPtr(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    }
  }
  return nullptr;
}

X509Ptr decode_certificate(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
}

Status configure(SSL_CTX* context, const std::vector<std::string>& cert_chain, const PrivateKeyDer& key) {
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
    return Status::error(openssl_error("cannot limit the TLS versions"));
  }
  // TLS 1.2 offers only forward-secret AEAD suites; OpenSSL's default list adds CBC suites with SHA-1
  // MACs and suites without ECDHE. TLS 1.3 keeps its default suites, which are all AEAD.
  if (SSL_CTX_set_cipher_list(context, kTls12CipherSuites) != 1) {
    return Status::error(openssl_error("cannot set the TLS 1.2 cipher suites"));
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  if (cert_chain.empty()) return Status::error("the certificate file holds no certificate");
  for (std::size_t i = 0; i < cert_chain.size(); ++i) {
    X509Ptr certificate = decode_certificate(cert_chain[i]);
    if (!certificate) return Status::error(openssl_error("invalid certificate " + std::to_string(i + 1)));
    // The first entry is the server's own certificate, the rest its chain, which OpenSSL attaches
    // to the certificate set before. Both calls take their own reference, so the handle can
    // release its own at the end of each pass.
    const int used = i == 0 ? SSL_CTX_use_certificate(context, certificate.get())
                            : static_cast<int>(SSL_CTX_add1_chain_cert(context, certificate.get()));
    if (used != 1) return Status::error(openssl_error("certificate " + std::to_string(i + 1) + " refused"));
  }
  PkeyPtr private_key = decode_key(key);
  if (!private_key) return Status::error(openssl_error("invalid private key"));
  if (SSL_CTX_use_PrivateKey(context, private_key.get()) != 1) {
    return Status::error(openssl_error("private key refused"));
  }
  // Compares the key with the certificate loaded above, so a mixed-up pair stops here and not at
  // the first handshake.
  if (SSL_CTX_check_private_key(context) != 1) {
    return Status::error(openssl_error("the private key does not match the certificate"));
  }
  return Status::ok();
}

}  // namespace

Result<std::vector<std::string>> load_certs(const fs::path& path) {
  PemFile file = read_pem_file(path);
  if (!file.error.empty()) return make_error(std::move(file.error));
  std::vector<std::string> chain;
  // File order is kept, since configure takes the first certificate as the server's own.
  for (PemSection& section : file.sections) {
    if (section.label == "CERTIFICATE") chain.push_back(std::move(section.der));
  }
  return chain;
}

// Drops the `malformed` flag; load_server_tls calls read_private_key itself because it needs it.
Result<PrivateKeyDer> load_private_key(const fs::path& path) {
  KeyRead read = read_private_key(path);
  if (!read.key) return make_error(std::move(read.error));
  return std::move(*read.key);
}

Result<std::shared_ptr<asio::ssl::context>> make_server_tls_context(
    const std::vector<std::string>& cert_chain, const PrivateKeyDer& key) {
  ERR_clear_error();
  std::shared_ptr<asio::ssl::context> context;
  try {
    context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  } catch (const std::exception& error) {
    return make_error(std::string("cannot create the TLS context: ") + error.what());
  }
  if (Status status = configure(context->native_handle(), cert_chain, key); !status) return status;
  return context;
}

// The certificates come first, so when both files are bad only their error is reported. Errors of
// the last step pass through without a prefix.
Result<std::shared_ptr<asio::ssl::context>> load_server_tls(const fs::path& cert_file,
                                                            const fs::path& key_file) {
  auto chain = load_certs(cert_file);
  if (!chain) return make_error("Failed to load certs: " + chain.error());
  KeyRead key = read_private_key(key_file);
  if (!key.key) {
    return make_error((key.malformed ? "Failed to parse private key: " : "Failed to load keys: ") +
                      key.error);
  }
  return make_server_tls_context(*chain, *key.key);
}

}  // namespace vorn::security
