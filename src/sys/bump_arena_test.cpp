#include "sys/bump_arena.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kivo {
namespace {

using ::testing::IsNull;
using ::testing::NotNull;

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

struct Block {
  alignas(BumpArena::kAlignment) std::byte bytes[4096];
};

// Each allocation is aligned as operator new's, lies inside the block, and overlaps no other:
// every byte written to one is still there after the next ones are written.
TEST(bump_arena, allocations_are_aligned_distinct_and_inside_the_block) {
  Block block;
  BumpArena arena(block.bytes, sizeof block.bytes);
  std::vector<std::pair<unsigned char*, std::size_t>> taken;
  for (const std::size_t size : {1u, 15u, 16u, 17u, 0u, 100u, 33u}) {
    auto* p = static_cast<unsigned char*>(arena.allocate(size));
    ASSERT_THAT(p, NotNull()) << size;
    EXPECT_EQ(address(p) % BumpArena::kAlignment, 0u) << size;
    EXPECT_TRUE(arena.owns(p)) << size;
    std::memset(p, static_cast<int>(taken.size() + 1), size);
    taken.emplace_back(p, size);
  }
  for (std::size_t i = 0; i < taken.size(); ++i) {
    for (std::size_t b = 0; b < taken[i].second; ++b) {
      ASSERT_EQ(taken[i].first[b], i + 1) << "allocation " << i << " byte " << b;
    }
  }
  // A request of zero bytes still gets an address no other allocation has.
  EXPECT_NE(taken[4].first, taken[5].first);
  EXPECT_EQ(arena.used(), 16u + 16u + 16u + 32u + 16u + 112u + 48u);
}

// The block is never overrun: what does not fit, or is larger than kLargest, is refused, and a
// smaller request that still fits is served after a refusal.
TEST(bump_arena, a_request_that_does_not_fit_or_is_too_large_is_refused) {
  Block block;
  BumpArena arena(block.bytes, sizeof block.bytes);
  EXPECT_THAT(arena.allocate(BumpArena::kLargest + 1), IsNull());
  EXPECT_EQ(arena.used(), 0u);
  ASSERT_THAT(arena.allocate(BumpArena::kLargest), NotNull());
  ASSERT_THAT(arena.allocate(sizeof block.bytes - BumpArena::kLargest - 32), NotNull());
  EXPECT_THAT(arena.allocate(33), IsNull());
  void* last = arena.allocate(32);
  ASSERT_THAT(last, NotNull());
  EXPECT_EQ(address(last) + 32, address(block.bytes + sizeof block.bytes));
  EXPECT_THAT(arena.allocate(1), IsNull());
  EXPECT_EQ(arena.used(), sizeof block.bytes);
}

// owns() tells the block's memory from the heap's, which the caller must free itself.
TEST(bump_arena, owns_only_the_blocks_memory) {
  Block block;
  BumpArena arena(block.bytes, sizeof block.bytes);
  const std::vector<char> heap(16);
  EXPECT_FALSE(arena.owns(heap.data()));
  EXPECT_FALSE(arena.owns(nullptr));
  EXPECT_FALSE(arena.owns(block.bytes + sizeof block.bytes));
  EXPECT_TRUE(arena.owns(block.bytes));
  EXPECT_TRUE(arena.owns(block.bytes + sizeof block.bytes - 1));
}

}  // namespace
}  // namespace kivo
