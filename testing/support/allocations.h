// The allocator's own figures under the sanitizers, which every test build of the tree uses: a
// hook called on every allocation and free, and the bytes allocated now. Tests that bound what a
// warm path allocates count through them; a build without a sanitizer has neither, and such a
// test skips itself on `kAllocatorStatistics`.
//
//   thread_local size_t t_allocations = 0;
//   ASSERT_TRUE(InstallAllocationHooks([](const volatile void*, size_t) { ++t_allocations; },
//                                      [](const volatile void*) {}));
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace zelk::testing::support {

using MallocHook = void (*)(const volatile void*, size_t);
using FreeHook = void (*)(const volatile void*);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAllocatorStatistics = true;
// Adds `on_malloc` and `on_free` to the hooks the allocator calls (a few pairs may be installed in
// a process); false when it takes no more.
inline bool InstallAllocationHooks(MallocHook on_malloc, FreeHook on_free) {
  return __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
}
// The bytes the process holds allocated now.
inline size_t AllocatedBytes() { return __sanitizer_get_current_allocated_bytes(); }
#else
inline constexpr bool kAllocatorStatistics = false;
inline bool InstallAllocationHooks(MallocHook, FreeHook) { return false; }
inline size_t AllocatedBytes() { return 0; }
#endif

}  // namespace zelk::testing::support
