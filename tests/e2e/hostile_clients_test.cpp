// Clients that try to exhaust the server before they have logged in, or without logging in at all: login
// frames longer than a login can be, connections that never finish their handshake or login, a storm of
// simultaneous logins, a flood of slow login frames, and more connections than the server has descriptors.
// Each must cost the server a bounded amount of memory, time and log, and leave it serving others.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/server_fixture.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

using HostileClientsTest = RunningServer;

constexpr std::uint64_t kMiB = 1024;  // in the KiB of VmHWM
constexpr std::uint64_t kArgon2Mib = 19;

// Whether the server closes a plain TCP connection (that sent nothing) within `limit`.
bool plain_connection_closed_within(int fd, std::chrono::milliseconds limit) {
  pollfd poll_fd{fd, POLLIN, 0};
  if (::poll(&poll_fd, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

TEST_F(HostileClientsTest, ALoginFrameLongerThanALoginCanBeIsRefusedUnread) {
  const std::string long_password(5000, 'p');
  TlsTestClient client(server_.port(), server_.cert_file(), 5s);
  ASSERT_TRUE(client.send_bytes(frame_header(kLogin, 4097)));
  EXPECT_TRUE(client.closed_by_server());
  // A frame of exactly 4,096 bytes is still a login (refused here for its password only).
  TlsTestClient largest(server_.port(), server_.cert_file(), 5s);
  const std::string password(4096 - login_payload("admin", "").size(), 'p');
  ASSERT_TRUE(largest.send_frame(kLogin, login_payload("admin", password)));
  EXPECT_EQ(largest.read_frame(), std::optional<Frame>(Frame{kLoginRefused, "Err: Auth Failed"}));
  // After the login the statement limit is 10 MiB again.
  std::optional<Frame> answer = admin_client(server_)->query("SELECT '" + long_password + "'");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, kData);
  const std::string log = stop_and_read_log();
  EXPECT_EQ(count_lines_with(log, " terminated: Login packet too large"), 1) << log;
}

// The handshake and the login have 10 s together; a logged-in session has no time-out.
TEST_F(HostileClientsTest, ConnectionsThatDoNotLogInAreClosedAfterTheLoginTimeLimit) {
  // The limit runs from the accept, which comes after this connect: the admin login below may take a while.
  const auto start = std::chrono::steady_clock::now();
  const int plain = connect_tcp(server_.port());
  ASSERT_GE(plain, 0);
  TlsTestClient after_handshake(server_.port(), server_.cert_file(), 30s);
  TlsTestClient inside_login(server_.port(), server_.cert_file(), 30s);
  ASSERT_TRUE(inside_login.send_bytes(frame_header(kLogin, 50) + "adm"));
  auto admin = admin_client(server_);

  EXPECT_TRUE(plain_connection_closed_within(plain, 30s));
  EXPECT_TRUE(after_handshake.closed_by_server());
  EXPECT_TRUE(inside_login.closed_by_server());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);  // not before the limit
  EXPECT_EQ(admin->ask("SELECT 1"), R"({"data":[["1"]],"headers":["1"],"type":"table"})");
  ::close(plain);

  const std::string log = stop_and_read_log();
  EXPECT_EQ(count_lines_with(log, "TLS Handshake failed from 127.0.0.1:"), 1) << log;
  EXPECT_EQ(count_lines_with(log, ": no login within 10 seconds"), 3) << log;
}

// Every concurrent Argon2id check takes 19 MiB. Logins that arrive together are checked about as many at
// a time as there are cores, so the server's peak memory stays far below one block per login.
TEST_F(HostileClientsTest, ALoginStormKeepsPeakMemoryBoundedAndLogsEveryoneIn) {
  const std::size_t cores = std::max(std::thread::hardware_concurrency(), 1u);
  const std::size_t logins = std::clamp<std::size_t>(8 * cores, 64, 256);
  const std::uint64_t before = server_.peak_memory_kib();
  ASSERT_GT(before, 0u);
  // The connections are made side by side and the logins then sent together: every connection has 10 s
  // from its accept to its login, which connections made one after the other would spend in part waiting
  // for the others' handshakes on a loaded machine.
  std::atomic<int> ready{0};
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < logins; ++i) {
    threads.emplace_back([&] {
      std::unique_ptr<TlsTestClient> client;
      try {
        client = std::make_unique<TlsTestClient>(server_.port(), server_.cert_file(), 30s);
      } catch (const std::exception&) {
      }
      ready.fetch_add(1);
      while (ready.load() < static_cast<int>(logins)) std::this_thread::yield();
      std::optional<Frame> answer = client ? client->login() : std::nullopt;
      if (answer && answer->type == kLoginOk) accepted.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(accepted.load(), static_cast<int>(logins));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitized server keeps shadow memory and freed blocks for every allocation (741 MiB under
  // ThreadSanitizer here), so its peak says nothing about the bound; the plain build checks it.
  GTEST_SKIP() << "everyone logged in; the peak memory bound is checked in the plain build only";
#endif
  const std::uint64_t grown_mib = (server_.peak_memory_kib() - before) / kMiB;
  // A check per core, their kept blocks and the TLS state of every connection fit well within this; one
  // block per login would take logins x 19 MiB.
  const std::uint64_t bound_mib = (cores + 8) * (kArgon2Mib + 1) + 64;
  ASSERT_LT(bound_mib * 2, logins * kArgon2Mib);
  EXPECT_LT(grown_mib, bound_mib) << logins << " simultaneous logins";
}

// Login frames that announce 10 MiB and send their bytes slowly are refused at their header: the server
// neither waits for them nor keeps what they sent.
TEST_F(HostileClientsTest, AFloodOfSlowLoginFramesIsRefusedAtTheHeaderAndCostsNoMemory) {
  const std::uint64_t before = server_.peak_memory_kib();
  std::vector<std::unique_ptr<TlsTestClient>> peers;
  for (int i = 0; i < 40; ++i) {
    peers.push_back(std::make_unique<TlsTestClient>(server_.port(), server_.cert_file(), 5s));
    ASSERT_TRUE(peers.back()->send_bytes(frame_header(kLogin, kMaxPayload)));
  }
  const std::string chunk(64 * 1024, 'x');
  for (int round = 0; round < 32; ++round) {  // 2 MiB each, as long as the server takes them
    for (auto& peer : peers) (void)peer->send_bytes(chunk);
  }
  for (auto& peer : peers) EXPECT_TRUE(peer->closed_by_server());
  EXPECT_LT((server_.peak_memory_kib() - before) / kMiB, 40u) << "40 slow login frames of 2 MiB";
  peers.clear();
  EXPECT_EQ(admin_client(server_)->ask("SELECT 1"), R"({"data":[["1"]],"headers":["1"],"type":"table"})");
}

// More connections than descriptors: the accept loop pauses instead of spinning, logs the episode once,
// and serves again once descriptors are free.
TEST(DescriptorExhaustion, TheAcceptLoopPausesLogsOnceAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime cannot work without descriptors: UBSan's vptr check opens a pipe to probe an
  // object's vtable, so once the server has none left, the first error-code comparison (a virtual call on
  // the standard error category) is reported as "invalid vptr" and the server stops. Fifteen lines with
  // no VornDB code show the same. The plain and ThreadSanitizer builds run this test.
  GTEST_SKIP() << "UBSan's vptr check needs a free descriptor (see the comment)";
#endif
  test::TempDir dir;
  ServerProcess server(dir.path(), free_port(), {{"VORNDB__LOGGING__ENABLED", "true"}});
  server.limit(RLIMIT_NOFILE, 64);
  server.start_and_wait();
  auto admin = admin_client(server);

  std::vector<int> flood;
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_tcp(server.port());
    if (fd >= 0) flood.push_back(fd);
  }
  ASSERT_GT(flood.size(), 64u);  // the kernel's queue holds what the server cannot take
  std::this_thread::sleep_for(500ms);
  const double cpu_before = server.cpu_seconds();
  std::this_thread::sleep_for(3s);
  const double cpu_used = server.cpu_seconds() - cpu_before;
  EXPECT_LT(cpu_used, 0.5) << "CPU seconds in 3 s without descriptors";
  // The logged-in session goes on meanwhile.
  EXPECT_EQ(admin->ask("SELECT 1"), R"({"data":[["1"]],"headers":["1"],"type":"table"})");

  for (int fd : flood) ::close(fd);
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    try {
      served = admin_client(server)->ask("SELECT 2") == R"({"data":[["2"]],"headers":["2"],"type":"table"})";
    } catch (const std::exception&) {
      std::this_thread::sleep_for(200ms);
    }
  }
  EXPECT_TRUE(served);
  ASSERT_EQ(server.stop(), 0) << server.stderr_text();
  const std::string log = server.log_text();
  const int episodes = count_lines_with(log, "TCP Accept error: Too many open files");
  EXPECT_GE(episodes, 1) << log;
  EXPECT_LE(episodes, 10) << log;
  EXPECT_GE(count_lines_with(log, "TCP Accept resumed after "), 1) << log;
}

}  // namespace
}  // namespace vorn::e2e
