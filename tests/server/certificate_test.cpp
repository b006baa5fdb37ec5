/*
 * Runs ensure_certificates on real files in temporary folders and checks what it leaves on disk,
 * what it prints and what Status it returns. The helpers turn PEM text back into OpenSSL objects,
 * so the tests judge the parsed certificate and key as well as the raw bytes. The first test
 * examines a fresh pair in detail; the others cover pairs that already exist in whole or in part,
 * a key that cannot be written, and two runs compared with each other. Each test builds its own
 * folder, so no files carry over between them.
 */
#include "security/certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <sstream>

#include "support/temp_dir.hpp"

namespace vorn::security {
namespace {

namespace fs = std::filesystem;

// The tests compare the whole console stream with these texts, so wording, order and line ends all
// count. A run that fails after starting prints only the first.
const char* const kGenerating = "INFO: Generating new self-signed SSL certificate for the server...\n";
const char* const kGenerated = "INFO: SSL certificate and private key generated successfully.\n";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The memory BIO reads `pem` in place without copying it, so the string must outlive the BIO, as
// it does here. Text that holds no readable certificate gives null, which callers must check
// before use.
std::unique_ptr<X509, X509Free> parse_certificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::unique_ptr<EVP_PKEY, PkeyFree> parse_key(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  return std::unique_ptr<EVP_PKEY, PkeyFree>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// "DNS:localhost", "IP:127.0.0.1", ... in certificate order.
std::vector<std::string> subject_alt_names(X509* certificate, bool& critical) {
  // OpenSSL sets this to 1 for a critical extension, 0 for a non-critical one and a negative value
  // when it finds no single match. Only 1 counts as critical; a missing extension gives a null
  // list and so an empty result.
  int crit = -1;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, &crit, nullptr));
  critical = crit == 1;
  std::vector<std::string> out;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      // ASN.1 strings carry their own length, so the text is built from pointer and length and not
      // up to the first zero byte.
      out.push_back("DNS:" +
                    std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName))));
    } else if (name->type == GEN_IPADD) {
      const unsigned char* ip = ASN1_STRING_get0_data(name->d.iPAddress);
      std::ostringstream text;
      text << "IP:";
      for (int b = 0; b < ASN1_STRING_length(name->d.iPAddress); ++b) text << (b ? "." : "") << int(ip[b]);
      out.push_back(text.str());
    } else {
      // An entry of another kind still takes a place in the list, so an unexpected name makes the
      // comparison fail.
      out.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Every line of a PEM file ends with CR LF and holds at most 64 characters.
void expect_crlf_pem(const std::string& text, const std::string& label) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("-----BEGIN " + label + "-----\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("-----END " + label + "-----\r\n"), std::string::npos);
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') continue;
    if (text[i] != '\n') continue;
    // Guards the look at the previous character below. A failure here leaves only this helper; the
    // calling test goes on.
    ASSERT_GT(i, 0u);
    EXPECT_EQ(text[i - 1], '\r') << "bare LF at " << i;
    // Counts the characters before the CR: with a line starting at 0 and 64 characters long, CR is
    // at 64 and LF at 65, and 65 - 1 - 0 gives 64.
    EXPECT_LE(i - 1 - line_start, 64u);
    line_start = i + 1;
  }
  EXPECT_EQ(text.back(), '\n');
}

