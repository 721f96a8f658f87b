/*
 * Drives the reader from two kinds of source: a connected socket pair, which brings in real
 * descriptor reads, and in-memory callbacks, which fix how many bytes a read returns. The usual
 * pattern is to call Scan() until it gives false, copying Frame() and Truncated() after each
 * success, and then to look at Err(). Long messages are checked both at the default limit of 65536
 * bytes and at a limit of 8, small enough to follow by hand. A message placed after the cut one
 * shows that skipping stopped at the right byte.
 */
#include "syslog-server/stream_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace zelk::syslog_server {
namespace {

// A connected socket pair; the test writes to one end, the reader reads the other.
struct Pair {
  // -1 marks an end that is not open, which the destructor passes over.
  int fds[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  void CloseWriter() {
    close(fds[1]);
    // Without this reset the destructor would close the same number again, by then possibly
    // another open descriptor.
    fds[1] = -1;
  }
};

// A write may take fewer bytes than asked, so the loop goes on from the count accepted. A failed
// ASSERT_GT returns from this helper alone; the calling test carries on.
void WriteAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = write(fd, data.data() + at, data.size() - at);
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
}

TEST(StreamReader, ALineLongerThanTheBufferIsCutAndTheNextOneRead) {
  struct Case {
    size_t line;
    size_t frame;  // what the reader hands out of it
    bool cut;
  };
  // A frame with its line feed fits in 65536 bytes; a longer one is cut there and the rest of
  // its line dropped.
  for (const Case c : {Case{65535, 65535, false}, Case{65536, 65536, true},
                       Case{100000, 65536, true}, Case{300000, 65536, true}}) {
    for (SplitFunc split : {SplitFunc{nullptr}, SplitFunc{automaticScannerSplit}}) {
      Pair p;
      // Writing needs its own thread: a long line may exceed what the socket holds, and write then
      // blocks until the loop below reads.
      std::thread writer([&] {
        WriteAll(p.fds[1], std::string(c.line, 'x') + "\n<13>after\n");
        // Closing this end makes the reader's next read on the drained socket return 0, which ends
        // the Scan loop.
        p.CloseWriter();
      });
      StreamReader r(StreamReader::FdReader(p.fds[0]), split);
      std::vector<size_t> sizes;
      std::vector<bool> cut;
      std::string last;
      while (r.Scan()) {
        sizes.push_back(r.Frame().size());
        cut.push_back(r.Truncated());
        last = r.Frame();
      }
      // The thread uses p and c by reference, so it has to finish before they go out of scope.
      writer.join();
      EXPECT_EQ(sizes, (std::vector<size_t>{c.frame, 9})) << c.line;
      EXPECT_EQ(cut, (std::vector<bool>{c.cut, false})) << c.line;
      EXPECT_EQ(last, "<13>after");
      EXPECT_FALSE(r.Err().has_value()) << c.line;
    }
  }
}

// A reader over `stream` that hands out at most `chunk` bytes a call.
StreamReader::ReadFunc Chunks(const std::string& stream, size_t chunk, size_t& at) {
  // The stream and the position are held by reference and must outlive the reader. Once the
  // position reaches the end, n is 0, which the reader takes as the end of the stream.
  return [&stream, chunk, &at](char* buf, size_t size) -> Result<size_t> {
    const size_t n = std::min({size, chunk, stream.size() - at});
    std::copy_n(stream.data() + at, n, buf);
    at += n;
    return n;
  };
}

TEST(StreamReader, CutsAndSkipsByFraming) {
  struct Case {
    const char* name;
    SplitFunc split;
    std::string stream;
    std::vector<std::string> frames;  // a "+" after a frame: it was cut
    std::string error;
  };
  // With a limit of 8, "12 abcdefghijkl" fills the buffer as "12 abcde": the frame is "abcde" and
  // the 7 bytes "fghijkl" are skipped, leaving "2 xy" next.
  const std::vector<Case> cases = {
      {"line", nullptr, "abcdefghijkl\nxy\n", {"abcdefgh+", "xy"}, ""},
      {"line fits with its line feed", nullptr, "abcdefg\nxy\n", {"abcdefg", "xy"}, ""},
      {"two long lines",
       nullptr,
       "abcdefghijkl\nABCDEFGHIJ\nxy",
       {"abcdefgh+", "ABCDEFGH+", "xy"},
       ""},
      {"the stream ends inside the cut line", nullptr, "abcdefghijkl", {"abcdefgh+"}, ""},
      {"octet counted", rfc6587ScannerSplit, "12 abcdefghijkl2 xy", {"abcde+", "xy"}, ""},
      {"octet counted, skip ends with the stream",
       rfc6587ScannerSplit,
       "12 abcdefg",
       {"abcde+"},
       ""},
      {"octet count without its space",
       rfc6587ScannerSplit,
       "123456789",
       {},
       "octet count prefix does not fit in 8 bytes"},
      {"rfc6587 data that carries no count is cut by lines",
       rfc6587ScannerSplit,
       "<13>abcdefghij\n2 xy",
       {"<13>abcd+", "xy"},
       ""},
      {"automatic: counted, then a line",
       automaticScannerSplit,
       "12 abcdefghijkl<1>a\n",
       {"abcde+", "<1>a"},
       ""},
      {"automatic: a long line, then counted",
       automaticScannerSplit,
       "<1> abcdefghij\n2 xy",
       {"<1> abcd+", "xy"},
       ""},
  };
  for (const auto& c : cases) {
    // The chunk size must not change the frames. One byte a call splits prefixes and lines across
    // reads; 64 exceeds the buffer, so there the offered room sets the count.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{64}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      size_t at = 0;
      StreamReader r(Chunks(c.stream, chunk, at), c.split, 8);
      std::vector<std::string> frames;
      while (r.Scan()) frames.push_back(std::string(r.Frame()) + (r.Truncated() ? "+" : ""));
      EXPECT_EQ(frames, c.frames);
      EXPECT_EQ(r.Err() ? r.Err()->Text() : "", c.error);
    }
  }
}

