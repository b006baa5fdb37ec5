/*
 * Maps large blocks directly from the system in aligned huge pages, and tunes glibc's heap. The
 * heap setup sets the malloc limits first, then starts a detached thread that samples the heap and
 * trims it when the policy says so.
 */
#include "storage/memory_return.hpp"

#include <sys/mman.h>

#include <cassert>
#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>

#include <thread>

#include "storage/heap_trim_policy.hpp"
#endif

namespace vorn::storage {

namespace {

#if defined(__GLIBC__)
// Never returns. One policy object serves all samples, and only this thread uses it, so it needs
// no lock.
void trim_heap_when_quiet() {
  HeapTrimPolicy policy;
  for (;;) {
    std::this_thread::sleep_for(HeapTrimPolicy::kSampleInterval);
    const struct mallinfo2 heap = mallinfo2();
    if (policy.trim_now(heap.uordblks, heap.fordblks)) malloc_trim(0);
  }
}
#endif

}  // namespace

std::size_t MemoryReturn::huge_page_length(std::size_t bytes) {
  // Rounds up: 1 byte takes 2 MiB, 3 MiB take 4 MiB.
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

void* MemoryReturn::map_huge_pages(std::size_t bytes) {
  assert(bytes > 0);
  const std::size_t length = huge_page_length(bytes);
  // mmap aligns to small pages only: map one huge page more and cut the unaligned head and tail off.
  void* raw =
      ::mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  // If the mapping starts 1 MiB past a boundary, the head cut is 1 MiB and so is the tail; if it
  // starts on one, the whole extra page is tail.
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~std::uintptr_t{kHugePageBytes - 1};
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::size_t tail = start + kHugePageBytes - aligned;
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  (void)::madvise(block, length, MADV_HUGEPAGE);
#endif
  return block;
}

void MemoryReturn::unmap_huge_pages(void* block, std::size_t bytes) {
  ::munmap(block, huge_page_length(bytes));
}

void MemoryReturn::configure_server_heap() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 20 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  std::thread(trim_heap_when_quiet).detach();
#endif
}

}  // namespace vorn::storage