TEST(EnsureCertificates, MissingPairIsGeneratedSelfSignedForLocalhost) {
  test::TempDir dir;
  // Neither "a" nor "a/certs" exists yet, so the call has to create the nested folders too.
  const fs::path cert = dir / "a/certs/server.crt";
  const fs::path key = dir / "a/certs/server.key";
  std::ostringstream console;
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(ensure_certificates(cert, key, console).is_ok());
  EXPECT_EQ(console.str(), std::string(kGenerating) + kGenerated);

  const std::string cert_pem = test::read_file(cert);
  const std::string key_pem = test::read_file(key);
  expect_crlf_pem(cert_pem, "CERTIFICATE");
  expect_crlf_pem(key_pem, "PRIVATE KEY");

  auto certificate = parse_certificate(cert_pem);
  auto private_key = parse_key(key_pem);
  ASSERT_TRUE(certificate && private_key);
  EXPECT_EQ(X509_get_version(certificate.get()), X509_VERSION_3);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(certificate.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(certificate.get())), 0);
  bool critical = false;
  EXPECT_EQ(subject_alt_names(certificate.get(), critical),
            (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1"}));
  EXPECT_TRUE(critical) << "an empty subject needs a critical alternative name";
  EXPECT_EQ(X509_check_host(certificate.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(certificate.get(), "127.0.0.1", 0), 1);

  EXPECT_TRUE(EVP_PKEY_is_a(private_key.get(), "EC"));
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(private_key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                           nullptr),
            1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_private_key(certificate.get(), private_key.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_ecdsa_with_SHA256);
  // The signature verifies with the certificate's own key, which is what makes it self-signed; the
  // key check above only shows that the two files belong together.
  EXPECT_EQ(X509_verify(certificate.get(), private_key.get()), 1);

  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()),
                           X509_get0_notAfter(certificate.get())),
            1);
  // Ten times 365 days, with no leap days added; zero left-over seconds makes the span exact.
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(seconds, 0);
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(certificate.get()), nullptr), 0) << "valid from now";
  // X509_cmp_time reports an equal time as earlier, so the bound is one second back. With `before`
  // at 1000 and a certificate stamped 1000, comparing against 999 gives later and passes.
  std::time_t early = before - 1;
  EXPECT_GE(X509_cmp_time(X509_get0_notBefore(certificate.get()), &early), 0);

  struct stat info;
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(EnsureCertificates, ExistingPairIsLeftAloneAndAMissingHalfReplacesBoth) {
  struct Case {
    const char* name;
    bool cert_exists;
    bool key_exists;
    bool generates;
  };
  const Case cases[] = {
      {"both present, even empty", true, true, false},
      {"key missing", true, false, true},
      {"certificate missing", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path cert = dir / "server.crt";
    const fs::path key = dir / "server.key";
    // An empty certificate and a key that is not PEM show that the presence of the files decides,
    // not their content.
    if (c.cert_exists) test::write_file(cert, "");
    if (c.key_exists) {
      test::write_file(key, "old key");
      ::chmod(key.c_str(), 0644);
    }
    std::ostringstream console;
    ASSERT_TRUE(ensure_certificates(cert, key, console).is_ok());
    if (!c.generates) {
      EXPECT_EQ(console.str(), "");
      EXPECT_EQ(test::read_file(cert), "");
      EXPECT_EQ(test::read_file(key), "old key");
      continue;
    }
    EXPECT_EQ(console.str(), std::string(kGenerating) + kGenerated);
    auto certificate = parse_certificate(test::read_file(cert));
    auto private_key = parse_key(test::read_file(key));
    // The old key text could not be parsed, so a key that loads and matches the certificate proves
    // the surviving half was replaced as well.
    ASSERT_TRUE(certificate && private_key);
    EXPECT_EQ(X509_check_private_key(certificate.get(), private_key.get()), 1);
    struct stat info;
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "an older key file loses its wider rights";
  }
}

// Both folders are missing at the start, yet only the certificate's is created. The certificate is
// written before the key fails, and the success line is never printed. The lone certificate does
// not block a later call, since a missing key makes both files anew.
TEST(EnsureCertificates, KeyInAMissingFolderFailsAndLeavesTheNewCertificate) {
  test::TempDir dir;
  const fs::path cert = dir / "certs/server.crt";
  const fs::path key = dir / "keys/server.key";
  std::ostringstream console;
  const Status status = ensure_certificates(cert, key, console);
  ASSERT_FALSE(status.is_ok());
  EXPECT_NE(status.message().find("server.key"), std::string::npos) << status.message();
  EXPECT_EQ(console.str(), kGenerating);
  EXPECT_TRUE(parse_certificate(test::read_file(cert)));
  EXPECT_FALSE(fs::exists(key));
}

TEST(EnsureCertificates, EveryRunMakesANewKeyAndSerial) {
  test::TempDir dir;
  std::ostringstream console;
  // The two pairs need different names: a second call on the same paths would find the first pair
  // and leave it alone.
  ASSERT_TRUE(ensure_certificates(dir / "one.crt", dir / "one.key", console).is_ok());
  ASSERT_TRUE(ensure_certificates(dir / "two.crt", dir / "two.key", console).is_ok());
  auto one = parse_certificate(test::read_file(dir / "one.crt"));
  auto two = parse_certificate(test::read_file(dir / "two.crt"));
  ASSERT_TRUE(one && two);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(one.get()), X509_get0_serialNumber(two.get())), 0);
  EXPECT_NE(test::read_file(dir / "one.key"), test::read_file(dir / "two.key"));
}

}  // namespace
}  // namespace vorn::security
