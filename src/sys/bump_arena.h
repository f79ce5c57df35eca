#pragma once

#include <cstddef>
#include <functional>

namespace kivo {

// Small allocations served in order from one fixed block and never given back. A hook run lives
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
  BumpArena(const BumpArena&) = delete;
  BumpArena& operator=(const BumpArena&) = delete;

  // `size` bytes aligned to kAlignment, or nullptr when the request is larger than kLargest or
  // the block has no room left for it. Inline: operator new calls it on every allocation.
  void* allocate(std::size_t size) noexcept {
    if (size > kLargest) return nullptr;
    // A request of zero bytes still needs an address of its own.
    const std::size_t rounded =
        size == 0 ? kAlignment : (size + kAlignment - 1) & ~(kAlignment - 1);
    if (rounded > size_ - used_) return nullptr;
    void* p = begin_ + used_;
    used_ += rounded;
    return p;
  }
  // Whether `p` came from allocate: such memory is never freed, the rest is the heap's.
  bool owns(const void* p) const noexcept {
    const std::less<const void*> before;
    return !before(p, begin_) && before(p, begin_ + size_);
  }
  std::size_t used() const noexcept { return used_; }

 private:
  std::byte* begin_;
  std::size_t size_;
  std::size_t used_ = 0;
};

}  // namespace kivo
