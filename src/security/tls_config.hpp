#pragma once
// The server's TLS set-up: PEM readers for the certificate chain and the private key, and the server
// context built from them (TLS 1.3 with OpenSSL's default suites, TLS 1.2 with kTls12CipherSuites only,
// the default groups, no client certificates). A PEM file larger than 1 MiB is refused unread. Start-up
// calls load_server_tls once; the context is then shared, read-only, by every
// session:  ConnectionIo io(std::move(socket), *context);  (lib/connection_io.hpp)
// Standard headers first, as in lib/connection_io.hpp.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/ssl/context.hpp>

#include "types/status.hpp"

namespace vorn::security {

// The TLS 1.2 suites offered: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305, for ECDSA and RSA keys.
inline constexpr const char* kTls12CipherSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

enum class PrivateKeyKind { Pkcs1Rsa, Pkcs8, Sec1Ec };

struct PrivateKeyDer {
  PrivateKeyKind kind = PrivateKeyKind::Pkcs8;
  std::string der;
};

// The DER bytes of every PEM section labelled CERTIFICATE, in file order; other sections are skipped and a
// file without certificates gives an empty list. An unreadable file or a malformed section is an error.
Result<std::vector<std::string>> load_certs(const std::filesystem::path& path);

// The first section labelled RSA PRIVATE KEY (PKCS#1), PRIVATE KEY (PKCS#8) or EC PRIVATE KEY (SEC1);
// other sections, encrypted keys among them, are skipped. Without one: "No valid private key found in file".
Result<PrivateKeyDer> load_private_key(const std::filesystem::path& path);

// Fails with OpenSSL's reason when it refuses the chain or the key (an empty chain, a key that does not
// decode or does not match the first certificate).
Result<std::shared_ptr<asio::ssl::context>> make_server_tls_context(
    const std::vector<std::string>& cert_chain, const PrivateKeyDer& key);

// Loads both files and builds the context. The error text is the whole fatal start-up line: "Failed to load
// certs: …", "Failed to load keys: …", "Failed to parse private key: …" (a malformed section in the key
// file) or OpenSSL's refusal.
Result<std::shared_ptr<asio::ssl::context>> load_server_tls(const std::filesystem::path& cert_file,
                                                            const std::filesystem::path& key_file);

}  // namespace vorn::security
