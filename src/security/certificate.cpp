/*
 * Makes sure a certificate file and a key file exist, generating a self-signed pair when either
 * cannot be found. ensure_certificates drives it: it checks both paths, builds key and certificate
 * in memory, and writes to disk only once both PEM texts are complete, so a failed generation
 * leaves existing files alone. The certificate is written first, the key second. OpenSSL failures
 * become a Status through openssl_error, file failures through the system's error text, and the
 * first failure ends the run.
 */
#include "security/certificate.hpp"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "security/openssl_handles.hpp"

namespace vorn::security {
namespace {

namespace fs = std::filesystem;

constexpr int kValidDays = 3650;

struct PemPair {
  std::string certificate;
  std::string private_key;
};

// RFC 7468 text with CR LF line ends.
std::string with_crlf(const std::string& text) {
  std::string out;
  // PEM body lines hold 64 characters, so about one CR is added per 65 bytes: ten full lines, 650
  // bytes, become 660, and 662 are reserved.
  out.reserve(text.size() + text.size() / 64 + 2);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Copies the text out, since BIO_get_mem_data only points into memory the BIO owns; the result
// outlives the BIO. An empty BIO counts as a failure.
Result<std::string> bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  if (length <= 0) return make_error(openssl_error("PEM encoding failed"));
  return with_crlf(std::string(data, static_cast<std::size_t>(length)));
}

// A positive random serial of 127 bits, well within the 20 octets RFC 5280 allows.
Status set_random_serial(X509* certificate) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Status::error(openssl_error("no random serial"));
  // Clearing the top bit keeps the number positive; setting the lowest bit of this leading byte
  // keeps it non-zero, so the serial always takes 16 bytes: 0x80 becomes 0x01, 0xFE becomes 0x7F.
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x01);
  BignumPtr serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) == nullptr) {
    return Status::error(openssl_error("cannot set the serial number"));
  }
  return Status::ok();
}

// RFC 5280 asks for a critical subject alternative name when the subject is empty.
Status add_subject_alt_names(X509* certificate) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509ExtensionPtr extension(
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "critical,DNS:localhost,IP:127.0.0.1"));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    return Status::error(openssl_error("cannot add the subject alternative names"));
  }
  return Status::ok();
}

// Fills in every field before signing, because the signature covers them all and a later change
// would invalidate it.
Result<PemPair> generate_self_signed() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return make_error(openssl_error("EC P-256 key generation failed"));
  X509Ptr certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
    return make_error(openssl_error("cannot create the certificate"));
  }
  if (Status status = set_random_serial(certificate.get()); !status) return status;
  // The subject and issuer stay as the empty names X509_new made.
  const std::time_t now = std::time(nullptr);
  if (ASN1_TIME_set(X509_getm_notBefore(certificate.get()), now) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(certificate.get()), now, kValidDays, 0) == nullptr) {
    return make_error(openssl_error("cannot set the validity"));
  }
  if (X509_set_pubkey(certificate.get(), key.get()) != 1)
    return make_error(openssl_error("cannot set the key"));
  if (Status status = add_subject_alt_names(certificate.get()); !status) return status;
  // X509_sign returns the signature's length, so only 0 means failure; a test against 1 would
  // reject good signatures.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
    return make_error(openssl_error("certificate signing failed"));
  }

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), certificate.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return make_error(openssl_error("PEM encoding failed"));
  }
  auto cert_pem = bio_text(cert_bio.get());
  if (!cert_pem) return cert_pem.status();
  auto key_pem = bio_text(key_bio.get());
  if (!key_pem) return key_pem.status();
  return PemPair{std::move(*cert_pem), std::move(*key_pem)};
}

// Any stat failure counts as missing. stat follows links, so a dangling link is missing too, while
// a directory counts as present.
bool has_file_information(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

Status write_certificate(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing first flushes the buffer, so the single check below catches a failed open, write or
  // flush.
  out.close();
  if (!out) return Status::error("cannot write " + path.string() + ": " + std::strerror(errno));
  return Status::ok();
}

// The key file gets owner-only rights before any key byte is in it, also when it existed before.
Status write_private_key(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::error("cannot write " + path.string() + ": " + std::strerror(errno));
  Status status;
  if (::fchmod(fd, 0600) != 0)
    status = Status::error("cannot restrict " + path.string() + ": " + std::strerror(errno));
  // A write may take only part of the text, so `done` moves on by what was accepted: of 240 bytes,
  // perhaps 100 and then 140. A failed fchmod skips the loop, so no key byte is written.
  for (std::size_t done = 0; status && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      status = Status::error("cannot write " + path.string() + ": " + std::strerror(errno));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Runs on every path past a successful open, so the descriptor is released; its error is
  // reported only when nothing failed earlier.
  if (::close(fd) != 0 && status)
    status = Status::error("cannot write " + path.string() + ": " + std::strerror(errno));
  return status;
}

}  // namespace

Status ensure_certificates(const fs::path& cert_path, const fs::path& key_path, std::ostream& console) {
  // One missing file replaces both, since a new key would not match an old certificate.
  if (has_file_information(cert_path) && has_file_information(key_path)) return Status::ok();
  console << "INFO: Generating new self-signed SSL certificate for the server..." << std::endl;
  auto pem = generate_self_signed();
  if (!pem) return pem.status();
  if (const fs::path folder = cert_path.parent_path(); !folder.empty()) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return Status::error("cannot create " + folder.string() + ": " + error.message());
  }
  if (Status status = write_certificate(cert_path, pem->certificate); !status) return status;
  if (Status status = write_private_key(key_path, pem->private_key); !status) return status;
  console << "INFO: SSL certificate and private key generated successfully." << std::endl;
  return Status::ok();
}

}  // namespace vorn::security
