/*
 * Watches one heap block and records whether every checked byte was still zero when it was freed.
 * The hooks are installed during static initialisation in AddressSanitizer builds; elsewhere
 * `installed` is false and constructing a watch throws. A watch publishes the block, its size and
 * cleared flags through process-wide state that the free hook reads, so only one block can be
 * watched at a time.
 */
#include "support/freed_memory.hpp"

#include <atomic>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                          void (*free_hook)(const volatile void*));
#endif

namespace vexa::test {
namespace {

// Null when nothing is watched, so the hook returns early for every other free.
std::atomic<const void*> watched{nullptr};
std::size_t watched_size = 0;
std::atomic<bool> was_freed{false};
std::atomic<bool> was_zero{false};

#if defined(__SANITIZE_ADDRESS__)
void on_malloc(const volatile void*, std::size_t) {}

// Runs before the allocator takes the block back, so its bytes are still readable.
__attribute__((no_sanitize_address)) void on_free(const volatile void* block) {
  if (block == nullptr || block != watched.load(std::memory_order_acquire)) return;
  const auto* bytes = static_cast<const volatile unsigned char*>(block);
  bool zero = true;
  // The && stops reading at the first nonzero byte; with size 0 the block counts as zeroed.
  for (std::size_t i = 0; i < watched_size; ++i) zero = zero && bytes[i] == 0;
  was_zero.store(zero);
  was_freed.store(true);
  // Cleared so that a later block given the same address is not taken for this one.
  watched.store(nullptr);
}

// Installed while the process has a single thread.
const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) > 0;
#else
const bool installed = false;
#endif

}  // namespace

bool FreedMemoryWatch::available() { return installed; }

FreedMemoryWatch::FreedMemoryWatch(const void* block, std::size_t size) {
  if (!installed) throw std::logic_error("no free hooks in this build");
  watched_size = size;
  was_freed = false;
  was_zero = false;
  // Size and flags are set before this release store, which pairs with the hook's acquire load.
  watched.store(block, std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() { watched.store(nullptr); }

bool FreedMemoryWatch::freed() const { return was_freed.load(); }
bool FreedMemoryWatch::zeroed_when_freed() const { return was_zero.load(); }

}  // namespace vexa::test
