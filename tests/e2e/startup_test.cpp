// Start-up of the real program: the first start in an empty folder, its certificate as openssl sees it,
// and the start-up failures with their exit codes and messages.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "e2e/support/server_fixture.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultSettings =
    "\n"
    "# VornDB Configuration File\n"
    "\n"
    "[server]\n"
    "host = \"0.0.0.0\"\n"
    "port = 8888\n"
    "cert_file = \"certs/server.crt\"\n"
    "key_file = \"certs/server.key\"\n"
    "\n"
    "[storage]\n"
    "data_dir = \"data\"\n"
    "\n"
    "[logging]\n"
    "enabled = false\n"
    "log_dir = \"logs\"\n"
    "# Maximum log size in Megabytes (MB). \n"
    "# If this limit is reached, logging stops automatically.\n"
    "max_log_size_mb = 50\n"
    "level = \"info\"\n";

constexpr std::string_view kCertificateLines =
    "INFO: Generating new self-signed SSL certificate for the server...\n"
    "INFO: SSL certificate and private key generated successfully.\n";

// Runs a shell command; its standard output and exit code.
std::pair<std::string, int> run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Seconds since 1970 of an openssl date such as "Dec 16 10:44:00 2026 GMT".
std::time_t openssl_time(const std::string& text) {
  std::tm parts{};
  ::strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &parts);
  return ::timegm(&parts);
}

// What a server with the built-in admin password and column-file key says on standard error once it is up.
constexpr std::string_view kSecretWarnings =
    "WARNING: server.admin_password is still the built-in password: set admin_password in the [server] "
    "section of vorndb.toml or VORNDB__SERVER__ADMIN_PASSWORD before the first start (the user admin gets "
    "it when the data folder has no such user)\n"
    "WARNING: storage.cipher_key is still the built-in key: set cipher_key (32 bytes) in the [storage] "
    "section of vorndb.toml or VORNDB__STORAGE__CIPHER_KEY before the first start (column files can be "
    "read only with the key they were written with)\n";

class StartupTest : public ::testing::Test {
 protected:
  // A first start in the folder, stopped again, so that its settings file and certificate exist.
  void start_once() {
    ServerProcess first(dir_.path(), free_port());
    first.start_and_wait();
    ASSERT_EQ(first.stop(), 0);
  }

  test::TempDir dir_;
};

TEST_F(StartupTest, FirstStartWritesTheDefaultsAndPrintsOnlyTheCertificateLines) {
  ServerProcess server(dir_.path(), free_port());
  server.start_and_wait();
  EXPECT_EQ(read_text(dir_ / "vorndb.toml"), kDefaultSettings);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "certs" / "server.key"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data" / "system"));
  EXPECT_NE(read_text(dir_ / "data" / "users.json").find("\"admin\""), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "logs" / "vorndb.log"), 0u);
  auto admin = admin_client(server);
  EXPECT_EQ(admin->protocol_version(), "TLSv1.3");
  ASSERT_EQ(server.stop(), 0);
  EXPECT_EQ(server.stdout_text(), kCertificateLines);
  EXPECT_EQ(server.stderr_text(), std::string(kSecretWarnings));

  // A second start keeps the certificate and prints nothing.
  const std::string certificate = read_text(server.cert_file());
  ServerProcess again(dir_.path(), free_port());
  again.start_and_wait();
  ASSERT_EQ(again.stop(), 0);
  EXPECT_EQ(again.stdout_text(), "");
  EXPECT_EQ(read_text(again.cert_file()), certificate);
}

