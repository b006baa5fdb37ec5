#pragma once
// The real vorndb_server as a child process in a folder of the test's own: its working directory, a free
// loopback port given through VORNDB__SERVER__PORT / VORNDB__SERVER__HOST, standard output and error in
// files beside it. The child's environment is the test's own without any VORNDB__ variable, plus the
// variables the test names.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vorn::e2e {

using namespace std::chrono_literals;

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A loopback port that nothing listens on now (the kernel's choice for port 0).
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A plain TCP connection to 127.0.0.1:port, or -1.
inline int connect_tcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a socket of this machine listens on the TCP port, read from /proc/net/tcp and tcp6, so that
// waiting for the server leaves no connection (and no event) behind.
inline bool port_is_listening(std::uint16_t port) {
  char wanted[8];
  std::snprintf(wanted, sizeof(wanted), ":%04X", static_cast<unsigned>(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_text(table));
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
    }
  }
  return false;
}

class ServerProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // Nothing starts before start().
  ServerProcess(std::filesystem::path dir, std::uint16_t port, Env env = {})
      : dir_(std::move(dir)), port_(port), env_(std::move(env)) {}
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // A resource limit that the server starts under (setrlimit in the child, before exec).
  void limit(int resource, rlim_t value) { limits_.emplace_back(resource, value); }
  // The account the server runs as (a test running as root uses it for limits that root is exempt from).
  void run_as(uid_t uid, gid_t gid) { account_ = std::make_pair(uid, gid); }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path cert_file() const { return dir_ / "certs" / "server.crt"; }
  std::string stdout_text() const { return read_text(dir_ / "stdout.txt"); }
  std::string stderr_text() const { return read_text(dir_ / "stderr.txt"); }
  std::string log_text() const { return read_text(dir_ / "logs" / "vorndb.log"); }
  // Standard error without the warnings about the built-in admin password and column-file key, which
  // every server started with the default settings prints.
  std::string stderr_without_secret_warnings() const {
    std::istringstream lines(stderr_text());
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("WARNING: server.admin_password is still the built-in password") ||
          line.starts_with("WARNING: storage.cipher_key is still the built-in key")) {
        continue;
      }
      kept += line + "\n";
    }
    return kept;
  }

  // The server's peak resident memory so far (VmHWM), in KiB; 0 when it cannot be read.
  std::uint64_t peak_memory_kib() const { return proc_status_kib("VmHWM:"); }
  // The CPU time the server has used so far, user and system, in seconds.
  double cpu_seconds() const {
    std::istringstream stat(read_text("/proc/" + std::to_string(pid_) + "/stat"));
    std::string field;
    std::getline(stat, field, ')');  // the command name may hold blanks
    std::vector<std::string> fields;
    while (stat >> field) fields.push_back(field);
    if (fields.size() < 13) return 0;
    // After the name: state is field 3 of the file; utime and stime are fields 14 and 15.
    return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  void start() {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string variable = *entry;
      std::string upper = variable.substr(0, 8);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper != "VORNDB__") variables.push_back(std::move(variable));
    }
    variables.push_back("VORNDB__SERVER__HOST=127.0.0.1");
    variables.push_back("VORNDB__SERVER__PORT=" + std::to_string(port_));
    for (const auto& [name, value] : env_) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string binary = VORN_SERVER_BIN;
    const std::string dir = dir_.string();
    const std::string out = (dir_ / "stdout.txt").string();
    const std::string err = (dir_ / "stderr.txt").string();
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null_fd = ::open("/dev/null", O_RDONLY);
      if (out_fd < 0 || err_fd < 0 || null_fd < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
      for (const auto& [resource, value] : limits_) {
        const rlimit limit{value, value};
        if (::setrlimit(resource, &limit) != 0) ::_exit(126);
      }
      if (account_ && (::setgroups(0, nullptr) != 0 || ::setgid(account_->second) != 0 ||
                       ::setuid(account_->first) != 0)) {
        ::_exit(126);
      }
      ::signal(SIGPIPE, SIG_DFL);  // the test may ignore it; the server starts as it would anywhere
      ::dup2(null_fd, 0);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      ::execve(binary.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }

  // True once the port listens; false when the process ended first or after `limit`.
  bool wait_until_listening(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!running()) return false;
      if (port_is_listening(port_)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Starts the server and waits until it listens; throws when it does not.
  void start_and_wait() {
    start();
    if (!wait_until_listening()) {
      throw std::runtime_error("server did not start: " + stderr_text() + " / exit " +
                               std::to_string(wait_for_exit(1s).value_or(-999)));
    }
  }

  void send_signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  // The exit code, -signal when a signal ended the process, or nothing when it still runs after `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit = 30s) {
    if (pid_ <= 0) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return exit_code_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  // SIGTERM, then the exit code.
  std::optional<int> stop() {
    send_signal(SIGTERM);
    return wait_for_exit();
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done != pid_) return true;
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return false;
  }

 private:
  std::uint64_t proc_status_kib(std::string_view key) const {
    std::istringstream lines(read_text("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
    }
    return 0;
  }

  std::filesystem::path dir_;
  std::uint16_t port_;
  Env env_;
  std::vector<std::pair<int, rlim_t>> limits_;
  std::optional<std::pair<uid_t, gid_t>> account_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace vorn::e2e
