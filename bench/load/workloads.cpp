/*
 * Runs the workloads against a live server and reports their figures through out_. W1, W3 and W7
 * give run_load a statement maker and an answer check, while W2, W4, W5 and W6 drive their own
 * connections and clocks. The workloads share state on the server: W2 fills table t, which W3 and
 * W4 read and W7 changes, so their order matters. W6 uses its own table r, and kills and restarts
 * the server, keeping the current process id in options_.
 */
#include "workloads.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "data_set.hpp"
#include "latency.hpp"
#include "load_run.hpp"

namespace vorn::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Tells a table with data from an empty one or an error. It does not count rows; in W3 the lookup
// by primary key limits the answer to one.
bool is_one_row_table(std::string_view answer) {
  return starts_with(answer, "{\"data\":[[") && answer.find("]],\"headers\"") != std::string_view::npos;
}

// The first cell of a table answer as a number, or -1.
double first_cell(std::string_view answer) {
  const std::string_view prefix = "{\"data\":[[\"";
  if (!starts_with(answer, prefix)) return -1;
  // The copy gives strtod a terminated string; parsing stops at the cell's closing quote, so
  // "1000000"]] yields 1000000.
  return std::strtod(std::string(answer.substr(prefix.size())).c_str(), nullptr);
}

// Gone means no such process, or a zombie that its parent has not reaped and whose other threads have all
// ended: the group leader turns zombie first, while threads stuck in a sync still hold the listening socket.
bool process_gone(int pid) {
  int status = 0;
  // Succeeds only for a child of this tool, which it also reaps. A server started elsewhere makes
  // waitpid fail, and the checks below decide.
  if (::waitpid(pid, &status, WNOHANG) == pid) return true;
  // Signal 0 delivers nothing and only tests whether the process exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string pid_field, name, state;
  stat >> pid_field >> name >> state;
  // The process can vanish between the kill test and this read, which also means gone.
  if (!stat) return true;
  if (state != "Z") return false;
  std::error_code error;
  std::size_t threads = 0;
  for (auto it = std::filesystem::directory_iterator(proc + "/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++threads;
  }
  // The zombie leader still has its own entry under task, so a count of 1 means no other thread is
  // left.
  return threads <= 1;
}

// Polls about once a millisecond, which bounds how finely W6 can time the server's disappearance.
// False means the process was still there after the limit.
bool wait_gone(int pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!process_gone(pid)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Starts the command through the shell, which execs it, so the returned process is the server itself. Its
// standard output and error are appended to vorndb_bench_server.out in the working directory.
int spawn(const std::string& command) {
  const std::string line = "exec " + command;
  const pid_t pid = ::fork();
  // The child leaves this branch only by becoming the shell or by _exit, which skips the exit
  // handlers and buffered output copied from the parent.
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open("vorndb_bench_server.out", O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The INSERT statements of rows 1 .. statements * 1000 into `table`, 1,000 rows each.
std::vector<std::string> bulk_inserts(std::string_view table, std::uint64_t statements) {
  std::vector<std::string> all;
  all.reserve(statements);
  // Row numbers start at 1, so s = 2 covers rows 2001 to 3000.
  for (std::uint64_t s = 0; s < statements; ++s)
    all.push_back(insert_rows_statement(table, 1 + s * 1000, 1000));
  return all;
}

// Sends the bulk INSERTs one by one; the number of answers that were not "Inserted 1000 rows".
std::uint64_t send_bulk(client::Client& connection, const std::vector<std::string>& statements) {
  std::uint64_t failed = 0;
  for (const std::string& statement : statements) {
    if (ask(connection, statement) != "Inserted 1000 rows") ++failed;
  }
  return failed;
}

}  // namespace

// Sorts the result's latencies in place through summarize. The rate counts successful answers
// only, whereas the latencies from run_load also include those of failed answers.
void Workloads::emit_load(const RunLabel& label, LoadResult& result) {
  const LatencySummary latency = summarize(result.latencies_us);
  out_.emit(label, "stmts_per_s", result.statements_per_second());
  out_.emit(label, "p50_us", latency.p50_us);
  out_.emit(label, "p99_us", latency.p99_us);
  out_.emit(label, "count", static_cast<double>(result.answered));
  out_.emit(label, "failed", static_cast<double>(result.failed));
}

// Opens a connection for this one statement and drops it afterwards. Failure comes back as text,
// which first_cell turns into -1; callers that send DROP TABLE ignore the answer, so a table that
// does not exist yet does no harm.
std::string Workloads::bench_statement(const std::string& statement) {
  std::optional<client::Client> connection = connect_bench(options_.server);
  return connection ? ask(*connection, statement) : "<no connection>";
}

// Starts at first_run so that a later invocation can continue the numbering: first_run 4 with runs
// 2 gives 4 and 5.
std::vector<int> Workloads::run_numbers() const {
  std::vector<int> runs;
  for (int run = options_.first_run; run < options_.first_run + options_.runs; ++run) runs.push_back(run);
  return runs;
}

// The --clients list only narrows a workload's own counts: 4,8 leaves {4} of {1, 4, 16} and {8} of
// {1, 8}. A count outside the defaults is not run, and with no match the workload measures
// nothing.
std::vector<int> Workloads::client_counts(std::initializer_list<int> defaults) const {
  std::vector<int> counts;
  for (int clients : defaults) {
    if (options_.clients.empty() ||
        std::find(options_.clients.begin(), options_.clients.end(), clients) != options_.clients.end()) {
      counts.push_back(clients);
    }
  }
  return counts;
}

void Workloads::flush_table_t() {
  // Row 1 gets its own qty again (920): the data stay as they are, but the row is pending until the
  // flusher's next pass writes it and drops the table's cached columns.
  const std::string answer = bench_statement("UPDATE t SET qty = 920 WHERE id = 1");
  // Any other answer only warns, and the scans still run. This happens when W7's deletes came
  // first, since their first key is row 1.
  if (answer != "Query OK. 1 rows updated.") {
    std::cerr << "vorndb_bench: W4 could not touch row 1 (" << answer.substr(0, 200)
              << "), so its warm-up may not follow a flush\n";
  }
  std::this_thread::sleep_for(1s);
}

// Must succeed before any workload, as they all log in as the user created here. An existing
// database or user is accepted, so the tool can be run repeatedly against one server. The password
// in the statement has to stay equal to kBenchPassword.
bool Workloads::prepare() {
  std::optional<client::Client> admin = connect_admin(options_.server);
  if (!admin) return false;
  const std::string database = ask(*admin, "CREATE DATABASE bench");
  const std::string user = ask(*admin, "CREATE USER bench WITH PASSWORD 'bench-password'");
  const bool ok =
      (starts_with(database, "Query OK") || database.find("already exists") != std::string::npos) &&
      (starts_with(user, "Query OK") || user.find("already exists") != std::string::npos);
  if (!ok) std::cerr << "vorndb_bench: set-up failed: " << database << " / " << user << '\n';
  return ok;
}

void Workloads::w1_point_inserts() {
  for (int run : run_numbers()) {
    for (int clients : client_counts({1, 4, 16})) {
      // Recreated for every client count, so each measurement starts from an empty table.
      // UINT64_MAX below leaves the duration as the only limit.
      bench_statement("DROP TABLE w1");
      bench_statement(std::string(kCreateW1));
      LoadResult result = run_load(
          options_.server, clients, options_.duration, UINT64_MAX,
          [](int, std::uint64_t, std::mt19937_64& random) {
            char statement[160];
            // Drawn in thousandths, so 5042 is written 5.042 and the range is 0.000 to 999.999.
            const std::uint64_t price = uniform(random, 0, 999999);
            std::snprintf(statement, sizeof(statement),
                          "INSERT INTO w1 (name, qty, price) VALUES ('item-%llu', %llu, %llu.%03llu)",
                          static_cast<unsigned long long>(uniform(random, 100000000000000, 999999999999999)),
                          static_cast<unsigned long long>(uniform(random, 1, 1000)),
                          static_cast<unsigned long long>(price / 1000),
                          static_cast<unsigned long long>(price % 1000));
            return std::string(statement);
          },
          [](std::string_view answer) { return answer == "Inserted 1 rows"; });
      emit_load({"W1", "insert", "simple", clients, run}, result);
    }
  }
}

void Workloads::w1_empty() {
  bench_statement("DROP TABLE w1");
  bench_statement(std::string(kCreateW1));
}

void Workloads::w2_bulk_insert() {
  // 1,000 statements of 1,000 rows make the 1,000,000 rows. The texts are built once, before any
  // clock starts, so that formatting them does not count as load time.
  const std::vector<std::string> statements = bulk_inserts("t", 1000);
  for (int run : run_numbers()) {
    bench_statement("DROP TABLE t");
    bench_statement(create_wide_table("t"));
    const RunLabel label{"W2", "bulk", "simple", 1, run};
    // The time includes opening the connection and ends before the COUNT query.
    const Clock::time_point start = Clock::now();
    std::optional<client::Client> connection = connect_bench(options_.server);
    if (!connection) return;
    const std::uint64_t failed = send_bulk(*connection, statements);
    const double seconds = seconds_since(start);
    const double rows = first_cell(ask(*connection, "SELECT COUNT(*) FROM t"));
    out_.emit(label, "seconds", seconds);
    out_.emit(label, "rows_per_s", rows / seconds);
    out_.emit(label, "rows", rows);
    // A wrong row count adds one failure, so a load whose answers all looked right but whose table
    // is short or unreadable still shows up.
    out_.emit(label, "failed", static_cast<double>(failed + (rows == 1'000'000 ? 0 : 1)));
  }
  // Untimed: the flusher writes the rows into the column files.
  std::this_thread::sleep_for(5s);
  out_.emit({"W2", "idle_after_load", "admin", 1, 1}, "seconds", 5);
}

// Draws ids from the whole range W2 loaded. Rows that W7 has deleted would give empty tables here,
// which count as failures.
void Workloads::w3_point_selects() {
  for (int run : run_numbers()) {
    for (int clients : client_counts({1, 4, 16})) {
      LoadResult result = run_load(
          options_.server, clients, options_.duration, UINT64_MAX,
          [](int, std::uint64_t, std::mt19937_64& random) {
            return "SELECT * FROM t WHERE id = " + std::to_string(uniform(random, 1, 1'000'000));
          },
          is_one_row_table);
      emit_load({"W3", "select", "simple", clients, run}, result);
    }
  }
}

// Times three scans on one connection and compares each answer with the known result for the
// untouched data set. W7 changes qty and removes rows, so the expected answers hold only before
// it, or after W2 has loaded t again.
void Workloads::w4_scans() {
  struct Scan {
    const char* name;
    const char* statement;
    std::function<bool(std::string_view)> check;
  };
  const std::vector<Scan> scans = {
      {"sum_where", "SELECT SUM(price) FROM t WHERE qty > 500",
       [](std::string_view answer) { return starts_with(answer, "{\"data\":[[\"249998721.27"); }},
      {"count_star", "SELECT COUNT(*) FROM t",
       [](std::string_view answer) { return starts_with(answer, "{\"data\":[[\"1000000\"]]"); }},
      {"filter_order_limit", "SELECT * FROM t WHERE qty = 7 ORDER BY price DESC LIMIT 10",
       [](std::string_view answer) {
         std::size_t at = 0;
         // Each search starts from the previous match, so the ids must appear in this order. Row
         // 434074 leads with price 999.569, then 305074 with 999.099. The opening bracket in the
         // pattern ties the match to a row's first cell.
         for (const char* id : {"434074", "305074", "176074", "47074", "880074", "751074", "622074", "493074",
                                "364074", "235074"}) {
           at = answer.find("[\"" + std::string(id) + "\",", at);
           if (at == std::string_view::npos) return false;
         }
         return true;
       }},
  };
  for (int run : run_numbers()) {
    // Done before each run so that the first execution of a scan is a real warm-up and not served
    // from columns cached by the run before.
    flush_table_t();
    std::optional<client::Client> connection = connect_bench(options_.server);
    if (!connection) return;
    const RunLabel label{"W4", "scan", "simple", 1, run};
    std::uint64_t failed = 0;
    for (const Scan& scan : scans) {
      std::vector<double> times_ms;
      // One execution more than scan_repetitions: with 5 there are 6, and the first is reported as
      // the warm-up and kept out of the median.
      for (int i = 0; i <= options_.scan_repetitions; ++i) {
        const Clock::time_point start = Clock::now();
        const std::string answer = ask(*connection, scan.statement);
        const double ms = seconds_since(start) * 1000;
        if (!scan.check(answer)) {
          std::cerr << "vorndb_bench: unexpected answer to " << scan.statement << ": "
                    << answer.substr(0, 200) << '\n';
          ++failed;
        }
        if (i == 0) {
          out_.emit(label, std::string(scan.name) + "_warmup_ms", ms);
        } else {
          times_ms.push_back(ms);
        }
      }
      out_.emit(label, std::string(scan.name) + "_median_ms", median(times_ms));
    }
    out_.emit(label, "failed", static_cast<double>(failed));
  }
}

// Measures complete sessions: connect, one trivial query, close. run_load does not fit, because it
// opens its connections before its clock starts. Each thread collects into its own vectors and
// merges them under the mutex once at the end, so the threads do not contend while being timed.
void Workloads::w5_logins() {
  for (int run : run_numbers()) {
    for (int clients : client_counts({1, 8})) {
      std::mutex mutex;
      std::vector<double> iterations_us;
      std::vector<double> connects_ms;
      std::uint64_t failed = 0;
      const Clock::time_point start = Clock::now();
      const Clock::time_point end = start + options_.duration;
      std::vector<std::thread> threads;
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
          std::vector<double> mine_us;
          std::vector<double> mine_connect_ms;
          std::uint64_t mine_failed = 0;
          while (Clock::now() < end) {
            const Clock::time_point begin = Clock::now();
            // Connects directly, because connect_bench also selects a database, which would add to
            // the login time.
            auto connection =
                client::Client::connect(options_.server.host, options_.server.port, kBenchUser,
                                        kBenchPassword, options_.server.trust_anchor, kConnectOptions);
            const double connect_ms = seconds_since(begin) * 1000;
            bool ok = false;
            if (connection) {
              ok = ask(connection.value(), "SELECT 1") ==
                   "{\"data\":[[\"1\"]],\"headers\":[\"1\"],\"type\":\"table\"}";
              connection->close();
            }
            // A failed attempt leaves no latency and the loop tries again until the end time, so
            // the percentiles and the connect average describe successful sessions only.
            if (!ok) {
              ++mine_failed;
              continue;
            }
            mine_connect_ms.push_back(connect_ms);
            mine_us.push_back(seconds_since(begin) * 1e6);
          }
          std::lock_guard lock(mutex);
          iterations_us.insert(iterations_us.end(), mine_us.begin(), mine_us.end());
          connects_ms.insert(connects_ms.end(), mine_connect_ms.begin(), mine_connect_ms.end());
          failed += mine_failed;
        });
      }
      for (std::thread& thread : threads) thread.join();
      LoadResult result;
      // Taken after the joins, so it includes sessions that began before the end time and finished
      // after it.
      result.seconds = seconds_since(start);
      result.answered = iterations_us.size();
      result.failed = failed;
      // The count above must be read first, since the move gives the samples away.
      result.latencies_us = std::move(iterations_us);
      const RunLabel label{"W5", "login", "simple", clients, run};
      emit_load(label, result);
      double connect_sum = 0;
      for (double ms : connects_ms) connect_sum += ms;
      out_.emit(label, "avg_connect_ms",
                connects_ms.empty() ? 0 : connect_sum / static_cast<double>(connects_ms.size()));
    }
  }
}

