// The shell's two settings from the environment, against the real server: the password sent at login and the
// certificate trusted for the server, with the failure line and exit code when the connection cannot be made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/test_certificates.hpp"
#include "e2e/support/shell_fixture.hpp"

namespace vorn::e2e {
namespace {

using ShellSettings = ShellEndToEnd;

TEST_F(ShellSettings, PasswordAndTrustAnchorComeFromTheEnvironment) {
  const std::filesystem::path server_dir = dir_ / "server";
  const std::filesystem::path elsewhere = dir_ / "elsewhere";  // no certs/server.crt here
  std::filesystem::create_directories(server_dir);
  std::filesystem::create_directories(elsewhere);
  const std::string server_cert = (server_dir / "certs" / "server.crt").string();
  const std::string stranger_cert = (dir_ / "stranger.crt").string();
  test::write_file(stranger_cert, test::make_certificate({}).pem());

  struct Case {
    const char* name;
    std::filesystem::path working_dir;
    std::vector<std::string> env;
    int exit_code;
    std::string error;
  } cases[] = {
      {"default password and certificate", server_dir, {}, 0, ""},
      {"wrong password",
       server_dir,
       {"VORNDB__SHELL__PASSWORD=not-the-password"},
       1,
       "\nConnection Failed: Authentication Error: Err: Auth Failed\n"},
      {"the server's certificate named from another folder",
       elsewhere,
       {"VORNDB__SHELL__TRUST_ANCHOR=" + server_cert},
       0,
       ""},
      {"default certificate missing in another folder",
       elsewhere,
       {},
       1,
       "\nConnection Failed: IO Error: No such file or directory: certs/server.crt\n"},
      {"a certificate that did not sign the server's",
       server_dir,
       {"VORNDB__SHELL__TRUST_ANCHOR=" + stranger_cert},
       1,
       "\nConnection Failed: IO Error: certificate verify failed: self-signed certificate\n"},
  };
  run_in_private_network([&] {
    ServerProcess server(server_dir, kShellPort);
    server.start_and_wait();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> env = c.env;
      env.push_back("NO_COLOR=1");
      auto shell = start_shell(c.working_dir, env);
      shell->write_input("SELECT 1;\n");
      shell->close_input();
      EXPECT_EQ(shell->wait_for_exit(), c.exit_code);
      EXPECT_EQ(shell->err(), c.error);
      const std::string answered = connected_greeting(Paint{}) +
                                   "vorndb> ┌───┐\n"
                                   "│ 1 │\n"
                                   "╞═══╡\n"
                                   "│ 1 │\n"
                                   "└───┘\n"
                                   "1 row in set\n"
                                   "vorndb> ";
      EXPECT_EQ(shell->out(), c.exit_code == 0 ? answered : banner_and_connecting(Paint{}));
    }
  });
}

}  // namespace
}  // namespace vorn::e2e
