#include "security/tls_config.hpp"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <sstream>

#include "security/certificate.hpp"
#include "support/temp_dir.hpp"

namespace vorn::security {
namespace {

namespace fs = std::filesystem;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string bio_string(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The key as PEM: "type-specific" gives PKCS#1 for RSA and SEC1 for EC, "PrivateKeyInfo" gives PKCS#8.
std::string key_pem(EVP_PKEY* key, const char* structure) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  OSSL_ENCODER_CTX* encoder =
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", structure, nullptr);
  EXPECT_EQ(OSSL_ENCODER_to_bio(encoder, bio.get()), 1);
  OSSL_ENCODER_CTX_free(encoder);
  return bio_string(bio.get());
}

std::string encrypted_key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  char passphrase[] = "secret";
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), passphrase, 6, nullptr, nullptr),
            1);
  return bio_string(bio.get());
}

std::string der_of(EVP_PKEY* key, const char* structure) {
  unsigned char* data = nullptr;
  std::size_t length = 0;
  OSSL_ENCODER_CTX* encoder =
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", structure, nullptr);
  EXPECT_EQ(OSSL_ENCODER_to_data(encoder, &data, &length), 1);
  OSSL_ENCODER_CTX_free(encoder);
  std::string der(reinterpret_cast<char*>(data), length);
  OPENSSL_free(data);
  return der;
}

// A self-signed certificate for `key`, as PEM.
std::string certificate_pem(EVP_PKEY* key) {
  X509* certificate = X509_new();
  X509_set_version(certificate, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  X509_set_pubkey(certificate, key);
  EXPECT_GT(X509_sign(certificate, key, EVP_sha256()), 0);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), certificate);
  X509_free(certificate);
  return bio_string(bio.get());
}

std::string der_of_certificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  unsigned char* data = nullptr;
  const int length = i2d_X509(certificate, &data);
  std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
  OPENSSL_free(data);
  X509_free(certificate);
  return der;
}

class TlsConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = new Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    ec_ = new Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
  }
  fs::path file(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    test::write_file(path, text);
    return path;
  }

  static Key* rsa_;
  static Key* ec_;
  test::TempDir dir_;
};
Key* TlsConfigTest::rsa_ = nullptr;
Key* TlsConfigTest::ec_ = nullptr;

TEST_F(TlsConfigTest, CertificatesAreCollectedInFileOrderAndOtherSectionsSkipped) {
  const std::string first = certificate_pem(rsa_->get());
  const std::string second = certificate_pem(ec_->get());
  const fs::path path = file("chain.pem", "explanatory text\n" + first +
                                              key_pem(ec_->get(), "PrivateKeyInfo") + "between\n" + second);
  auto chain = load_certs(path);
  ASSERT_TRUE(chain.is_ok()) << chain.error();
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_TRUE((*chain)[0] == der_of_certificate(first));
  EXPECT_TRUE((*chain)[1] == der_of_certificate(second));

  auto none = load_certs(file("empty.pem", ""));
  ASSERT_TRUE(none.is_ok()) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(load_certs(dir_ / "missing.pem").is_ok());
  EXPECT_FALSE(
      load_certs(file("bad.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n")).is_ok());
}