// Starts the server and returns the seconds until a login succeeds, or -1 if the process ends or
// 300 s pass. Both times run from the same start, so first_count_seconds includes the wait for
// readiness. rows is -1 when the count could not be read.
double Workloads::timed_start(double& first_count_seconds, double& rows) {
  const Clock::time_point start = Clock::now();
  // Replaces the stored process id, so that the next kill reaches the new server.
  options_.server_pid = spawn(options_.start_command);
  if (!options_.pid_file.empty()) std::ofstream(options_.pid_file) << options_.server_pid << '\n';
  double ready = -1;
  while (seconds_since(start) < 300) {
    // Checked before each probe, so a server that dies at start-up ends the wait at once instead
    // of using up the 300 s.
    if (process_gone(options_.server_pid)) {
      std::cerr << "vorndb_bench: the restarted server ended\n";
      break;
    }
    auto probe = client::Client::connect(options_.server.host, options_.server.port, kBenchUser,
                                         kBenchPassword, options_.server.trust_anchor, kConnectOptions);
    if (probe) {
      ready = seconds_since(start);
      probe->close();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  std::optional<client::Client> connection = connect_bench(options_.server);
  rows = connection ? first_cell(ask(*connection, "SELECT COUNT(*) FROM r")) : -1;
  first_count_seconds = seconds_since(start);
  return ready;
}

// Loads 100,000 rows, kills the server right after the last answer and measures how long the
// restart takes and how many rows are still there. With no failed statement, rows_surviving can be
// compared with 100,000. The server started last keeps running, and the next run kills that one.
void Workloads::w6_crash_recovery() {
  if (options_.server_pid <= 0 || options_.start_command.empty()) {
    std::cerr << "vorndb_bench: W6 needs --server-pid and --start-command\n";
    return;
  }
  const std::vector<std::string> statements = bulk_inserts("r", 100);
  for (int run : run_numbers()) {
    bench_statement("DROP TABLE r");
    bench_statement(create_wide_table("r"));
    std::this_thread::sleep_for(2s);
    RunLabel label{"W6", "crash-kill9", "simple", 1, run};
    std::uint64_t failed = 0;
    const Clock::time_point start = Clock::now();
    {
      // The inner scope closes the connection before last_answer is taken, so the client side is
      // finished when the kill is sent.
      std::optional<client::Client> connection = connect_bench(options_.server);
      if (!connection) return;
      failed = send_bulk(*connection, statements);
    }
    const Clock::time_point last_answer = Clock::now();
    ::kill(options_.server_pid, SIGKILL);
    const double kill_ms = seconds_since(last_answer) * 1000;
    // The old process has to be gone before the restart, because its remaining threads may still
    // hold the listening socket.
    if (!wait_gone(options_.server_pid, 30s)) {
      std::cerr << "vorndb_bench: the server did not go away\n";
      return;
    }
    out_.emit(label, "insert_seconds", std::chrono::duration<double>(last_answer - start).count());
    out_.emit(label, "kill_after_last_ack_ms", kill_ms);
    out_.emit(label, "all_gone_after_last_ack_ms", seconds_since(last_answer) * 1000);
    double first = 0;
    double rows = 0;
    // This call fills first and rows, so the lines that report them have to follow it.
    out_.emit(label, "start_to_ready_s", timed_start(first, rows));
    out_.emit(label, "start_to_first_count_s", first);
    out_.emit(label, "rows_surviving", rows);
    out_.emit(label, "failed", static_cast<double>(failed));

    // Reference: the same start after a kill with nothing left to flush (the log empty).
    std::this_thread::sleep_for(2s);
    ::kill(options_.server_pid, SIGKILL);
    if (!wait_gone(options_.server_pid, 30s)) return;
    // The second start reuses the label under another variant, so both sets of figures share a run
    // number. Its row count is not reported.
    label.variant = "clean-restart";
    out_.emit(label, "start_to_ready_s", timed_start(first, rows));
    out_.emit(label, "start_to_first_count_s", first);
  }
}

void Workloads::w7_updates() {
  for (int run : run_numbers()) {
    for (int clients : client_counts({1, 4})) {
      // The clients pick their keys at random, so now and then two of them update one row at once. Row
      // locks are never waited for: the second gets the row-lock refusal, the answer this server gives
      // for that case (where PostgreSQL waits). It is counted and reported, not taken as a failure.
      std::atomic<std::uint64_t> refused{0};
      // The check runs on several load threads at once, hence the atomic counter. A refusal passes
      // the check, so it is included in count and stmts_per_s.
      LoadResult result = run_load(
          options_.server, clients, options_.duration, UINT64_MAX,
          [](int, std::uint64_t, std::mt19937_64& random) {
            return "UPDATE t SET qty = " + std::to_string(uniform(random, 1, 1000)) +
                   " WHERE id = " + std::to_string(uniform(random, 1, 1'000'000));
          },
          [&refused](std::string_view answer) {
            if (answer == "Query OK. 1 rows updated.") return true;
            const bool row_locked =
                starts_with(answer, "Error: Row ") && answer.ends_with(" is locked by another transaction.");
            if (row_locked) ++refused;
            return row_locked;
          });
      if (refused > 0)
        std::cerr << "vorndb_bench: W7 update with " << clients << " clients: " << refused
                  << " UPDATEs met a row another client was updating (row-lock refusal)\n";
      emit_load({"W7", "update", "simple", clients, run}, result);
    }
  }
}

// Each client deletes its own n rows, so clients do not meet on a row. The same run numbers pick
// the same ids again, so repeating them needs a freshly loaded t.
void Workloads::w7_deletes() {
  const std::uint64_t n = static_cast<std::uint64_t>(options_.delete_count);
  for (int run : run_numbers()) {
    for (int clients : client_counts({1, 4})) {
      // The bases of the baseline's simple-mode runs: per repetition the runs 1 simple, 1 prepared,
      // 4 simple, 4 prepared take 10 * n ids, so the same rows are deleted as there.
      const std::uint64_t base = 10 * n * static_cast<std::uint64_t>(run - 1) + (clients == 4 ? 2 * n : 0);
      const double before = first_cell(bench_statement("SELECT COUNT(*) FROM t"));
      LoadResult result = run_load(
          options_.server, clients, std::chrono::seconds(300), n,
          [base, n](int client, std::uint64_t k, std::mt19937_64&) {
            const std::uint64_t j = base + static_cast<std::uint64_t>(client) * n + k - 1;
            // 999983 shares no factor with 1,000,000, so different j below 1,000,000 give
            // different ids, scattered over the table: j = 0, 1, 2 give 1, 999984, 999967.
            return "DELETE FROM t WHERE id = " + std::to_string(1 + (j * 999983) % 1'000'000);
          },
          [](std::string_view answer) { return answer == "Query OK. 1 rows deleted."; });
      const double after = first_cell(bench_statement("SELECT COUNT(*) FROM t"));
      const RunLabel label{"W7", "delete", "simple", clients, run};
      emit_load(label, result);
      // Cross-checks the answers against the table: with n = 1000 and 4 clients, 4000 rows should
      // be gone if every delete succeeded.
      out_.emit(label, "rows_removed", before - after);
    }
  }
}

}  // namespace vorn::bench
