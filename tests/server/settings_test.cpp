#include "lib/settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The default file, line by line, written out independently of the loader's constant.
std::string expected_default_text() {
  const char* lines[] = {"",
                         "# VornDB Configuration File",
                         "",
                         "[server]",
                         "host = \"0.0.0.0\"",
                         "port = 8888",
                         "cert_file = \"certs/server.crt\"",
                         "key_file = \"certs/server.key\"",
                         "",
                         "[storage]",
                         "data_dir = \"data\"",
                         "",
                         "[logging]",
                         "enabled = false",
                         "log_dir = \"logs\"",
                         "# Maximum log size in Megabytes (MB). ",
                         "# If this limit is reached, logging stops automatically.",
                         "max_log_size_mb = 50",
                         "level = \"info\""};
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\n";
  return text;
}

void expect_defaults(const Settings& s) {
  EXPECT_EQ(s.server.host, "0.0.0.0");
  EXPECT_EQ(s.server.port, 8888);
  EXPECT_EQ(s.server.cert_file, "certs/server.crt");
  EXPECT_EQ(s.server.key_file, "certs/server.key");
  EXPECT_EQ(s.server.admin_password, "pelto");
  EXPECT_EQ(s.storage.data_dir, "data");
  EXPECT_EQ(s.storage.cipher_key, "quiet_lantern_river_tokens_9x7zq");
  EXPECT_FALSE(s.logging.enabled);
  EXPECT_EQ(s.logging.log_dir, "logs");
  EXPECT_EQ(s.logging.max_log_size_mb, 50u);
  EXPECT_EQ(s.logging.level, "info");
}

class SettingsLoad : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "vorndb.toml"; }
  Result<Settings> load(const Environment& env = {}) { return Settings::load_from(file(), env); }
  test::TempDir dir_;
};

TEST_F(SettingsLoad, MissingFileIsWrittenWithTheDefaultTextAndDefaultsLoad) {
  auto settings = load();
  ASSERT_TRUE(settings.is_ok()) << settings.error();
  expect_defaults(*settings);
  const std::string written = test::read_file(file());
  EXPECT_EQ(written.size(), 334u);
  EXPECT_EQ(written, expected_default_text());
}

TEST_F(SettingsLoad, ExistingEmptyFileIsKeptAndGivesDefaults) {
  test::write_file(file(), "");
  auto settings = load();
  ASSERT_TRUE(settings.is_ok()) << settings.error();
  expect_defaults(*settings);
  EXPECT_EQ(test::read_file(file()), "");
}

TEST_F(SettingsLoad, FileThatIsNotUtf8IsTreatedAsAbsentAndKept) {
  test::write_file(file(), "[server]\nhost = \"\xFF\"\n");
  auto settings = load({{"VORNDB__SERVER__PORT", "9100"}});
  ASSERT_TRUE(settings.is_ok()) << settings.error();
  EXPECT_EQ(settings->server.host, "0.0.0.0");
  EXPECT_EQ(settings->server.port, 9100);
  EXPECT_EQ(test::read_file(file()), "[server]\nhost = \"\xFF\"\n");
}

struct LoadCase {
  const char* name;
  const char* file;
  Environment env;
  std::function<void(const Settings&)> check = {};  // for a load that works
  std::vector<std::string> error_parts = {};        // for a load that fails: texts the error must contain
};

