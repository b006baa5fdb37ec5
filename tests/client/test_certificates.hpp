/*
 * Generates a fresh key and signs a certificate for it as a spec describes. The default spec gives
 * a self-signed certificate for localhost that is valid from an hour ago until a day from now.
 * Passing an earlier result as the issuer builds a chain, while other fields shift the validity,
 * drop names or swap the signing key. The checked OpenSSL steps throw std::runtime_error when they
 * fail.
 */
#pragma once
// Throw-away certificates for the fake TLS server: an ECDSA P-256 key and an X.509 v3 certificate, made with
// OpenSSL in memory.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vorn::test {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

struct TestCertificate {
  KeyPtr key;
  CertPtr cert;

  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
  }
};

struct CertificateSpec {
  std::string common_name = "VornDB test";               // empty: an empty subject, as the server generates
  std::string alt_names = "DNS:localhost,IP:127.0.0.1";  // empty: no subject alternative names
  bool is_ca = false;
  // Both ends are offsets from now: -7200 and -3600 give a certificate that expired an hour ago.
  long valid_from_seconds = -3600;  // relative to now
  long valid_to_seconds = 86400;
  const TestCertificate* issuer = nullptr;  // null: self-signed
  // A key other than the issuer's gives a certificate that names the issuer but fails verification
  // against its public key.
  const EVP_PKEY* signing_key = nullptr;    // null: the issuer's key (or the own key when self-signed)
};

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline void add_extension(X509* cert, X509V3_CTX* context, int nid, const std::string& value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
  check(extension != nullptr, "extension");
  // The certificate stores its own copy, so the extension is still ours to free; -1 appends it.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

inline TestCertificate make_certificate(const CertificateSpec& spec) {
  static long serial = 1;
  TestCertificate made{KeyPtr(EVP_EC_gen("P-256")), CertPtr(X509_new())};
  check(made.key && made.cert, "allocation");
  X509* cert = made.cert.get();
  // X.509 versions count from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), spec.valid_from_seconds);
  X509_gmtime_adj(X509_getm_notAfter(cert), spec.valid_to_seconds);
  X509_NAME* subject = X509_get_subject_name(cert);
  if (!spec.common_name.empty()) {
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  }
  X509* issuer_cert = spec.issuer ? spec.issuer->cert.get() : cert;
  // When self-signed, the issuer name is the certificate's own subject, so the subject has to be
  // filled in before this copy.
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  X509_set_pubkey(cert, made.key.get());

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer_cert, cert, nullptr, nullptr, 0);
  if (!spec.alt_names.empty()) add_extension(cert, &context, NID_subject_alt_name, spec.alt_names);
  if (spec.is_ca) {
    add_extension(cert, &context, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  const EVP_PKEY* signer = spec.signing_key ? spec.signing_key
                           : spec.issuer    ? spec.issuer->key.get()
                                            : made.key.get();
  // Signing comes last because the signature covers every field and extension set above.
  // X509_sign() returns the signature's size, or 0 on failure.
  check(X509_sign(cert, const_cast<EVP_PKEY*>(signer), EVP_sha256()) > 0, "signature");
  return made;
}

}  // namespace vorn::test
