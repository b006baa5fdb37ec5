#pragma once
// SlotMemory: memory for the primary-key index's large arrays: whole huge pages mapped by MemoryReturn
// (storage/memory_return.hpp), so an array for a million keys costs a few page faults and TLB entries
// instead of thousands (its keys land all over it), and goes back to the system the moment it is freed;
// smaller arrays come from the heap.
#include <cstddef>

namespace vorn::storage {

struct SlotMemory {
  static void* allocate(std::size_t bytes);
  static void deallocate(void* memory, std::size_t bytes);
};

template <typename T>
struct SlotAllocator {
  using value_type = T;
  SlotAllocator() = default;
  template <typename U>
  SlotAllocator(const SlotAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(SlotMemory::allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { SlotMemory::deallocate(p, n * sizeof(T)); }
  friend bool operator==(const SlotAllocator&, const SlotAllocator&) { return true; }
};

}  // namespace vorn::storage
