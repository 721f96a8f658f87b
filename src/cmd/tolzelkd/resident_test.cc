#include "cmd/tolzelkd/resident.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/support/temp_dir.h"

namespace zelk::cmd::tolzelkd {
namespace {

constexpr size_t kPages = 64;

// The resident kilobytes of the mapping that starts at `at`, from /proc/self/smaps.
int64_t MappingRssKb(const void* at) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool in_it = false;
  const uintptr_t want = reinterpret_cast<uintptr_t>(at);
  while (std::getline(in, line)) {
    if (line.find('-') != std::string::npos && line.find(':') > line.find(' ')) {
      in_it = std::stoull(line.substr(0, line.find('-')), nullptr, 16) == want;
    } else if (in_it && line.rfind("Rss:", 0) == 0) {
      return std::stoll(line.substr(4));
    }
  }
  return -1;
}

// What the daemon reclaims after start-up: a read-only file mapping's pages leave the resident set
// and read back as the file's; a read-only mapping whose pages the process wrote before it
// protected them (as the loader does with relocated data) keeps what was written.
TEST(ResidentTest, ReclaimedFilePagesReadBackAndWrittenPagesKeepTheirContents) {
  testing::support::TempDir dir;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = kPages * page;
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
  const std::string path = dir.File("pages");
  // Written back before it is mapped: reclaim takes clean pages only.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), size), static_cast<ssize_t>(size));
  ASSERT_EQ(::fsync(fd), 0);
  void* code = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(code, MAP_FAILED);
  void* relocated = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  ASSERT_NE(relocated, MAP_FAILED);
  ::close(fd);
  auto* written = static_cast<char*>(relocated);
  for (size_t p = 0; p < kPages; ++p) written[p * page] = '#';
  ASSERT_EQ(::mprotect(relocated, size, PROT_READ), 0);

  volatile char sum = 0;
  for (size_t i = 0; i < size; i += page) sum = sum + static_cast<const char*>(code)[i];
  ASSERT_GT(MappingRssKb(code), 0);

  EXPECT_GT(ReclaimFilePages(), 0u);
  EXPECT_EQ(MappingRssKb(code), 0);

  EXPECT_EQ(std::memcmp(code, content.data(), size), 0);
  for (size_t p = 0; p < kPages; ++p) {
    ASSERT_EQ(written[p * page], '#') << "page " << p;
    ASSERT_EQ(std::memcmp(written + p * page + 1, content.data() + p * page + 1, page - 1), 0);
  }
  ::munmap(code, size);
  ::munmap(relocated, size);
}

}  // namespace
}  // namespace zelk::cmd::tolzelkd
