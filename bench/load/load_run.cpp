#include "load_run.hpp"

#include <atomic>
#include <iostream>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

namespace vorn::bench {

using Clock = std::chrono::steady_clock;

std::uint64_t uniform(std::mt19937_64& random, std::uint64_t low, std::uint64_t high) {
  return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
}

LoadResult run_load(const ServerAddress& server, int clients, std::chrono::milliseconds duration,
                    std::uint64_t max_per_client, const StatementMaker& make, const AnswerCheck& check) {
  LoadResult result;
  std::mutex result_mutex;
  std::latch connected(clients);
  std::latch go(1);
  std::atomic<Clock::rep> deadline{0};
  std::atomic<Clock::rep> last_end{0};
  std::random_device seed;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    const std::uint64_t thread_seed =
        (static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^ static_cast<std::uint64_t>(c);
    threads.emplace_back([&, c, thread_seed] {
      std::mt19937_64 random(thread_seed);
      std::optional<client::Client> connection = connect_bench(server);
      connected.count_down();
      go.wait();
      std::vector<double> latencies;
      std::uint64_t answered = 0;
      std::uint64_t failed = connection ? 0 : 1;
      if (connection) {
        const Clock::time_point end{Clock::duration(deadline.load())};
        for (std::uint64_t k = 1; k <= max_per_client && Clock::now() < end; ++k) {
          const std::string statement = make(c, k, random);
          const Clock::time_point sent = Clock::now();
          const std::string answer = ask(*connection, statement);
          latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
          if (check(answer)) {
            ++answered;
          } else {
            if (failed == 0) std::cerr << "vorndb_bench: failed answer: " << answer.substr(0, 200) << '\n';
            ++failed;
          }
        }
      }
      const Clock::rep finished = Clock::now().time_since_epoch().count();
      for (Clock::rep seen = last_end.load();
           finished > seen && !last_end.compare_exchange_weak(seen, finished);) {
      }
      std::lock_guard lock(result_mutex);
      result.answered += answered;
      result.failed += failed;
      result.latencies_us.insert(result.latencies_us.end(), latencies.begin(), latencies.end());
    });
  }
  connected.wait();
  const Clock::time_point start = Clock::now();
  deadline = (start + duration).time_since_epoch().count();
  go.count_down();
  for (std::thread& thread : threads) thread.join();
  result.seconds =
      std::chrono::duration<double>(Clock::time_point(Clock::duration(last_end.load())) - start).count();
  return result;
}

}  // namespace vorn::bench
