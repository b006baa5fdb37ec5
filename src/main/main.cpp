// vorndb_server: the database server. It reads no arguments; start-up lives in src/lib/server.hpp.
#include <cstdlib>  // defines __GLIBC__ on glibc

#include "lib/server.hpp"

#if defined(__GLIBC__)
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

namespace {

// Freed memory inside a heap goes back to the system only through malloc_trim. When the heap holds much free
// memory and its use has stayed about the same for a second (a bulk INSERT has ended and the flusher has
// written its rows), it is given back; while the use swings, freed memory is soon taken again, and giving
// it back would only cost page faults. The use is sampled four times a second, so the second of quiet is
// seen soon after it ends.
//
// A trim hands back every free page, also those of memory freed and taken again a moment later, which the
// next statements then fault in again. So a steady load, whose use stays the same, is trimmed every few
// seconds, not at every sample; a burst of work (the use moved by more than the quiet change since the last
// trim) is trimmed as soon as it is quiet again.
void trim_heap_when_quiet() {
  constexpr std::size_t kFreeWorthTrimming = 8u << 20;
  constexpr std::size_t kQuietChange = 8u << 20;
  constexpr int kSamplesPerSecond = 4;
  constexpr int kSamplesBetweenSteadyTrims = 2 * kSamplesPerSecond;
  std::size_t in_use[kSamplesPerSecond + 1] = {};  // the last second's samples, oldest first
  std::size_t in_use_at_trim = 0;
  bool moved_since_trim = true;
  int samples_since_trim = 0;
  for (int taken = 0;; ++taken) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kSamplesPerSecond));
    const struct mallinfo2 heap = mallinfo2();
    std::copy(in_use + 1, in_use + kSamplesPerSecond + 1, in_use);
    in_use[kSamplesPerSecond] = heap.uordblks;
    const std::size_t moved =
        heap.uordblks > in_use_at_trim ? heap.uordblks - in_use_at_trim : in_use_at_trim - heap.uordblks;
    ++samples_since_trim;
    if (moved > kQuietChange || samples_since_trim >= kSamplesBetweenSteadyTrims) moved_since_trim = true;
    if (taken < kSamplesPerSecond || !moved_since_trim || heap.fordblks < kFreeWorthTrimming) continue;
    const auto [low, high] = std::minmax_element(in_use, in_use + kSamplesPerSecond + 1);
    if (*high - *low > kQuietChange) continue;
    malloc_trim(0);
    in_use_at_trim = heap.uordblks;
    moved_since_trim = false;
    samples_since_trim = 0;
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
  // Blocks of 20 MiB and more (a column file's bytes read for a scan, a large result) always get memory of
  // their own that goes back to the system when freed. Without a fixed value glibc raises this limit to the
  // largest such block freed so far, and every later one lingers in the heap as free memory. (A login's
  // Argon2id memory has a pool of its own, outside the heap.) The trim limit (which a fixed value would
  // otherwise leave at 128 KiB) stays where glibc would raise it, so the heap's top is not given back and
  // faulted in again between two statements or two flush passes.
  mallopt(M_MMAP_THRESHOLD, 20 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  std::thread(trim_heap_when_quiet).detach();
#endif
  return vorn::server::start_server();
}
