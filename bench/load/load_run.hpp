#pragma once
// One timed run of a workload: `clients` connections (opened and logged in before the clock starts), each
// sending one statement at a time until the duration ends or it has sent its count. As the workloads define
// the load client, the connections share min(clients, cores of this process) threads: a thread with several
// connections keeps a statement under way on each and reads whichever answer comes first.
// Latency is taken from just before a statement is sent until its whole answer is read.
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_client.hpp"

namespace vorn::bench {

// The k-th statement (k from 1) of client `client` (from 0), with the client's own random generator.
using StatementMaker = std::function<std::string(int client, std::uint64_t k, std::mt19937_64& random)>;
// Whether an answer counts as a success.
using AnswerCheck = std::function<bool(std::string_view answer)>;

struct LoadResult {
  double seconds = 0;          // wall time of the timed part
  std::uint64_t answered = 0;  // successful answers
  std::uint64_t failed = 0;    // error answers, client errors and clients that could not connect
  std::vector<double> latencies_us;
  double statements_per_second() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
};

LoadResult run_load(const ServerAddress& server, int clients, std::chrono::milliseconds duration,
                    std::uint64_t max_per_client, const StatementMaker& make, const AnswerCheck& check);

// The cores this process may run on (its CPU set).
int cores_of_this_process();

// A uniform random integer in [low, high].
std::uint64_t uniform(std::mt19937_64& random, std::uint64_t low, std::uint64_t high);

}  // namespace vorn::bench
