#include "syslog-server/stream_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace zelk::syslog_server {
namespace {

// A connected socket pair; the test writes to one end, the reader reads the other.
struct Pair {
  int fds[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  void CloseWriter() {
    close(fds[1]);
    fds[1] = -1;
  }
};

void WriteAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = write(fd, data.data() + at, data.size() - at);
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
}

TEST(StreamReader, FrameLimit) {
  struct Case {
    size_t line;
    bool passes;
  };
  // A frame with its line feed must fit in 65536 bytes.
  for (const Case c : {Case{65535, true}, Case{65536, false}, Case{100000, false}}) {
    for (SplitFunc split : {SplitFunc{nullptr}, SplitFunc{automaticScannerSplit}}) {
      Pair p;
      std::thread writer([&] {
        WriteAll(p.fds[1], std::string(c.line, 'x') + "\n<13>after\n");
        p.CloseWriter();
      });
      StreamReader r(StreamReader::FdReader(p.fds[0]), split);
      std::vector<size_t> sizes;
      while (r.Scan()) sizes.push_back(r.Frame().size());
      // The writer may still be blocked on what the reader no longer takes.
      shutdown(p.fds[0], SHUT_RDWR);
      writer.join();
      if (c.passes) {
        EXPECT_EQ(sizes, (std::vector<size_t>{c.line, 9})) << c.line;
        EXPECT_FALSE(r.Err().has_value()) << c.line;
      } else {
        // Nothing after the long line is read.
        EXPECT_TRUE(sizes.empty()) << c.line;
        ASSERT_TRUE(r.Err().has_value()) << c.line;
        EXPECT_EQ(r.Err()->Text(), "syslog frame does not fit in 65536 bytes");
      }
    }
  }
}

TEST(StreamReader, OctetCountedFrameLimit) {
  // "65530 " and the frame: 65536 bytes fit, one more does not.
  for (const auto& [length, passes] : {std::pair{size_t{65530}, true}, {size_t{65531}, false}}) {
    const std::string stream = std::to_string(length) + " " + std::string(length, 'y');
    size_t at = 0;
    StreamReader r(
        [&](char* buf, size_t size) -> Result<size_t> {
          const size_t n = std::min(size, stream.size() - at);
          std::copy_n(stream.data() + at, n, buf);
          at += n;
          return n;
        },
        rfc6587ScannerSplit);
    EXPECT_EQ(r.Scan(), passes) << length;
    if (passes) {
      EXPECT_EQ(r.Frame().size(), length);
    }
    EXPECT_EQ(r.Err().has_value(), !passes);
  }
}

TEST(StreamReader, ReadErrorKeepsWhatWasRead) {
  int calls = 0;
  StreamReader r([&](char* buf, size_t) -> Result<size_t> {
    if (calls++ > 0) return Fail("read: i/o timeout");
    std::copy_n("a\nb", 3, buf);
    return 3;
  });
  ASSERT_TRUE(r.Scan());
  EXPECT_EQ(r.Frame(), "a");
  ASSERT_TRUE(r.Scan());
  EXPECT_EQ(r.Frame(), "b");
  EXPECT_FALSE(r.Scan());
  ASSERT_TRUE(r.Err().has_value());
  EXPECT_EQ(r.Err()->Text(), "read: i/o timeout");
  EXPECT_FALSE(r.Scan());
}

TEST(StreamReader, ReceiveTimeoutIsAnError) {
  Pair p;
  timeval tv{0, 20000};
  ASSERT_EQ(setsockopt(p.fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  WriteAll(p.fds[1], "line\n");
  StreamReader r(StreamReader::FdReader(p.fds[0]));
  ASSERT_TRUE(r.Scan());
  EXPECT_EQ(r.Frame(), "line");
  EXPECT_FALSE(r.Scan());
  ASSERT_TRUE(r.Err().has_value());
  EXPECT_EQ(r.Err()->Text(), "read: i/o timeout");
}

}  // namespace
}  // namespace zelk::syslog_server
