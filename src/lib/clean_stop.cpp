#include "lib/clean_stop.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "logging/init_logging.hpp"
#include "os/service.hpp"

namespace vorn::server {

bool stop_statements_and_sync(BlockingPool& pool, sql::Engine& engine) {
  pool.drain();
  Status stopped = engine.stop();
  if (stopped) return true;
  std::fprintf(stderr, "ERROR: clean stop incomplete: %s; changes answered since the last sync may be lost\n",
               stopped.message().c_str());
  return false;
}

CleanStop::CleanStop(asio::io_context& io, std::shared_ptr<BlockingPool> pool,
                     std::shared_ptr<sql::Engine> engine)
    : signals_(io, SIGINT, SIGTERM) {
  os::set_service_stop_sync([pool, engine] { (void)stop_statements_and_sync(*pool, *engine); });
  signals_.async_wait([pool, engine](const std::error_code& error, int /*signal*/) {
    if (error) return;  // cancelled: the server is ending another way
    const bool synced = stop_statements_and_sync(*pool, *engine);
    logging::flush_logging();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Other threads are still running: ending without static destructors keeps them from touching freed
    // objects while the process goes.
    std::_Exit(synced ? 0 : 1);
  });
}

CleanStop::~CleanStop() {
  std::error_code ignored;
  signals_.cancel(ignored);
}

}  // namespace vorn::server
