#pragma once
// CleanStop: the orderly end of the server on SIGTERM and SIGINT. The first of those signals drains the
// blocking pool (running statements end, no other starts, so nothing is answered after the next step),
// syncs every loaded database's write-ahead log (Engine::stop), writes out the queued log lines and ends
// the process with exit code 0. When a log cannot be written or synced (a full disk), a line on standard
// error names each such database and the exit code is 1: answered changes of it may be lost. A second
// signal during the stop is not looked at.
//
// The same step, without the log lines and the exit, is the stop callback of the Windows service, which
// writes out the log lines and ends the process itself.
#include <memory>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "lib/blocking_pool.hpp"
#include "sql/engine/engine.hpp"

namespace vorn::server {

// Waits for running statements, then syncs every loaded log; a log that cannot be synced is reported on
// standard error and gives false. Blocks; any thread.
bool stop_statements_and_sync(BlockingPool& pool, sql::Engine& engine);

class CleanStop {
 public:
  // Starts listening for the signals and registers the service stop callback. Both keep the pool and the
  // engine alive.
  CleanStop(asio::io_context& io, std::shared_ptr<BlockingPool> pool, std::shared_ptr<sql::Engine> engine);
  ~CleanStop();
  CleanStop(const CleanStop&) = delete;
  CleanStop& operator=(const CleanStop&) = delete;

 private:
  asio::signal_set signals_;
};

}  // namespace vorn::server
