// The program's operator new and delete: every allocation of a run goes first to one block
// (sys/bump_arena.h says why), and a sized delete of the latest one gives it back. Only the kivo
// executable links this file, as a source of its own: a replacement operator new inside a static
// library is linked only when something happens to pull its object in. A sanitizer's build keeps
// the heap's own, so that it sees every allocation.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "sys/bump_arena.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_HEAP_WATCHED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KIVO_HEAP_WATCHED 1
#endif

#ifndef KIVO_HEAP_WATCHED
namespace {
// Taken from the heap at the first allocation: its start shares the page that the C library's
// own start-up allocations have already brought in, where a block in .bss would be pages of
// its own, and would push the hot variables laid out after it onto others.
constexpr std::size_t kArenaBytes = 32 * 1024;
constinit kivo::BumpArena arena(nullptr, 0);
bool arena_taken = false;
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = arena.allocate(size)) return p;
  if (!arena_taken) {
    arena_taken = true;
    if (void* block = std::malloc(kArenaBytes))
      arena.reset(static_cast<std::byte*>(block), kArenaBytes);
    if (void* p = arena.allocate(size)) return p;
  }
  for (;;) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* p) noexcept {
  if (!arena.owns(p)) std::free(p);
}

void operator delete(void* p, std::size_t size) noexcept {
  if (arena.owns(p)) {
    arena.release(p, size);
  } else {
    std::free(p);
  }
}
#endif