TEST_F(SettingsLoad, LayersConversionsAndRefusals) {
  const std::string key31(31, 'k');
  const std::string key32_utf8 = "\xC3\xA9" + std::string(30, 'k');  // "é" is two bytes
  const LoadCase cases[] = {
      {"file sets port",
       "[server]\nport = 9000\n",
       {},
       [](const Settings& s) {
         EXPECT_EQ(s.server.port, 9000);
         EXPECT_EQ(s.server.host, "0.0.0.0");
         EXPECT_EQ(s.logging.level, "info");
       }},
      {"env beats file",
       "[server]\nport = 9000\n",
       {{"VORNDB__SERVER__PORT", "9100"}},
       [](const Settings& s) { EXPECT_EQ(s.server.port, 9100); }},
      {"env name in lower case",
       "[server]\nport = 9000\n",
       {{"vorndb__server__port", "9100"}},
       [](const Settings& s) { EXPECT_EQ(s.server.port, 9100); }},
      {"env name in mixed case",
       "",
       {{"Vorndb__Server__Port", "9101"}, {"vOrNdB__LOGGING__MAX_LOG_SIZE_MB", "7"}},
       [](const Settings& s) {
         EXPECT_EQ(s.server.port, 9101);
         EXPECT_EQ(s.logging.max_log_size_mb, 7u);
       }},
      {"single underscore after the prefix does not match",
       "",
       {{"VORNDB_SERVER__PORT", "9100"}},
       [](const Settings& s) { EXPECT_EQ(s.server.port, 8888); }},
      {"boolean words in any case",
       "",
       {{"VORNDB__LOGGING__ENABLED", "YES"}},
       [](const Settings& s) { EXPECT_TRUE(s.logging.enabled); }},
      {"boolean On",
       "",
       {{"VORNDB__LOGGING__ENABLED", "On"}},
       [](const Settings& s) { EXPECT_TRUE(s.logging.enabled); }},
      {"boolean 1",
       "",
       {{"VORNDB__LOGGING__ENABLED", "1"}},
       [](const Settings& s) { EXPECT_TRUE(s.logging.enabled); }},
      {"boolean TRUE",
       "",
       {{"VORNDB__LOGGING__ENABLED", "TRUE"}},
       [](const Settings& s) { EXPECT_TRUE(s.logging.enabled); }},
      {"boolean Off over a true file",
       "[logging]\nenabled = true\n",
       {{"VORNDB__LOGGING__ENABLED", "Off"}},
       [](const Settings& s) { EXPECT_FALSE(s.logging.enabled); }},
      {"empty host is kept",
       "",
       {{"VORNDB__SERVER__HOST", ""}},
       [](const Settings& s) { EXPECT_EQ(s.server.host, ""); }},
      {"unknown keys are ignored",
       "[server]\nextra = 1\n[other]\nx = \"y\"\n",
       {{"VORNDB__NOPE", "1"}, {"VORNDB__SERVER__EXTRA", "x"}, {"VORNDB__", "x"}},
       [](const Settings& s) { expect_defaults(s); }},
      {"port as quoted digits",
       "[server]\nport = \"9001\"\n",
       {},
       [](const Settings& s) { EXPECT_EQ(s.server.port, 9001); }},
      {"largest port",
       "[server]\nport = 65535\n",
       {},
       [](const Settings& s) { EXPECT_EQ(s.server.port, 65535); }},
      {"number and boolean for text fields take their written form",
       "[server]\nhost = 5\n[storage]\ndata_dir = true\n",
       {},
       [](const Settings& s) {
         EXPECT_EQ(s.server.host, "5");
         EXPECT_EQ(s.storage.data_dir, "true");
       }},
      {"any level text loads",
       "[logging]\nlevel = \"info=loud\"\n",
       {},
       [](const Settings& s) { EXPECT_EQ(s.logging.level, "info=loud"); }},
      {"largest log size",
       "",
       {{"VORNDB__LOGGING__MAX_LOG_SIZE_MB", "18446744073709551615"}},
       [](const Settings& s) {
         EXPECT_EQ(s.logging.max_log_size_mb, 18446744073709551615u);
         EXPECT_EQ(s.logging.max_log_bytes(), 18446744073709551615u);
       }},
      {"secrets from file and env",
       "[server]\nadmin_password = \"s3cret\"\n",
       {{"VORNDB__STORAGE__CIPHER_KEY", key32_utf8}},
       [key32_utf8](const Settings& s) {
         EXPECT_EQ(s.server.admin_password, "s3cret");
         EXPECT_EQ(s.storage.cipher_key, key32_utf8);
       }},

      {"empty port text", "", {{"VORNDB__SERVER__PORT", ""}}, {}, {"server.port", "VORNDB__SERVER__PORT"}},
      {"port that is no number", "", {{"VORNDB__SERVER__PORT", "80a"}}, {}, {"server.port", "\"80a\""}},
      {"negative port in file", "[server]\nport = -1\n", {}, {}, {"server.port", "vorndb.toml, line 2"}},
      {"port above 65535", "[server]\nport = 65536\n", {}, {}, {"server.port", "65536"}},
      {"log size beyond 64 bits",
       "",
       {{"VORNDB__LOGGING__MAX_LOG_SIZE_MB", "18446744073709551616"}},
       {},
       {"logging.max_log_size_mb"}},
      {"negative log size", "[logging]\nmax_log_size_mb = -5\n", {}, {}, {"logging.max_log_size_mb"}},
      {"boolean word outside the list",
       "",
       {{"VORNDB__LOGGING__ENABLED", "maybe"}},
       {},
       {"logging.enabled", "maybe"}},
      {"integer for the boolean in file", "[logging]\nenabled = 1\n", {}, {}, {"logging.enabled"}},
      {"array for a text field", "[server]\nhost = [\"a\"]\n", {}, {}, {"server.host", "sequence"}},
      {"section replaced from env",
       "",
       {{"VORNDB__SERVER", "x"}, {"VORNDB__SERVER__PORT", "1"}},
       {},
       {"struct ServerConfig", "VORNDB__SERVER"}},
      {"section replaced in file", "storage = 3\n", {}, {}, {"struct StorageConfig"}},
      {"file that is not TOML", "[server\nport = 1\n", {}, {}, {"vorndb.toml", "line 1"}},
      {"short cipher key",
       "",
       {{"VORNDB__STORAGE__CIPHER_KEY", key31}},
       {},
       {"storage.cipher_key", "31 bytes"}},
      {"long cipher key",
       "[storage]\ncipher_key = \"quiet_lantern_river_tokens_9x7zqX\"\n",
       {},
       {},
       {"storage.cipher_key", "33 bytes"}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(file(), c.file);
    auto settings = load(c.env);
    if (c.check) {
      ASSERT_TRUE(settings.is_ok()) << settings.error();
      c.check(*settings);
      continue;
    }
    ASSERT_FALSE(settings.is_ok());
    for (const std::string& part : c.error_parts)
      EXPECT_NE(settings.error().find(part), std::string::npos) << settings.error();
  }
}

TEST_F(SettingsLoad, RefusalsNeverShowTheSecrets) {
  test::write_file(file(), "[server]\nadmin_password = [\"hidden-password\"]\n");
  auto bad_password = load();
  ASSERT_FALSE(bad_password.is_ok());
  EXPECT_EQ(bad_password.error().find("hidden-password"), std::string::npos) << bad_password.error();

  test::write_file(file(), "");
  auto bad_key = load({{"VORNDB__STORAGE__CIPHER_KEY", "too-short-secret"}});
  ASSERT_FALSE(bad_key.is_ok());
  EXPECT_EQ(bad_key.error().find("too-short-secret"), std::string::npos) << bad_key.error();
}

// Settings::load reads the working directory and the real process environment.
TEST_F(SettingsLoad, LoadUsesTheWorkingDirectoryAndTheProcessEnvironment) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  ::setenv("vorndb__logging__LEVEL", "vorndb=debug", 1);
  auto settings = Settings::load();
  ::unsetenv("vorndb__logging__LEVEL");
  fs::current_path(previous);
  ASSERT_TRUE(settings.is_ok()) << settings.error();
  EXPECT_EQ(settings->logging.level, "vorndb=debug");
  EXPECT_EQ(test::read_file(file()), expected_default_text());
}

}  // namespace
}  // namespace vorn
