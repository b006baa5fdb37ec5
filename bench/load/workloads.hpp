#pragma once
// The baseline workloads W1 to W7 against a running vorndb_server (definitions in the shared
// workloads.md: statements, data, client counts, durations, repetitions). Every run emits its figures as
// raw.csv lines with the system name vorndb; a run with failed statements says so in its "failed" figure.
//
// Each workload loops over the repetitions outside and its variants (client counts) inside, as the
// baseline runs did. W2 leaves the 1,000,000-row table t that W3, W4 and W7 use.
#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "bench_client.hpp"
#include "load_run.hpp"
#include "raw_csv.hpp"

namespace vorn::bench {

struct WorkloadOptions {
  ServerAddress server;
  std::chrono::milliseconds duration{10'000};  // of every timed run
  int runs = 3;
  int delete_count = 10'000;  // W7 DELETE statements per client and run
  int scan_repetitions = 10;  // W4 timed executions per query (after one warm-up)
  // The run numbers are first_run .. first_run + runs - 1 (a driver that alternates with another system
  // runs one repetition at a time); the W7 DELETE bases follow the run number.
  int first_run = 1;
  // Client counts to run, each only where the workload has it; empty: all of the workload's.
  std::vector<int> clients;
  // When set, the server's process id is written there after every restart of W6.
  std::string pid_file;
  // W6 only: the running server's process id, and the shell command that starts it again.
  int server_pid = 0;
  std::string start_command;
};

class Workloads {
 public:
  Workloads(WorkloadOptions options, RawCsv& out) : options_(std::move(options)), out_(out) {}

  // The untimed set-up: CREATE DATABASE bench and CREATE USER bench (either may exist already).
  bool prepare();

  void w1_point_inserts();
  // Leaves w1 empty (dropped and created again), as the PostgreSQL side's TRUNCATE after the W1 runs: the
  // rows of the last run would otherwise stay in memory for the figures taken after W4.
  void w1_empty();
  void w2_bulk_insert();
  void w3_point_selects();
  void w4_scans();
  void w5_logins();
  // Needs server_pid and start_command; leaves the restarted server running.
  void w6_crash_recovery();
  void w7_updates();
  void w7_deletes();

 private:
  // Runs one statement on a fresh bench connection; its answer.
  std::string bench_statement(const std::string& statement);
  void emit_load(const RunLabel& label, LoadResult& result);
  double timed_start(double& first_count_seconds, double& rows);
  // The run numbers of this invocation, and the workload's client counts that were asked for.
  std::vector<int> run_numbers() const;
  std::vector<int> client_counts(std::initializer_list<int> defaults) const;
  // Makes the flusher write t once, so the next scan is the first one after a flush.
  void flush_table_t();

  WorkloadOptions options_;
  RawCsv& out_;
};

}  // namespace vorn::bench
