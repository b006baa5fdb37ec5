#include "load_run.hpp"

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

namespace vorn::bench {

namespace {

using Clock = std::chrono::steady_clock;

// One client's connection and its tally, driven by one of the run's threads.
struct Lane {
  int client = 0;
  std::mt19937_64 random;
  std::optional<client::Client> connection;
  std::uint64_t sent_count = 0;
  Clock::time_point sent_at;
  std::optional<std::string> send_error;  // the answer of a statement that could not be sent
  bool waiting = false;
  std::vector<double> latencies;
  std::uint64_t answered = 0;
  std::uint64_t failed = 0;
};

// Sends the lane's next statement unless it is done.
void send_next(Lane& lane, Clock::time_point end, std::uint64_t max_per_client, const StatementMaker& make) {
  lane.waiting = false;
  if (!lane.connection || lane.sent_count >= max_per_client || Clock::now() >= end) return;
  const std::string statement = make(lane.client, ++lane.sent_count, lane.random);
  lane.sent_at = Clock::now();
  auto sent = lane.connection->send_query(statement);
  lane.send_error.reset();
  if (!sent) lane.send_error = "<error: " + sent.error().fmt() + ">";
  lane.waiting = true;
}

void take_answer(Lane& lane, const AnswerCheck& check) {
  std::string answer;
  if (lane.send_error) {
    answer = std::move(*lane.send_error);
  } else {
    auto read = lane.connection->read_answer();
    answer = read ? std::move(read.value()) : "<error: " + read.error().fmt() + ">";
  }
  lane.latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - lane.sent_at).count());
  if (check(answer)) {
    ++lane.answered;
    return;
  }
  if (lane.failed == 0) std::cerr << "vorndb_bench: failed answer: " << answer.substr(0, 200) << '\n';
  ++lane.failed;
}

// Finds the waiting lanes of one thread whose answer can be read now. Its lists are kept between calls, so
// the load loop allocates nothing per answer.
class AnswerWait {
 public:
  // The lanes to read now, or none when no lane waits. A thread of one connection reads at once (its receive
  // spins or blocks); one of several polls their sockets.
  const std::vector<Lane*>& next(std::vector<Lane>& lanes) {
    ready_.clear();
    waiting_.clear();
    for (Lane& lane : lanes) {
      if (!lane.waiting) continue;
      waiting_.push_back(&lane);
      if (lane.send_error || lane.connection->has_buffered_input() || lane.connection->socket_handle() < 0)
        ready_.push_back(&lane);
    }
    if (!ready_.empty() || waiting_.size() <= 1) return ready_.empty() ? waiting_ : ready_;
    sockets_.clear();
    for (Lane* lane : waiting_) sockets_.push_back(pollfd{lane->connection->socket_handle(), POLLIN, 0});
    while (::poll(sockets_.data(), sockets_.size(), -1) < 0) {
      if (errno != EINTR) return waiting_;  // cannot wait: read them in turn instead
    }
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      if (sockets_[i].revents != 0) ready_.push_back(waiting_[i]);
    }
    return ready_;
  }

 private:
  std::vector<Lane*> waiting_;
  std::vector<Lane*> ready_;
  std::vector<pollfd> sockets_;
};

}  // namespace

int cores_of_this_process() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

std::uint64_t uniform(std::mt19937_64& random, std::uint64_t low, std::uint64_t high) {
  return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
}

LoadResult run_load(const ServerAddress& server, int clients, std::chrono::milliseconds duration,
                    std::uint64_t max_per_client, const StatementMaker& make, const AnswerCheck& check) {
  const int thread_count = std::max(1, std::min(clients, cores_of_this_process()));
  LoadResult result;
  std::mutex result_mutex;
  std::latch connected(clients);
  std::latch go(1);
  std::atomic<Clock::rep> deadline{0};
  std::atomic<Clock::rep> last_end{0};
  std::random_device seed;
  std::vector<std::vector<Lane>> lanes_of_thread(thread_count);
  for (int c = 0; c < clients; ++c) {
    Lane lane;
    lane.client = c;
    lane.random.seed((static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^ static_cast<std::uint64_t>(c));
    lanes_of_thread[c % thread_count].push_back(std::move(lane));
  }
  std::vector<std::thread> threads;
  for (std::vector<Lane>& lanes : lanes_of_thread) {
    threads.emplace_back([&] {
      for (Lane& lane : lanes) {
        lane.connection = connect_bench(server);
        if (!lane.connection) lane.failed = 1;
        connected.count_down();
      }
      go.wait();
      const Clock::time_point end{Clock::duration(deadline.load())};
      for (Lane& lane : lanes) send_next(lane, end, max_per_client, make);
      // Like pgbench's threads: whichever connection's answer comes first is read, and that connection
      // sends its next statement at once.
      AnswerWait wait;
      for (const std::vector<Lane*>* ready = &wait.next(lanes); !ready->empty(); ready = &wait.next(lanes)) {
        for (Lane* lane : *ready) {
          take_answer(*lane, check);
          send_next(*lane, end, max_per_client, make);
        }
      }
      const Clock::rep finished = Clock::now().time_since_epoch().count();
      for (Clock::rep seen = last_end.load();
           finished > seen && !last_end.compare_exchange_weak(seen, finished);) {
      }
      std::lock_guard lock(result_mutex);
      for (const Lane& lane : lanes) {
        result.answered += lane.answered;
        result.failed += lane.failed;
        result.latencies_us.insert(result.latencies_us.end(), lane.latencies.begin(), lane.latencies.end());
      }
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
