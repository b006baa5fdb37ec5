#pragma once
// MemoryReturn: how the server gives memory back to the system. Freed memory that stays in the process
// counts in its resident set like memory in use, so every part below exists because a measurement showed
// that memory stayed without it (the figures are in bench/RESULTS.md, "Memory return: the figures behind
// the settings"). Nothing here changes what any statement sees.
//
// 1. Large blocks live outside the heap, in whole 2 MiB pages mapped straight from the system, aligned and
//    marked for transparent huge pages (map_huge_pages): the primary-key index's large slot arrays
//    (storage/slot_memory.hpp) and Argon2id's working memory (catalog/argon2_memory_pool.hpp). Unmapped,
//    they are gone at once; freed into the heap, they would stay at the top of an arena, which malloc_trim
//    cannot shrink. Huge pages make touching a fresh block a few page faults instead of thousands, and
//    keep the TLB misses of an array whose keys land all over it down.
// 2. The heap's settings (configure_server_heap, glibc only):
//    - Two arenas. glibc gives each thread that meets a busy arena a new one, up to 8 per core: with the
//      network threads, the blocking pool and the flusher that is dozens of heaps, and the memory a bulk
//      INSERT frees in one of them stays there, scattered and unusable by the others. Two keep freed memory
//      reusable; each thread's small-block cache keeps the contention low that one arena would cause.
//    - A fixed mmap threshold of 20 MiB. Blocks that large (a column file's bytes read for a scan, a large
//      result) get a mapping of their own that goes back when freed. Left to itself glibc raises the
//      threshold to the largest such block freed so far, and every later one lingers in the heap.
//    - A trim threshold of 8 MiB. A free that leaves more than this at the top of a heap gives the excess
//      back. malloc_trim never shrinks the second arena's top, so this limit alone bounds what that top
//      keeps; 8 MiB still spares the page faults of the usual cycles of a few MiB between statements and
//      flush passes (setting the other limits by hand would otherwise leave this one at 128 KiB).
// 3. The trim thread (also started by configure_server_heap): free memory inside a heap goes back only
//    through malloc_trim, so a thread samples the heap four times a second and trims when HeapTrimPolicy
//    (storage/heap_trim_policy.hpp) says the use has become quiet.
#include <cstddef>

namespace vorn::storage {

struct MemoryReturn {
  static constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

  // The length a block of `bytes` takes: whole huge pages.
  static std::size_t huge_page_length(std::size_t bytes);
  // A block of huge_page_length(bytes) writable bytes (bytes > 0), aligned to a huge page and marked for
  // transparent huge pages (a hint: with small pages it works as well); nullptr when the system refuses.
  static void* map_huge_pages(std::size_t bytes);
  // Unmaps a block that map_huge_pages(bytes) gave, with the same `bytes`.
  static void unmap_huge_pages(void* block, std::size_t bytes);

  // Sets the heap's limits and starts the trim thread (for the life of the process). The server calls it
  // first thing in main: the arena limit counts only for threads started after it. Throws std::system_error
  // when the thread cannot start. Does nothing without glibc.
  static void configure_server_heap();
};

}  // namespace vorn::storage
