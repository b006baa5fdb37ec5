// The check of the server's certificate: OpenSSL's standard chain verification against the certificates of
// a trust anchor file, plus the requirement that the end certificate names "localhost" among its subject
// alternative names (the subject's common name does not count).
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "vorndb/client.hpp"

namespace vorn::client {

class CustomCertVerifier {
 public:
  // Trusts the CERTIFICATE sections of a PEM file; other sections are skipped. Fails with an Io error when
  // the file cannot be read, a certificate section does not decode, or there is no certificate.
  static ClientResult<CustomCertVerifier> from_pem_file(const std::filesystem::path& trust_anchor);
  static ClientResult<CustomCertVerifier> from_pem(std::string_view pem, std::string_view origin);

  // Makes every handshake on `context` fail unless the server's chain leads to a trusted certificate and
  // each of its certificates is within its validity period.
  ClientStatus install(SSL_CTX* context) const;
  // Makes the handshake of `ssl` fail unless the end certificate names `kServerName`.
  ClientStatus require_server_name(SSL* ssl) const;

 private:
  struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
  };
  std::vector<std::unique_ptr<X509, X509Free>> trusted_;
};

}  // namespace vorn::client