TEST_F(StartupTest, GeneratedCertificateIsForLocalhostAndCompletesAVerifiedHandshake) {
  ServerProcess server(dir_.path(), free_port());
  server.start_and_wait();
  const std::string cert = server.cert_file().string();

  auto [text, text_status] = run_command("openssl x509 -noout -text -in " + cert);
  ASSERT_EQ(text_status, 0);
  for (const char* expected : {"DNS:localhost, IP Address:127.0.0.1", "ASN1 OID: prime256v1",
                               "Signature Algorithm: ecdsa-with-SHA256", "Subject: \n", "Issuer: \n"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " not in\n" << text;
  }
  auto [dates, dates_status] = run_command("openssl x509 -noout -startdate -enddate -in " + cert);
  ASSERT_EQ(dates_status, 0);
  const std::string not_before = dates.substr(dates.find("notBefore=") + 10, dates.find('\n') - 10);
  const std::string not_after = dates.substr(dates.find("notAfter=") + 9);
  EXPECT_EQ(openssl_time(not_after) - openssl_time(not_before), 3650 * 86400) << dates;
  EXPECT_LE(std::abs(std::time(nullptr) - openssl_time(not_before)), 120) << dates;

  auto [handshake, handshake_status] =
      run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
                  " -servername localhost -verify_hostname localhost -verify_return_error -CAfile " + cert +
                  " </dev/null 2>&1");
  EXPECT_EQ(handshake_status, 0) << handshake;
  EXPECT_NE(handshake.find("Verify return code: 0 (ok)"), std::string::npos) << handshake;
  EXPECT_NE(handshake.find("TLSv1.3"), std::string::npos) << handshake;

  auto [wrong_name, wrong_status] =
      run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
                  " -verify_hostname example.com -verify_return_error -CAfile " + cert + " </dev/null 2>&1");
  EXPECT_NE(wrong_status, 0) << wrong_name;
}

// The data, the log and the settings are the server account's alone, whatever the umask: files 0600,
// folders 0700 (the certificate is public and keeps the umask's rights; its key is owner-only).
TEST_F(StartupTest, DataLogAndSettingsAreCreatedOwnerOnly) {
  const mode_t old_umask = ::umask(022);
  ServerProcess server(dir_.path(), free_port(), {{"VORNDB__LOGGING__ENABLED", "true"}});
  server.start_and_wait();
  ::umask(old_umask);
  {
    auto admin = admin_client(server);
    ASSERT_EQ(admin->ask("CREATE DATABASE shop"), "Query OK. Database 'shop' created.");
    ASSERT_EQ(admin->ask("USE shop"), "Database changed to 'shop'.");
    ASSERT_EQ(admin->ask("CREATE TABLE t (id SERIAL PRIMARY KEY, n INT)"), "Query OK. Table 't' created.");
    ASSERT_EQ(admin->ask("INSERT INTO t (n) VALUES (1)"), "Inserted 1 rows");
    ASSERT_EQ(admin->ask("BACKUP 'kept'"), "Backup Successful.\nLocation: kept");
  }
  ASSERT_EQ(server.stop(), 0);  // the stop flushes the row into the column files

  int files = 0;
  int folders = 0;
  auto expect_private = [&](const std::filesystem::path& path) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    const mode_t mode = info.st_mode & 07777;
    if (S_ISDIR(info.st_mode)) {
      ++folders;
      EXPECT_EQ(mode, 0700u) << path;
    } else {
      ++files;
      EXPECT_EQ(mode, 0600u) << path;
    }
  };
  expect_private(dir_ / "vorndb.toml");
  expect_private(dir_ / "certs" / "server.key");
  for (const char* top : {"data", "logs"}) {
    expect_private(dir_ / top);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / top)) {
      expect_private(entry.path());
    }
  }
  // users.json, system.cat, the log, each database's log, catalog and column files, the backup's copies.
  EXPECT_GE(files, 10);
  EXPECT_GE(folders, 6);
}

