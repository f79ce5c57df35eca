#pragma once

#include <cstddef>
#include <functional>

namespace kivo {

// Small allocations served in order from one block, and given back only while they are the
// latest (release). A hook run lives
// for about a millisecond and frees nearly everything it allocates before it ends: a quiet stop
// makes about ninety allocations of 7.5 KB in all, and malloc's bins and free's consolidation
// cost it more instructions than the stop's own work on its paths. A bump of an offset costs a
// few. Whatever does not fit, or is larger than kLargest, is the caller's to take from the heap,
// so a long command (`status` over many perches) uses the block for its first allocations only.
class BumpArena {
 public:
  // Enough for a quiet stop and an announcement's small strings alike.
  static constexpr std::size_t kLargest = 2048;
  // What operator new promises without an alignment argument.
  static constexpr std::size_t kAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

  // `block` must be aligned to kAlignment. Not for threads: kivo runs one.
  constexpr BumpArena(std::byte* block, std::size_t size) noexcept : begin_(block), size_(size) {}
  // Starts over on `block` (aligned as above), forgetting the one before.
  void reset(std::byte* block, std::size_t size) noexcept {
    begin_ = block;
    size_ = size;
    used_ = 0;
  }
  BumpArena(const BumpArena&) = delete;
  BumpArena& operator=(const BumpArena&) = delete;

  // `size` bytes aligned to kAlignment, or nullptr when the request is larger than kLargest or
  // the block has no room left for it. Inline: operator new calls it on every allocation.
  void* allocate(std::size_t size) noexcept {
    if (size > kLargest) return nullptr;
    const std::size_t rounded = round_up(size);
    if (rounded > size_ - used_) return nullptr;
    void* p = begin_ + used_;
    used_ += rounded;
    return p;
  }
  // Gives back `p`, of `size` bytes, when it is the latest allocation still held: temporaries
  // are mostly freed in the reverse order of their allocation, so the block's used part stays
  // near what is live at once, in fewer pages to fault in. Anything else stays used.
  void release(void* p, std::size_t size) noexcept {
    const std::size_t rounded = round_up(size);
    if (rounded <= used_ && p == begin_ + used_ - rounded) used_ -= rounded;
  }
  // Whether `p` came from allocate: such memory is never freed, the rest is the heap's.
  bool owns(const void* p) const noexcept {
    const std::less<const void*> before;
    return !before(p, begin_) && before(p, begin_ + size_);
  }
  std::size_t used() const noexcept { return used_; }

 private:
  // A request of zero bytes still needs an address of its own.
  static constexpr std::size_t round_up(std::size_t size) noexcept {
    return size == 0 ? kAlignment : (size + kAlignment - 1) & ~(kAlignment - 1);
  }

  std::byte* begin_;
  std::size_t size_;
  std::size_t used_ = 0;
};

}  // namespace kivo
