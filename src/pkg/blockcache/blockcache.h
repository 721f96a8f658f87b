// Large memory blocks kept for reuse: the blocks of protobuf arenas that hold a batch of metrics.
//
// A batch of thousands of metrics takes megabytes of arena, in blocks of up to 1 MiB. The C
// library serves blocks that large straight from the kernel and gives them back when freed, so
// every call would pay for faulting in and zeroing fresh pages. Blocks released here are kept
// (up to kMaxKeptBytes in the whole process) and handed out again for the next request of the
// same size.
//
//   google::protobuf::ArenaOptions options;
//   options.block_alloc = pkg::blockcache::Allocate;
//   options.block_dealloc = pkg::blockcache::Release;
//
// Both are safe to call from any thread. A block kept here is poisoned for AddressSanitizer until
// it is handed out again.
#pragma once

#include <cstddef>

namespace zelk::pkg::blockcache {

// The most memory the cache keeps; blocks released beyond it go back to the C library.
inline constexpr size_t kMaxKeptBytes = 32 * 1024 * 1024;

// A block of `size` bytes (aligned as malloc's), a kept one when there is one of that size.
// Throws std::bad_alloc, as operator new does, when memory is exhausted.
void* Allocate(size_t size);
// Takes back a block that Allocate gave for `size`.
void Release(void* block, size_t size);

// The bytes kept now; for tests.
size_t KeptBytes();

}  // namespace zelk::pkg::blockcache