TEST_F(StartupTest, FailuresEndWithTheirExitCodeAndMessage) {
  start_once();
  const std::string certificate = read_text(dir_ / "certs" / "server.crt");
  const std::string key = read_text(dir_ / "certs" / "server.key");
  const std::string broken_key = "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n";
  const std::string broken_certificate = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  const std::string defaults(kDefaultSettings);
  struct Case {
    const char* name;
    std::string settings;  // the whole vorndb.toml
    std::string cert_file;
    std::string key_file;
    std::string stderr_start;
  } cases[] = {
      {"settings file that is not TOML", "[server\nport = = 1\n", certificate, key,
       "Critical: Failed to load configuration: "},
      {"certificate file with a broken section", defaults, broken_certificate, key, "Failed to load certs: "},
      {"key file holding only a certificate", defaults, certificate, certificate,
       "Failed to load keys: No valid private key found in file"},
      {"key file with a broken section", defaults, certificate, broken_key, "Failed to parse private key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir_ / "vorndb.toml", c.settings);
    write_text(dir_ / "certs" / "server.crt", c.cert_file);
    write_text(dir_ / "certs" / "server.key", c.key_file);
    ServerProcess server(dir_.path(), free_port());
    server.start();
    EXPECT_EQ(server.wait_for_exit(), 101);
    EXPECT_EQ(server.stderr_text().rfind(c.stderr_start, 0), 0u) << server.stderr_text();
    EXPECT_EQ(server.stdout_text(), "");
  }
}

// Read as empty, a damaged database list or users file would hide every database or user, and the next
// change would write over it: the server does not start, says which file and what to do, and leaves it.
TEST_F(StartupTest, DamagedCatalogFilesStopTheStartAndStayAsTheyAre) {
  start_once();
  for (const char* file : {"system.cat", "users.json"}) {
    SCOPED_TRACE(file);
    const std::filesystem::path path = dir_ / "data" / file;
    const std::string good = read_text(path);
    const std::string damaged = good.substr(0, good.size() - 2);
    write_text(path, damaged);
    ServerProcess server(dir_.path(), free_port());
    server.start();
    EXPECT_EQ(server.wait_for_exit(), 101);
    const std::string message = server.stderr_text();
    EXPECT_EQ(message.rfind("Critical: Failed to open the system catalog: ", 0), 0u) << message;
    EXPECT_NE(message.find(std::string("data/") + file), std::string::npos) << message;
    EXPECT_NE(message.find("move it aside"), std::string::npos) << message;
    EXPECT_EQ(read_text(path), damaged);
    write_text(path, good);
  }
}

// A start that cannot serve is a failed start: a busy port or a certificate folder that cannot be made
// ends with 101, like every other start-up failure, and says why on standard error even with logging off
// (the log, when on, has the same ERROR event). Ending with 0 and no word would tell a supervisor that the
// server had run and stopped normally.
TEST_F(StartupTest, PortTakenOrCertificateFolderNotCreatableEndWith101AndTheirMessage) {
  start_once();
  const std::uint16_t port = free_port();
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  write_text(dir_ / "blocker", "a file where the certificate folder should be");

  const std::string bind_failure =
      "Network Failure: Could not bind to 127.0.0.1:" + std::to_string(port) + ": Address already in use";
  struct Case {
    const char* name;
    ServerProcess::Env env;
    std::uint16_t port;
    std::string message;  // the start of the one line on standard error and of the ERROR event
    std::string out;
  } cases[] = {
      {"port taken, logging off", {}, port, bind_failure, ""},
      {"port taken, logging on", {{"VORNDB__LOGGING__ENABLED", "true"}}, port, bind_failure, ""},
      {"certificate folder not creatable",
       {{"VORNDB__LOGGING__ENABLED", "true"}, {"VORNDB__SERVER__CERT_FILE", "blocker/server.crt"}},
       free_port(),
       "Security Failure: Could not ensure SSL certificates: ",
       std::string(kCertificateLines.substr(0, kCertificateLines.find('\n') + 1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "logs" / "vorndb.log");
    ServerProcess server(dir_.path(), c.port, c.env);
    server.start();
    EXPECT_EQ(server.wait_for_exit(), 101);
    EXPECT_EQ(server.stdout_text(), c.out);
    const std::string error = server.stderr_text();
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    const std::string log = server.log_text();
    if (c.env.empty()) {
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_EQ(count_lines_with(log, "VORNDB v12.2.2 - High-Performance Secure Engine Starting..."), 1) << log;
    EXPECT_EQ(count_lines_with(log, "ERROR ThreadId(01) vorndb: "), 1) << log;
    EXPECT_EQ(count_lines_with(log, c.message), 1) << log;
  }
  ::close(taken);
}

// The built-in admin password and column-file key are public: a server that starts with either says so on
// standard error and in the log, naming the setting and how to set it; one with both set says nothing.
TEST_F(StartupTest, BuiltInSecretsAreWarnedAboutUntilBothAreSet) {
  struct Case {
    const char* name;
    ServerProcess::Env env;
    std::string warnings;
  } cases[] = {
      {"both built in", {}, std::string(kSecretWarnings)},
      {"password set",
       {{"VORNDB__SERVER__ADMIN_PASSWORD", "a-long-local-secret"}},
       std::string(kSecretWarnings.substr(kSecretWarnings.find("WARNING: storage")))},
      {"both set",
       {{"VORNDB__SERVER__ADMIN_PASSWORD", "a-long-local-secret"},
        {"VORNDB__STORAGE__CIPHER_KEY", "0123456789abcdef0123456789abcdef"}},
       ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    c.env.emplace_back("VORNDB__LOGGING__ENABLED", "true");
    ServerProcess server(dir.path(), free_port(), c.env);
    server.start_and_wait();
    ASSERT_EQ(server.stop(), 0);
    EXPECT_EQ(server.stderr_text(), c.warnings);
    const std::string log = server.log_text();
    EXPECT_EQ(count_lines_with(log, " WARN ThreadId("),
              std::count(c.warnings.begin(), c.warnings.end(), '\n'))
        << log;
    if (!c.warnings.empty()) {
      EXPECT_NE(log.find(c.warnings.substr(0, 80)), std::string::npos) << log;
    }
  }
}

// A thread that cannot be started at start-up (the runtime's, the log's, the heap trimmer, the Argon2
// memory pool's, the flusher) ends the start with 101 and a message, never with an abort. The server runs
// as an account of its own under a lowered process limit; each limit in the sweep lets a few more threads
// start, so the failure moves from one thread to the next until the server starts.
TEST_F(StartupTest, AThreadThatCannotStartEndsTheStartWith101) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as an account of its own";
#if defined(__SANITIZE_ADDRESS__)
  // LeakSanitizer starts a thread of its own when the process ends, which the lowered limit refuses too:
  // the sanitized server then aborts instead of exiting; the plain and ThreadSanitizer builds check it.
  GTEST_SKIP() << "LeakSanitizer cannot end a process whose thread limit is reached";
#endif
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(dir_.path().c_str(), kNobody, kNobody), 0);
  int failed = 0;
  bool started = false;
  for (rlim_t threads = 1; threads <= 40 && !started; ++threads) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    ServerProcess server(dir_.path(), free_port());
    server.limit(RLIMIT_NPROC, threads);
    server.run_as(kNobody, kNobody);
    server.start();
    if (server.wait_until_listening()) {
      started = true;
      ASSERT_EQ(server.stop(), 0);
      continue;
    }
    const std::optional<int> code = server.wait_for_exit();
    if (code == 126 || code == 127) continue;  // the limit did not even let the process start
    ASSERT_EQ(code, 101) << server.stderr_text();
    const std::string error = server.stderr_without_secret_warnings();
    const bool known = error.starts_with("failed to spawn thread: ") ||
                       error.starts_with("Failed building the Runtime: ") ||
                       error.starts_with("Failed to start the ");
    EXPECT_TRUE(known) << error;
    ++failed;
  }
  EXPECT_TRUE(started);
  EXPECT_GE(failed, 3);
}

}  // namespace
}  // namespace vorn::e2e