TEST_F(TlsConfigTest, FirstKeyOfTheThreeFormsIsFoundAndBuildsAContext) {
  const std::string rsa_cert = certificate_pem(rsa_->get());
  const std::string ec_cert = certificate_pem(ec_->get());
  struct Case {
    const char* name;
    std::string cert;
    std::string key_file;
    PrivateKeyKind kind;
    std::string der;
  };
  const Case cases[] = {
      {"PKCS#1 RSA after a certificate", rsa_cert, rsa_cert + key_pem(rsa_->get(), "type-specific"),
       PrivateKeyKind::Pkcs1Rsa, der_of(rsa_->get(), "type-specific")},
      {"PKCS#8 EC", ec_cert, key_pem(ec_->get(), "PrivateKeyInfo"), PrivateKeyKind::Pkcs8,
       der_of(ec_->get(), "PrivateKeyInfo")},
      {"PKCS#8 RSA", rsa_cert, key_pem(rsa_->get(), "PrivateKeyInfo"), PrivateKeyKind::Pkcs8,
       der_of(rsa_->get(), "PrivateKeyInfo")},
      {"SEC1 EC", ec_cert, key_pem(ec_->get(), "type-specific"), PrivateKeyKind::Sec1Ec,
       der_of(ec_->get(), "type-specific")},
      {"first of two keys wins", ec_cert,
       encrypted_key_pem(rsa_->get()) + key_pem(ec_->get(), "type-specific") +
           key_pem(rsa_->get(), "PrivateKeyInfo"),
       PrivateKeyKind::Sec1Ec, der_of(ec_->get(), "type-specific")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = load_private_key(file("key.pem", c.key_file));
    ASSERT_TRUE(key.is_ok()) << key.error();
    EXPECT_EQ(key->kind, c.kind);
    EXPECT_TRUE(key->der == c.der);
    auto context = load_server_tls(file("cert.pem", c.cert), dir_ / "key.pem");
    EXPECT_TRUE(context.is_ok()) << context.error();
  }
}

TEST_F(TlsConfigTest, StartUpRefusalsCarryTheirLeadingText) {
  const std::string ec_cert = certificate_pem(ec_->get());
  const std::string ec_key = key_pem(ec_->get(), "PrivateKeyInfo");
  struct Case {
    const char* name;
    std::optional<std::string> cert;  // none: the file is missing
    std::optional<std::string> key;
    std::string error_start;
  };
  const Case cases[] = {
      {"key file holds only a certificate", ec_cert, ec_cert,
       "Failed to load keys: No valid private key found in file"},
      {"only an encrypted key", ec_cert, encrypted_key_pem(ec_->get()),
       "Failed to load keys: No valid private key found in file"},
      {"empty key file", ec_cert, "", "Failed to load keys: No valid private key found in file"},
      {"missing key file", ec_cert, std::nullopt, "Failed to load keys: "},
      {"malformed section in the key file", ec_cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n",
       "Failed to parse private key: "},
      {"missing certificate file", std::nullopt, ec_key, "Failed to load certs: "},
      {"malformed certificate section", "-----BEGIN CERTIFICATE-----\n%%%\n-----END CERTIFICATE-----\n",
       ec_key, "Failed to load certs: "},
      {"no certificate at all", "", ec_key, "the certificate file holds no certificate"},
      {"key of another certificate", certificate_pem(rsa_->get()), ec_key,
       "the private key does not match the certificate"},
      {"key bytes that do not decode", ec_cert,
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "invalid private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    if (c.cert) test::write_file(dir / "cert.pem", *c.cert);
    if (c.key) test::write_file(dir / "key.pem", *c.key);
    auto context = load_server_tls(dir / "cert.pem", dir / "key.pem");
    ASSERT_FALSE(context.is_ok());
    EXPECT_EQ(context.error().rfind(c.error_start, 0), 0u) << context.error();
  }
}

// A PEM file is read only up to 1 MiB: a larger one is refused with its size named, unread beyond that.
TEST_F(TlsConfigTest, PemFilesLargerThanOneMibAreRefused) {
  test::TempDir dir;
  const std::string ec_cert = certificate_pem(ec_->get());
  const std::string ec_key = key_pem(ec_->get(), "PrivateKeyInfo");
  const std::string padding((1 << 20) + 1 - ec_key.size(), '\n');
  test::write_file(dir / "cert.pem", ec_cert);
  test::write_file(dir / "key.pem", ec_key + padding);
  auto context = load_server_tls(dir / "cert.pem", dir / "key.pem");
  ASSERT_FALSE(context.is_ok());
  EXPECT_EQ(context.error(), "Failed to load keys: " + (dir / "key.pem").string() +
                                 " is larger than 1048576 bytes, more than any PEM certificate or key file");
  test::write_file(dir / "key.pem", ec_key + padding.substr(1));  // exactly 1 MiB still loads
  EXPECT_TRUE(load_server_tls(dir / "cert.pem", dir / "key.pem").is_ok());
  test::write_file(dir / "cert.pem", ec_cert + std::string(1 << 20, '\n'));
  context = load_server_tls(dir / "cert.pem", dir / "key.pem");
  ASSERT_FALSE(context.is_ok());
  EXPECT_EQ(context.error().rfind("Failed to load certs: " + (dir / "cert.pem").string() + " is larger", 0),
            0u);
}

// Handshakes between the server context built from a generated pair and an OpenSSL client that trusts the
// certificate file.
class TlsHandshakeTest : public ::testing::Test {
 protected:
  struct Outcome {
    std::error_code server;
    std::error_code client;
    std::string version;
  };

  Outcome handshake(const std::function<void(asio::ssl::context&)>& set_up_client, const std::string& host) {
    std::ostringstream console;
    EXPECT_TRUE(ensure_certificates(dir_ / "server.crt", dir_ / "server.key", console).is_ok());
    auto server_context = load_server_tls(dir_ / "server.crt", dir_ / "server.key");
    EXPECT_TRUE(server_context.is_ok()) << server_context.error();
    asio::ssl::context client_context(asio::ssl::context::tls_client);
    client_context.load_verify_file((dir_ / "server.crt").string());
    client_context.set_verify_mode(asio::ssl::verify_peer);
    client_context.set_verify_callback(asio::ssl::host_name_verification(host));
    set_up_client(client_context);

    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ssl::stream<asio::ip::tcp::socket> client(io, client_context);
    SSL_set_tlsext_host_name(client.native_handle(), host.c_str());
    Outcome outcome;
    const auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::ssl::stream<asio::ip::tcp::socket> server(co_await acceptor.async_accept(asio::use_awaitable),
                                                          **server_context);
          std::tie(outcome.server) =
              co_await server.async_handshake(asio::ssl::stream_base::server, as_tuple);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await client.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
          std::tie(outcome.client) =
              co_await client.async_handshake(asio::ssl::stream_base::client, as_tuple);
          if (!outcome.client) outcome.version = SSL_get_version(client.native_handle());
          client.next_layer().close();
        },
        asio::detached);
    io.run();
    return outcome;
  }

  test::TempDir dir_;
};

