#pragma once
// A program run as a child process whose standard input, output and error are pipes held by the test, or
// one pseudo-terminal of a given size. The test writes input when it likes and waits for output with a time
// limit; output is drained whenever the test waits, so a child that writes much never blocks for long.
//
// On a terminal the child's standard output and error are the same stream, the terminal echoes what the test
// types, and the line discipline turns each line end written into "\r\n" (`out()` shows the bytes as read).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace vorn::e2e {

// The test's own environment without the variables whose names begin with one of `prefixes` (compared
// ignoring case), plus `added` ("NAME=value" each).
inline std::vector<std::string> environment_without(const std::vector<std::string>& prefixes,
                                                    const std::vector<std::string>& added = {}) {
  const auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string name = upper(std::string(*entry).substr(0, std::string(*entry).find('=')));
    bool dropped = false;
    for (const std::string& prefix : prefixes) dropped = dropped || name.starts_with(upper(prefix));
    if (!dropped) variables.emplace_back(*entry);
  }
  variables.insert(variables.end(), added.begin(), added.end());
  return variables;
}

struct TerminalSize {
  unsigned short columns = 80;
  unsigned short rows = 24;
};

// Which of the child's standard streams a given terminal is.
enum class TerminalFor {
  AllStreams,         // input, output and error
  StandardErrorOnly,  // input and output are pipes
};

class ChildProcess {
 public:
  // Starts `argv[0]` in `working_dir` with exactly the environment `env`; on a new pseudo-terminal when
  // `terminal` is given, else on pipes.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& working_dir, std::optional<TerminalSize> terminal = std::nullopt,
               TerminalFor terminal_for = TerminalFor::AllStreams) {
    std::vector<char*> args, envp;
    std::vector<std::string> strings(argv);
    std::vector<std::string> variables(env);
    for (std::string& arg : strings) args.push_back(arg.data());
    args.push_back(nullptr);
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string dir = working_dir.string();
    // A write to a child that has gone must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    if (terminal && terminal_for == TerminalFor::AllStreams) {
      start_on_terminal(args, envp, dir, *terminal);
    } else {
      start_on_pipes(args, envp, dir, terminal);
    }
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stdin_, stdout_, stderr_})
      if (fd >= 0) ::close(fd);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all of `text` to the child's standard input, reading its output while the input is full. False
  // when the child no longer reads its input (it has ended).
  bool write_input(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(stdin_, text.data(), text.size());
      if (n < 0 && errno == EAGAIN) {
        pollfd fds[3] = {{stdin_, POLLOUT, 0}, {stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
        ::poll(fds, 3, 100);
        drain(stdout_, out_);
        drain(stderr_, err_);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Gives the child's terminal a new size (the child gets SIGWINCH).
  void resize_terminal(TerminalSize size) {
    winsize window{};
    window.ws_col = size.columns;
    window.ws_row = size.rows;
    ::ioctl(stdin_, TIOCSWINSZ, &window);
  }
  // Waits until the child's terminal reads key by key (a line editor has switched it out of line mode), so
  // that what the test types next is not echoed by the terminal before the editor reads it. False at `limit`.
  bool wait_for_key_input(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_until(
        [&] {
          termios mode{};
          return ::tcgetattr(stdin_, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
        },
        limit);
  }
  // The end of the child's input.
  void close_input() { close_fd(stdin_); }
  // Stops reading the child's standard output; its next write there fails (EPIPE).
  void close_output() { close_fd(stdout_); }

  // Everything read of standard output and standard error so far.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Reads until standard output holds `text` at or after `from`; false at `limit` or when the child's
  // output has ended first.
  bool wait_for_output(std::string_view text, std::size_t from = 0,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_until([&] { return out_.find(text, from) != std::string::npos; }, limit);
  }
  bool wait_for_error(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_until([&] { return err_.find(text) != std::string::npos; }, limit);
  }

  // Drains both outputs until the child ends; its exit code (-signal when a signal ended it), or nothing
  // when it still runs at `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    wait_until([] { return false; }, limit);
    if (pid_ <= 0) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return exit_code_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      ::usleep(2000);
    }
  }

 private:
  // Only async-signal-safe calls between fork and exec in both. The program gets the default SIGPIPE back.
  // With `error_terminal`, standard error is a new pseudo-terminal of that size.
  void start_on_pipes(const std::vector<char*>& args, const std::vector<char*>& envp, const std::string& dir,
                      std::optional<TerminalSize> error_terminal = std::nullopt) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (error_terminal) {
      winsize window{};
      window.ws_col = error_terminal->columns;
      window.ws_row = error_terminal->rows;
      if (::openpty(&err[0], &err[1], nullptr, nullptr, &window) != 0)
        throw std::runtime_error("openpty failed");
      ::fcntl(err[0], F_SETFD, FD_CLOEXEC);
      ::fcntl(err[1], F_SETFD, FD_CLOEXEC);
    } else if (::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 || ::chdir(dir.c_str()) != 0)
        ::_exit(126);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
    ::fcntl(stderr_, F_SETFL, O_NONBLOCK);
  }

  void start_on_terminal(const std::vector<char*>& args, const std::vector<char*>& envp,
                         const std::string& dir, TerminalSize size) {
    winsize window{};
    window.ws_col = size.columns;
    window.ws_row = size.rows;
    int master = -1;
    pid_ = ::forkpty(&master, nullptr, nullptr, &window);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    stdin_ = master;
    stdout_ = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
  }

  void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Polls both outputs until `done` or until both have ended; true when `done`.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done()) return true;
      if (stdout_ < 0 && stderr_ < 0) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 100)));
      drain(stdout_, out_);
      drain(stderr_, err_);
    }
  }

  // Reads what is there; closes the descriptor at the end of the stream.
  void drain(int& fd, std::string& into) {
    if (fd < 0) return;
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The end of the stream; a terminal whose child side is closed reads as EIO.
      if (n == 0 || errno != EAGAIN) close_fd(fd);
      return;
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> exit_code_;
};

}  // namespace vorn::e2e
