#include "storage/slot_memory.hpp"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vorn::storage {

namespace {

#if defined(__linux__)
constexpr std::size_t kHugePage = 2u << 20;
constexpr std::size_t kDirectFrom = 4u << 20;
std::size_t whole_pages(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
#endif

}  // namespace

void* SlotMemory::allocate(std::size_t bytes) {
#if defined(__linux__)
  if (bytes >= kDirectFrom) {
    // Mapped with a huge page's worth to spare, so the part used can start on a huge-page boundary.
    const std::size_t size = whole_pages(bytes);
    void* mapped =
        ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) ::munmap(mapped, aligned - start);
    if (aligned + size < start + size + kHugePage) {
      ::munmap(reinterpret_cast<void*>(aligned + size), start + size + kHugePage - (aligned + size));
    }
    (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // a hint; fine to be refused
    return reinterpret_cast<void*>(aligned);
  }
#endif
  return ::operator new(bytes);
}

void SlotMemory::deallocate(void* memory, std::size_t bytes) {
#if defined(__linux__)
  if (bytes >= kDirectFrom) {
    ::munmap(memory, whole_pages(bytes));
    return;
  }
#endif
  ::operator delete(memory);
}

}  // namespace vorn::storage
