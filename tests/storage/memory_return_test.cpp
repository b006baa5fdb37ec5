/*
 * Checks that huge-page blocks are rounded up to whole pages, start on a page boundary and can be
 * written to their last byte.
 */
#include "storage/memory_return.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace vorn::storage {
namespace {

TEST(MemoryReturn, HugePageBlocksAreAlignedWholePagesThatCanBeWrittenThroughout) {
  constexpr std::size_t kHuge = MemoryReturn::kHugePageBytes;
  // Sizes on both sides of a page edge: one byte needs one page, kHuge + 1 needs two.
  for (std::size_t bytes : {std::size_t{1}, kHuge - 1, kHuge, kHuge + 1, 19 * (std::size_t{1} << 20)}) {
    const std::size_t length = MemoryReturn::huge_page_length(bytes);
    EXPECT_EQ(length % kHuge, 0u) << bytes;
    EXPECT_GE(length, bytes);
    EXPECT_LT(length - bytes, kHuge) << bytes;
    void* block = MemoryReturn::map_huge_pages(bytes);
    ASSERT_NE(block, nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kHuge, 0u) << bytes;
    std::memset(block, 0x5A, length);  // a cut-off tail or head would fault here
    EXPECT_EQ(static_cast<unsigned char*>(block)[length - 1], 0x5A);
    // Takes the requested size, not the rounded length.
    MemoryReturn::unmap_huge_pages(block, bytes);
  }
}

}  // namespace
}  // namespace vorn::storage