TEST(StreamReader, OctetCountedFrameLimit) {
  // "65530 " and the frame: 65536 bytes fit; one more is cut there, and the next message read.
  for (const auto& [length, cut] :
       {std::pair{size_t{65530}, false}, {size_t{65531}, true}, {size_t{200000}, true}}) {
    const std::string stream = std::to_string(length) + " " + std::string(length, 'y') + "5 hello";
    size_t at = 0;
    StreamReader r(Chunks(stream, stream.size(), at), rfc6587ScannerSplit);
    ASSERT_TRUE(r.Scan()) << length;
    // The count and its space use up buffer too: for 65531 the cut frame is 65536 - 5 - 1 = 65530
    // bytes, for 200000 it is 65536 - 6 - 1 = 65529.
    EXPECT_EQ(r.Frame().size(), cut ? 65536 - std::to_string(length).size() - 1 : length);
    EXPECT_EQ(r.Truncated(), cut);
    ASSERT_TRUE(r.Scan()) << length;
    EXPECT_EQ(r.Frame(), "hello");
    EXPECT_FALSE(r.Truncated());
    EXPECT_FALSE(r.Scan());
    EXPECT_FALSE(r.Err().has_value());
  }
}

TEST(StreamReader, ReadErrorKeepsWhatWasRead) {
  int calls = 0;
  StreamReader r([&](char* buf, size_t) -> Result<size_t> {
    // The second Scan() finds "b" without a line feed and reads again; that failure sets the end
    // flag, so "b" still comes out as a frame before the error is reported.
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
  // A stopped reader stays stopped, without calling the read function again.
  EXPECT_FALSE(r.Scan());
}

TEST(StreamReader, ReceiveTimeoutIsAnError) {
  Pair p;
  // 20000 microseconds is 20 ms. The writing end stays open, so the second Scan() runs into this
  // time-out instead of an end of stream.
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
