// vorndb_server: the database server. It reads no arguments; start-up lives in src/lib/server.hpp.
#include <cstdlib>  // defines __GLIBC__ on glibc

#include "lib/server.hpp"

#if defined(__GLIBC__)
#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace {

// Freed memory inside a heap goes back to the system only through malloc_trim. Once a second, when the heap
// holds much free memory and its use has stayed about the same (a bulk INSERT has ended and the flusher has
// written its rows), it is given back; while the use swings, freed memory is soon taken again, and giving
// it back would only cost page faults.
void trim_heap_when_quiet() {
  constexpr std::size_t kFreeWorthTrimming = 32u << 20;
  constexpr std::size_t kQuietChange = 8u << 20;
  std::size_t last_in_use = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const struct mallinfo2 heap = mallinfo2();
    const std::size_t change =
        heap.uordblks > last_in_use ? heap.uordblks - last_in_use : last_in_use - heap.uordblks;
    last_in_use = heap.uordblks;
    if (heap.fordblks >= kFreeWorthTrimming && change <= kQuietChange) malloc_trim(0);
  }
}

}  // namespace
#endif

int main() {
#if defined(__GLIBC__)
  // glibc gives each thread that meets a busy arena a new one, up to 8 per core: with the network threads,
  // the pool and the flusher that is dozens of heaps, and the memory a bulk INSERT frees in one of them
  // (pending versions, statement texts) stays there, scattered and unusable by the others (a warm server
  // held 1.1 GB with 0.9 GB of it free). Two arenas keep freed memory reusable; each thread's small-block
  // cache keeps contention low. Set before any thread exists.
  mallopt(M_ARENA_MAX, 2);
  std::thread(trim_heap_when_quiet).detach();
#endif
  return vorn::server::start_server();
}
