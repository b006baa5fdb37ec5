// vorndb_server: the database server. It reads no arguments; start-up lives in src/lib/server.hpp.
#include <cstdlib>  // defines __GLIBC__ on glibc

#include "lib/server.hpp"

#if defined(__GLIBC__)
#include <malloc.h>

#include <iostream>
#include <system_error>
#include <thread>

#include "lib/heap_trim_policy.hpp"

namespace {

// Gives free heap memory back to the system once its use is quiet (HeapTrimPolicy says when).
void trim_heap_when_quiet() {
  vorn::server::HeapTrimPolicy policy;
  for (;;) {
    std::this_thread::sleep_for(vorn::server::HeapTrimPolicy::kSampleInterval);
    const struct mallinfo2 heap = mallinfo2();
    if (policy.trim_now(heap.uordblks, heap.fordblks)) malloc_trim(0);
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
  // cache keeps contention low (one arena cost UPDATEs by key with 4 clients about 8 %). Set before any
  // thread exists.
  mallopt(M_ARENA_MAX, 2);
  // Blocks of 20 MiB and more (a column file's bytes read for a scan, a large result) always get memory of
  // their own that goes back to the system when freed. Without a fixed value glibc raises this limit to the
  // largest such block freed so far, and every later one lingers in the heap as free memory. (A login's
  // Argon2id memory has a pool of its own, outside the heap.)
  mallopt(M_MMAP_THRESHOLD, 20 << 20);
  // A free that leaves more than this at the top of a heap gives the excess back. malloc_trim never shrinks
  // the second arena's top, so this limit alone bounds what that top keeps: at 64 MiB it kept up to 32 MB of
  // freed memory for good (right after W4 a server measured 102-122 MB in some runs, 84-92 MB now). 8 MiB
  // still spares the page faults of the usual cycles of a few MiB between statements and flush passes (a
  // fixed value would otherwise leave the limit at 128 KiB).
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  try {
    std::thread(trim_heap_when_quiet).detach();
  } catch (const std::system_error& e) {
    std::cerr << "failed to spawn thread: " << e.what() << std::endl;
    return 101;
  }
#endif
  return vorn::server::start_server();
}