TEST_F(TlsHandshakeTest, ClientTrustingTheGeneratedCertificateConnectsWithTls13And12) {
  const auto any = [](asio::ssl::context&) {};
  const auto tls12_only = [](asio::ssl::context& c) {
    SSL_CTX_set_max_proto_version(c.native_handle(), TLS1_2_VERSION);
  };
  // TLS 1.2 clients that offer one kind of suite only.
  const auto tls12_offering = [](const char* suites) {
    return [suites](asio::ssl::context& c) {
      SSL_CTX_set_max_proto_version(c.native_handle(), TLS1_2_VERSION);
      SSL_CTX_set_security_level(c.native_handle(), 0);
      SSL_CTX_set_cipher_list(c.native_handle(), suites);
    };
  };
  const auto tls11_only = [](asio::ssl::context& c) {
    SSL_CTX_set_security_level(c.native_handle(), 0);
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(c.native_handle(), TLS1_1_VERSION);
  };
  struct Case {
    const char* name;
    std::function<void(asio::ssl::context&)> client;
    std::string host;
    std::string version;  // empty: the handshake fails
  };
  const Case cases[] = {
      {"default client", any, "localhost", "TLSv1.3"},
      {"TLS 1.2 client", tls12_only, "localhost", "TLSv1.2"},
      {"TLS 1.2 client with ChaCha20-Poly1305 only", tls12_offering("ECDHE-ECDSA-CHACHA20-POLY1305"),
       "localhost", "TLSv1.2"},
      {"TLS 1.2 client with AES-GCM only", tls12_offering("ECDHE-ECDSA-AES256-GCM-SHA384"), "localhost",
       "TLSv1.2"},
      {"TLS 1.2 client with CBC and SHA-1 suites only is refused",
       tls12_offering("ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA256"), "localhost",
       ""},
      {"TLS 1.2 client without ECDHE is refused",
       tls12_offering("AES128-GCM-SHA256:DHE-RSA-AES128-GCM-SHA256"), "localhost", ""},
      {"TLS 1.1 client is refused", tls11_only, "localhost", ""},
      {"another host name fails the client's check", any, "example.com", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = handshake(c.client, c.host);
    if (c.version.empty()) {
      EXPECT_TRUE(outcome.client);
      EXPECT_TRUE(outcome.server);
      continue;
    }
    EXPECT_FALSE(outcome.client) << outcome.client.message();
    EXPECT_FALSE(outcome.server) << outcome.server.message();
    EXPECT_EQ(outcome.version, c.version);
  }
}

}  // namespace
}  // namespace vorn::security
