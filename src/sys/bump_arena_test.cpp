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

// Only the latest allocation goes back, and then the one before it is the latest: memory freed
// out of order stays used, so nothing live is ever handed out twice.
TEST(bump_arena, only_the_latest_allocation_is_given_back) {
  Block block;
  BumpArena arena(block.bytes, sizeof block.bytes);
  void* first = arena.allocate(40);
  void* second = arena.allocate(8);
  void* third = arena.allocate(0);
  ASSERT_THAT(third, NotNull());
  arena.release(second, 8);  // not the latest: stays
  EXPECT_EQ(arena.used(), 48u + 16u + 16u);
  arena.release(third, 0);
  EXPECT_EQ(arena.used(), 48u + 16u);
  arena.release(second, 8);
  EXPECT_EQ(arena.used(), 48u);
  EXPECT_EQ(arena.allocate(16), second);
  arena.release(first, 40);  // not the latest any more
  EXPECT_EQ(arena.used(), 64u);
}

// A block given to reset() is used from its start, the old one forgotten.
TEST(bump_arena, reset_starts_over_on_the_new_block) {
  Block old_block;
  Block new_block;
  BumpArena arena(nullptr, 0);
  EXPECT_THAT(arena.allocate(1), IsNull());
  arena.reset(old_block.bytes, sizeof old_block.bytes);
  void* in_old = arena.allocate(1);
  EXPECT_EQ(in_old, old_block.bytes);
  arena.reset(new_block.bytes, sizeof new_block.bytes);
  EXPECT_FALSE(arena.owns(in_old));
  EXPECT_EQ(arena.allocate(1), new_block.bytes);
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
