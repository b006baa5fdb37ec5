#include "storage/slot_memory.hpp"

#include <new>

#include "storage/memory_return.hpp"

namespace vorn::storage {

namespace {

// Arrays from this size on are mapped: smaller ones would waste most of their last huge page.
constexpr std::size_t kDirectFrom = std::size_t{4} << 20;

}  // namespace

void* SlotMemory::allocate(std::size_t bytes) {
  if (bytes < kDirectFrom) return ::operator new(bytes);
  void* block = MemoryReturn::map_huge_pages(bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void SlotMemory::deallocate(void* memory, std::size_t bytes) {
  if (bytes < kDirectFrom) {
    ::operator delete(memory);
    return;
  }
  MemoryReturn::unmap_huge_pages(memory, bytes);
}

}  // namespace vorn::storage
