#include "pkg/blockcache/blockcache.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZELK_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ZELK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ZELK_POISON(p, n) ((void)(p), (void)(n))
#define ZELK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace zelk::pkg::blockcache {
namespace {

struct Kept {
  std::mutex mu;
  // Free blocks by size; arenas ask for a handful of sizes (a geometric series up to a maximum).
  std::unordered_map<size_t, std::vector<void*>> by_size;
  size_t bytes = 0;
};

// Never destroyed: arenas may release blocks while the process exits.
Kept& State() {
  static auto* kept = new Kept();
  return *kept;
}

}  // namespace

void* Allocate(size_t size) {
  Kept& k = State();
  {
    std::lock_guard lock(k.mu);
    auto it = k.by_size.find(size);
    if (it != k.by_size.end() && !it->second.empty()) {
      void* block = it->second.back();
      it->second.pop_back();
      k.bytes -= size;
      ZELK_UNPOISON(block, size);
      return block;
    }
  }
  void* block = std::malloc(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void Release(void* block, size_t size) {
  if (block == nullptr) return;
  Kept& k = State();
  {
    std::lock_guard lock(k.mu);
    if (k.bytes + size <= kMaxKeptBytes) {
      ZELK_POISON(block, size);
      k.by_size[size].push_back(block);
      k.bytes += size;
      return;
    }
  }
  std::free(block);
}

size_t KeptBytes() {
  Kept& k = State();
  std::lock_guard lock(k.mu);
  return k.bytes;
}

}  // namespace zelk::pkg::blockcache
