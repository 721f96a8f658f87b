#include "disk-cache/queue/queue.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace zelk::diskcache::queue {
namespace {

using namespace std::chrono_literals;
using testing::support::TempDir;

std::unique_ptr<Queue> MustOpen(Options o) {
  auto q = Queue::Open(std::move(o));
  if (!q) ADD_FAILURE() << q.error().Text();
  return q ? std::move(*q) : nullptr;
}

Options Opts(const TempDir& dir, std::string name = "q") {
  Options o;
  o.name = std::move(name);
  o.dir_path = dir.path();
  o.sync_interval = 50ms;
  return o;
}

// Peeks and commits `n` blocks, returning their data.
std::vector<std::string> Drain(Queue& q, size_t n) {
  std::vector<std::string> got;
  while (got.size() < n) {
    auto b = q.Peek(1s);
    if (!b) break;
    EXPECT_TRUE(q.Commit(*b).value());
    got.push_back(b->data);
  }
  return got;
}

TEST(DiskQueue, HandsBlocksOutInOrderAndKeepsThemUntilCommitted) {
  TempDir dir;
  auto q = MustOpen(Opts(dir));
  for (std::string s : {"one", "two", "three"}) ASSERT_TRUE(q->Put(s));

  auto first = q->Peek(1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "one");
  // Not committed: the next peek sees the same block.
  EXPECT_EQ(q->Peek(1s)->data, "one");
  EXPECT_TRUE(q->Commit(*first).value());
  // A second commit of the same block removes nothing more.
  EXPECT_FALSE(q->Commit(*first).value());
  EXPECT_EQ(Drain(*q, 2), (std::vector<std::string>{"two", "three"}));
  EXPECT_TRUE(q->Empty());
  EXPECT_FALSE(q->Peek(20ms));

  // Sizes out of range are refused and leave nothing behind.
  EXPECT_FALSE(q->Put(""));
  EXPECT_FALSE(q->Put(std::string(102401, 'x')));
  EXPECT_TRUE(q->Empty());

  ASSERT_TRUE(q->Close());
  EXPECT_FALSE(q->Put("late"));
  EXPECT_FALSE(q->Peek(10ms));

  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_TRUE(e.path().filename().string().starts_with("q_")) << e.path();
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
}

TEST(DiskQueue, ReopenContinuesAfterTheLastCommit) {
  TempDir dir;
  {
    auto q = MustOpen(Opts(dir));
    for (std::string s : {"a", "b", "c", "d"}) ASSERT_TRUE(q->Put(s));
    EXPECT_EQ(Drain(*q, 1), std::vector<std::string>{"a"});
    // Peeked but not committed: it comes again after the restart.
    EXPECT_EQ(q->Peek(1s)->data, "b");
  }
  auto q = MustOpen(Opts(dir));
  ASSERT_TRUE(q->Put("e"));
  EXPECT_EQ(Drain(*q, 4), (std::vector<std::string>{"b", "c", "d", "e"}));
  EXPECT_TRUE(q->Empty());
}

TEST(DiskQueue, CutsATornTailAtOpen) {
  TempDir dir;
  {
    auto q = MustOpen(Opts(dir));
    ASSERT_TRUE(q->Put("whole"));
    ASSERT_TRUE(q->Put("entry"));
  }
  const std::string seg = dir.File("q_0");
  const auto whole_size = std::filesystem::file_size(seg);
  std::string whole;
  {
    std::ifstream in(seg, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    std::string name;
    std::string tail;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"part of a length", std::string("\0\0", 2)},
           {"a length without all its bytes", std::string("\0\0\0\x09half", 8)},
           {"a length out of range", std::string("\xff\xff\xff\xff", 4)},
       }) {
    {
      std::ofstream out(seg, std::ios::binary | std::ios::trunc);
      out << whole << c.tail;
    }
    std::vector<std::string> logged;
    Options o = Opts(dir);
    o.log = [&](LogLevel, std::string_view m) { logged.emplace_back(m); };
    auto q = MustOpen(o);
    EXPECT_EQ(std::filesystem::file_size(seg), whole_size) << c.name;
    EXPECT_EQ(logged.size(), 1u) << c.name;
    // The blocks before the tear are intact and new puts follow them.
    ASSERT_TRUE(q->Put("after"));
    EXPECT_EQ(Drain(*q, 3), (std::vector<std::string>{"whole", "entry", "after"})) << c.name;
    // Drained, the segment gives its space back.
    EXPECT_EQ(std::filesystem::file_size(seg), 0u) << c.name;
    ASSERT_TRUE(q->Close());
    std::filesystem::remove(dir.File("q_meta"));
  }
}

TEST(DiskQueue, RollsOverSegmentsAndRemovesReadOnes) {
  TempDir dir;
  Options o = Opts(dir);
  o.max_bytes_per_file = 40;
  auto q = MustOpen(o);
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    want.push_back("block-" + std::to_string(i));
    ASSERT_TRUE(q->Put(want.back()));
  }
  size_t segments = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    segments += e.path().filename() != "q_meta";
  }
  EXPECT_GT(segments, 3u);
  EXPECT_EQ(Drain(*q, 10), std::vector<std::string>(want.begin(), want.begin() + 10));
  q.reset();
  auto again = MustOpen(o);
  EXPECT_EQ(Drain(*again, 10), std::vector<std::string>(want.begin() + 10, want.end()));
  EXPECT_TRUE(again->Empty());
  again.reset();
  // Read segments are gone; at most the last one stays with the position file.
  size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left += e.path().filename() != "q_meta";
  }
  EXPECT_LE(left, 2u);
}

