#pragma once
// Runs part of a test in a forked child inside a network namespace of its own, with only the loopback
// interface, brought up. The shell always connects to 127.0.0.1:8888, so a test that runs the real shell
// needs a network where that port is its own: nothing of the machine answers there, and the server the test
// starts on 8888 reaches nobody else.
//
// The child runs the body with the test's GoogleTest state: EXPECT and ASSERT failures inside are printed
// as usual, and the child's exit code says whether any happened. Whatever the body starts inherits the
// namespace; it runs in a process group of its own, which is killed when the body overruns its time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace vorn::e2e {

namespace private_network_detail {

inline constexpr int kNoNamespace = 77;
inline constexpr int kLoopbackDown = 78;
inline constexpr int kThrew = 79;

inline bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return up;
}

inline bool write_proc_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// A new network namespace. Root makes one directly; anyone else makes a user namespace with it, in which the
// caller is root (its own user and group mapped to 0), which is enough to bring the loopback up.
inline bool enter_network_namespace() {
  if (::geteuid() == 0) return ::unshare(CLONE_NEWNET) == 0;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  return write_proc_file("/proc/self/setgroups", "deny") &&
         write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// Forks; the child enters a fresh network namespace, brings the loopback up and runs `body`. Returns the
// child's exit code (-signal when a signal ended it), after killing its process group at `limit`.
inline int run_forked(const std::function<int()>& body, std::chrono::seconds limit) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::setpgid(0, 0);
    if (!enter_network_namespace()) ::_exit(kNoNamespace);
    if (!bring_loopback_up()) ::_exit(kLoopbackDown);
    int code = kThrew;
    try {
      code = body();
    } catch (const std::exception& e) {
      std::cout << "exception in the private network: " << e.what() << std::endl;
    }
    std::cout.flush();
    std::fflush(nullptr);
    ::_exit(code);  // no atexit handlers, no second report of the parent's tests
  }
  ::setpgid(pid, pid);  // also here, so that the group exists before the child gets to it
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      std::cout << "the private network's child ran longer than " << limit.count() << " s" << std::endl;
      return -SIGKILL;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);  // whatever the body left running
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace private_network_detail

// Why no private network can be made here (not root, no namespaces), or nothing when one can.
inline std::optional<std::string> private_network_unavailable() {
  const int code = private_network_detail::run_forked([] { return 0; }, std::chrono::seconds(10));
  if (code == 0) return std::nullopt;
  if (code == private_network_detail::kNoNamespace) {
    return "no network namespace can be made here (neither unshare(CLONE_NEWNET) as root nor a user "
           "namespace "
           "with one: user namespaces may be switched off)";
  }
  if (code == private_network_detail::kLoopbackDown) return "the loopback of a new network stays down";
  return "the namespace probe ended with " + std::to_string(code);
}

// Runs `body` inside a private network; a failed check there (printed as it happens) fails the test.
inline void run_in_private_network(const std::function<void()>& body,
                                   std::chrono::seconds limit = std::chrono::seconds(90)) {
  const int code = private_network_detail::run_forked(
      [&body] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      limit);
  if (code != 0) ADD_FAILURE() << "the part in the private network failed (exit " << code << "), see above";
}

}  // namespace vorn::e2e
