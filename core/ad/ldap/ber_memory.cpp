/*
 * Replaces liblber's release and reallocation of malloc blocks with versions that zero each block
 * before freeing it, passing blocks of a memory context on to liblber's own definitions found
 * after the program's in symbol order. require_wiping_ber_memory checks once that the global
 * symbol lookup resolves both names to the program's definitions and ends the process otherwise,
 * since libldap's calls would then reach functions that free the bytes unwiped.
 */
#include "core/ad/ldap/ber_memory.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/ad/ldap/ldap_handle.hpp"
#include "core/model/secret_text.hpp"

// liblber's internal entry points, which its public header does not declare.
extern "C" {
// Declared here so the definitions below have liblber's signatures and the reallocation can call
// liblber's allocator.
void* ber_memalloc_x(ber_len_t size, void* context);
void ber_memfree_x(void* block, void* context);
void* ber_memrealloc_x(void* block, ber_len_t size, void* context);
}

namespace {

using Free = void (*)(void*, void*);
using Realloc = void* (*)(void*, ber_len_t, void*);

// liblber's own function of that name, for blocks of a memory context.
template <class Function>
Function next_definition(const char* name) {
  // RTLD_NEXT searches the objects loaded after this one, so it finds liblber's definition and not
  // the program's own.
  void* found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) {
    std::fprintf(stderr, "fatal: liblber's %s cannot be found\n", name);
    std::abort();
  }
  return reinterpret_cast<Function>(found);
}

// Without a memory context liblber takes its blocks from malloc.
void wipe_block(void* block) { vexa::core::model::wipe_bytes(block, malloc_usable_size(block)); }

}  // namespace

extern "C" void ber_memfree_x(void* block, void* context) {
  if (block == nullptr) return;
  if (context != nullptr) {
    // A function-local static: looked up once on first use, with initialisation the language makes
    // thread-safe.
    static const Free next = next_definition<Free>("ber_memfree_x");
    return next(block, context);
  }
  // malloc_usable_size can exceed the size asked for, so the wipe also covers the block's slack.
  wipe_block(block);
  std::free(block);
}

extern "C" void* ber_memrealloc_x(void* block, ber_len_t size, void* context) {
  if (context != nullptr) {
    static const Realloc next = next_definition<Realloc>("ber_memrealloc_x");
    return next(block, size, context);
  }
  // A null block acts as an allocation and size zero as a release, as realloc does.
  if (block == nullptr) return ber_memalloc_x(size, nullptr);
  if (size == 0) {
    ber_memfree_x(block, nullptr);
    return nullptr;
  }
  // A fresh block instead of realloc, so the old bytes are wiped here rather than freed as they
  // are; each resize costs a copy.
  void* moved = std::malloc(size);
  if (moved == nullptr) {
    // The old block is left untouched and still owned by the caller.
    ber_errno = LBER_ERROR_MEMORY;
    return nullptr;
  }
  const std::size_t old_size = malloc_usable_size(block);
  // Copies the smaller of the old usable size and the new size: growing a 40-byte block to 100
  // copies its usable bytes, shrinking 100 to 10 copies 10.
  std::memcpy(moved, block, old_size < size ? old_size : size);
  wipe_block(block);
  std::free(block);
  return moved;
}

namespace vexa::core::ad::ldap {

void require_wiping_ber_memory() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A mismatch means libldap's and liblber's calls resolve elsewhere, so the wiping functions
    // would never run.
    if (dlsym(RTLD_DEFAULT, "ber_memfree_x") != reinterpret_cast<void*>(&ber_memfree_x) ||
        dlsym(RTLD_DEFAULT, "ber_memrealloc_x") != reinterpret_cast<void*>(&ber_memrealloc_x)) {
      std::fputs("fatal: liblber's memory is not released through the program's wiping functions\n", stderr);
      std::abort();
    }
  });
}

}  // namespace vexa::core::ad::ldap