// Writes the position file as a queue keeps it: "ZDQ1", the read segment and position (big-endian),
// and an FNV-1a check of those 20 bytes.
void WriteMeta(const std::string& path, uint64_t file, uint64_t pos) {
  std::string m = "ZDQ1";
  for (uint64_t v : {file, pos}) {
    for (int shift = 56; shift >= 0; shift -= 8) m += static_cast<char>((v >> shift) & 0xff);
  }
  uint32_t h = 2166136261u;
  for (unsigned char ch : m) h = (h ^ ch) * 16777619u;
  for (int shift = 24; shift >= 0; shift -= 8) m += static_cast<char>((h >> shift) & 0xff);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << m;
}

TEST(DiskQueue, GivesBackTheSpaceOfCommittedBlocksAtOnce) {
  TempDir dir;
  Options o = Opts(dir);
  o.max_bytes_per_file = 64;
  auto q = MustOpen(o);
  // Six blocks of 7 bytes fill q_0 (66 bytes with their lengths); three of 6 go to q_1.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(q->Put("block-" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q->Put("late-" + std::to_string(i)));
  EXPECT_EQ(q->Size(), 6u * 11 + 3u * 10);
  ASSERT_EQ(Drain(*q, 5).size(), 5u);
  EXPECT_EQ(q->Size(), 11u + 3u * 10);
  // The last commit of a finished segment removes it, without waiting for the next read.
  ASSERT_EQ(Drain(*q, 1).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.File("q_0")));
  EXPECT_EQ(q->Size(), 3u * 10);
  // The segment being written is emptied once its last block is committed.
  ASSERT_EQ(Drain(*q, 3).size(), 3u);
  EXPECT_EQ(std::filesystem::file_size(dir.File("q_1")), 0u);
  EXPECT_EQ(q->Size(), 0u);

  // A block read before the segment was emptied commits nothing of what came after.
  ASSERT_TRUE(q->Put("x1"));
  auto stale = q->Peek(1s);
  auto same = q->Peek(1s);
  ASSERT_TRUE(stale && same);
  EXPECT_TRUE(q->Commit(*same).value());
  ASSERT_TRUE(q->Put("x2"));
  EXPECT_FALSE(q->Commit(*stale).value());
  EXPECT_EQ(Drain(*q, 1), std::vector<std::string>{"x2"});

  // After a restart Size counts what waits, not what was committed before it.
  for (std::string b : {"p1", "p2", "p3"}) ASSERT_TRUE(q->Put(b));
  ASSERT_EQ(Drain(*q, 1).size(), 1u);
  q.reset();
  q = MustOpen(o);
  EXPECT_EQ(q->Size(), 2u * 6);
  EXPECT_EQ(Drain(*q, 2), (std::vector<std::string>{"p2", "p3"}));
  q.reset();

  // A queue that an earlier run left drained but full of sent blocks gives their space back
  // when it opens.
  {
    std::ofstream seg(dir.File("q_1"), std::ios::binary | std::ios::trunc);
    seg << std::string("\0\0\0\x03one\0\0\0\x03two", 14);
  }
  WriteMeta(dir.File("q_meta"), 1, 14);
  q = MustOpen(o);
  EXPECT_EQ(std::filesystem::file_size(dir.File("q_1")), 0u);
  EXPECT_EQ(q->Size(), 0u);
  EXPECT_TRUE(q->Empty());
  ASSERT_TRUE(q->Put("new"));
  EXPECT_EQ(Drain(*q, 1), std::vector<std::string>{"new"});
}

TEST(DiskQueue, TwoReadersTakeEachBlockOnce) {
  TempDir dir;
  auto q = MustOpen(Opts(dir));
  constexpr int kBlocks = 500;
  std::jthread writer([&] {
    for (int i = 0; i < kBlocks; ++i) ASSERT_TRUE(q->Put(std::to_string(i)));
  });
  std::mutex mu;
  std::vector<std::string> taken;
  auto reader = [&] {
    while (true) {
      {
        std::lock_guard lock(mu);
        if (taken.size() == kBlocks) return;
      }
      auto b = q->Peek(20ms);
      if (!b) continue;
      if (q->Commit(*b).value()) {
        std::lock_guard lock(mu);
        taken.push_back(b->data);
      }
    }
  };
  { std::jthread r1(reader), r2(reader); }
  ASSERT_EQ(taken.size(), static_cast<size_t>(kBlocks));
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), taken.size());
}

TEST(DiskQueue, RefusesNamesThatAreNoPlainFileName) {
  TempDir dir;
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "../x", "a/b", std::string("a\0b", 3)}) {
    auto q = Queue::Open(Opts(dir, name));
    ASSERT_FALSE(q) << name;
    EXPECT_TRUE(q.error().Text().starts_with("invalid queue name ")) << q.error().Text();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path()).parent_path() / "x_0"));
}

}  // namespace
}  // namespace zelk::diskcache::queue
