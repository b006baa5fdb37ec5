// vorndb_server: the database server. It reads no arguments; start-up lives in src/lib/server.hpp.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "lib/server.hpp"

int main() {
#if defined(__GLIBC__)
  // glibc gives each thread that meets a busy arena a new one, up to 8 per core: with the network threads,
  // the pool and the flusher that is dozens of heaps, and the memory a bulk INSERT frees in one of them
  // (pending versions, statement texts) stays there, scattered and unusable by the others (a warm server
  // held 1.1 GB with 0.9 GB of it free). Two arenas keep freed memory reusable; each thread's small-block
  // cache keeps contention low. Set before any thread exists.
  mallopt(M_ARENA_MAX, 2);
#endif
  return vorn::server::start_server();
}
