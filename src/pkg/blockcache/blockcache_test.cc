#include "pkg/blockcache/blockcache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include <google/protobuf/arena.h>

namespace zelk::pkg::blockcache {
namespace {

// Every test leaves the cache as it found it: the blocks it keeps are taken back out.
void Drain(const std::vector<size_t>& sizes) {
  for (size_t size : sizes) {
    while (KeptBytes() >= size) {
      const size_t before = KeptBytes();
      void* b = Allocate(size);
      if (KeptBytes() == before) {
        Release(b, size);
        break;
      }
      std::free(b);
    }
  }
}

TEST(BlockCacheTest, AReleasedBlockServesTheNextRequestOfItsSizeOnly) {
  void* a = Allocate(64 * 1024);
  std::memset(a, 1, 64 * 1024);
  Release(a, 64 * 1024);
  EXPECT_EQ(KeptBytes(), 64u * 1024);
  void* other = Allocate(32 * 1024);
  EXPECT_NE(other, a);
  EXPECT_EQ(KeptBytes(), 64u * 1024);
  void* again = Allocate(64 * 1024);
  EXPECT_EQ(again, a);
  EXPECT_EQ(KeptBytes(), 0u);
  std::memset(again, 2, 64 * 1024);
  std::free(again);
  std::free(other);
}

TEST(BlockCacheTest, KeepsNoMoreThanItsLimit) {
  constexpr size_t kBlock = 1024 * 1024;
  std::vector<void*> blocks;
  for (size_t i = 0; i < kMaxKeptBytes / kBlock + 3; ++i) blocks.push_back(Allocate(kBlock));
  for (void* b : blocks) Release(b, kBlock);
  EXPECT_EQ(KeptBytes(), kMaxKeptBytes);
  Drain({kBlock});
  EXPECT_EQ(KeptBytes(), 0u);
}

// Arenas on several threads at once make and free their blocks through the cache; what they
// wrote stays theirs, and the cache ends up holding blocks for the next ones.
TEST(BlockCacheTest, ArenasOnManyThreadsReuseBlocks) {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 16 * 1024;
  options.max_block_size = 256 * 1024;
  options.block_alloc = Allocate;
  options.block_dealloc = Release;
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        google::protobuf::Arena arena(options);
        std::vector<char*> parts;
        for (int i = 0; i < 200; ++i) {
          char* p = google::protobuf::Arena::CreateArray<char>(&arena, 1000);
          std::memset(p, t + round, 1000);
          parts.push_back(p);
        }
        for (char* p : parts) bad[t] += p[0] != static_cast<char>(t + round) ? 1 : 0;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << t;
  EXPECT_GT(KeptBytes(), 0u);
  Drain({16 * 1024, 32 * 1024, 64 * 1024, 128 * 1024, 256 * 1024});
}

}  // namespace
}  // namespace zelk::pkg::blockcache
