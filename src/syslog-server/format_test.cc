/*
 * Checks format detection, the shared format instances and the way streams are cut into frames.
 * The split tests run whole streams through a StreamReader by way of the Frames helper, mostly
 * repeating them with several piece sizes, since a frame must come out the same wherever the input
 * is cut. One test calls the octet counting split directly to see the answers a reader would
 * consume itself.
 */
#include "syslog-server/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syslog-server/rfc3164.h"
#include "syslog-server/rfc5424.h"
#include "syslog-server/stream_reader.h"

namespace zelk::syslog_server {
namespace {

TEST(Detect, Cases) {
  struct Case {
    std::string in;
    Detected want;
  };
  // The near misses matter most: two digits, a letter, or a digit followed by a letter after ">"
  // all rule out RFC 5424. The 20-digit count exceeds 64 bits, so it is not taken as a number and
  // the text counts as RFC 3164.
  const std::vector<Case> cases = {
      {"<13>1 x", Detected::kRFC5424},
      {"<13>1 2003-10-11T22:14:15Z h a - - - m", Detected::kRFC5424},
      {"<13>Jan", Detected::kRFC3164},
      {"<13>Jan  1 00:00:00 h t: x", Detected::kRFC3164},
      {"12 <13>x", Detected::kRFC6587},
      {"-5 x", Detected::kRFC6587},
      {"<13>10 x", Detected::kRFC3164},
      {"<13>x x", Detected::kRFC3164},
      {"<13>1x x", Detected::kRFC3164},
      {"<13 1 x>", Detected::kRFC3164},
      {"13>1 x", Detected::kRFC3164},
      {"nospace", Detected::kRFC3164},
      {" <13>1 x", Detected::kRFC3164},
      {"", Detected::kRFC3164},
      {"99999999999999999999 x", Detected::kRFC3164},
  };
  for (const auto& c : cases) EXPECT_EQ(detect(c.in), c.want) << c.in;
}

TEST(Format, SharedInstancesAndParsers) {
  EXPECT_EQ(&RFC3164(), &RFC3164());
  EXPECT_NE(static_cast<const void*>(&RFC3164()), static_cast<const void*>(&Automatic()));
  EXPECT_EQ(RFC3164().GetSplitFunc(), nullptr);
  EXPECT_EQ(RFC5424().GetSplitFunc(), nullptr);
  EXPECT_EQ(RFC6587().GetSplitFunc(), &rfc6587ScannerSplit);
  EXPECT_EQ(Automatic().GetSplitFunc(), &automaticScannerSplit);

  // Named strings, because a parser reads the message in place and must not outlive it.
  const std::string m5424 = "<13>1 - h a p m - text";
  const std::string m3164 = "<13>Oct 11 22:14:15 h t: text";
  // The fixed formats ignore the content: each is given a message in the other style and must
  // still return its own parser. The temporary parser lives until the end of the statement, long
  // enough for the null test.
  EXPECT_NE(dynamic_cast<rfc5424::Parser*>(RFC5424().GetParser(m3164).get()), nullptr);
  EXPECT_NE(dynamic_cast<rfc5424::Parser*>(RFC6587().GetParser(m3164).get()), nullptr);
  EXPECT_NE(dynamic_cast<rfc3164::Parser*>(RFC3164().GetParser(m5424).get()), nullptr);
  EXPECT_NE(dynamic_cast<rfc5424::Parser*>(Automatic().GetParser(m5424).get()), nullptr);
  EXPECT_NE(dynamic_cast<rfc3164::Parser*>(Automatic().GetParser(m3164).get()), nullptr);
  EXPECT_NE(dynamic_cast<rfc3164::Parser*>(Automatic().GetParser("12 <13>x").get()), nullptr);

  auto p = Automatic().GetParser(m5424);
  ASSERT_TRUE(p->Parse().has_value());
  EXPECT_EQ(std::get<std::string>(p->Dump().at("message")), "text");
}

// Every frame a split cuts from `stream`, fed to it in pieces of `chunk` bytes.
struct Framed {
  // Copies, as the frames a split returns are only views into the buffered data.
  std::vector<std::string> frames;
  std::string error;  // empty: a clean end
};
Framed Frames(const std::string& stream, SplitFunc split, size_t chunk = 1 << 20) {
  size_t at = 0;
  // Stands in for a network source: each call hands over at most `chunk` bytes, and 0 once the
  // stream is used up, which ends it.
  StreamReader r(
      [&](char* buf, size_t size) -> Result<size_t> {
        const size_t n = std::min({size, chunk, stream.size() - at});
        std::copy_n(stream.data() + at, n, buf);
        at += n;
        return n;
      },
      split);
  Framed out;
  while (r.Scan()) out.frames.emplace_back(r.Frame());
  // Frames cut before a failure are kept, so a test can check both the frames and the error.
  if (r.Err()) out.error = r.Err()->Text();
  return out;
}

using Frames_t = std::vector<std::string>;

TEST(Split, LineSplit) {
  // Pieces of one byte part a carriage return from its line feed, which must not change the
  // frames.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
    // An empty line is a frame of its own, "b\r\r\n" loses only one carriage return, and the
    // unterminated "last" is delivered at the end.
    Framed f = Frames("a\r\n\nb\r\r\nlast", nullptr, chunk);
    EXPECT_EQ(f.frames, (Frames_t{"a", "", "b\r", "last"})) << chunk;
    EXPECT_EQ(f.error, "");
  }
  EXPECT_TRUE(Frames("", nullptr).frames.empty());
  // A final line feed closes the line and does not open another, empty one.
  EXPECT_EQ(Frames("x\n", nullptr).frames, Frames_t{"x"});
}

TEST(Split, OctetCounting) {
  struct Case {
    std::string stream;
    Frames_t frames;
    std::string error;
  };
  // Counts go by bytes alone: both 11-byte frames are cut exactly, line feeds included, and the
  // next count follows with no separator. In "0 3 abc" the zero count consumes 2 bytes and gives
  // an empty frame.
  const std::vector<Case> cases = {
      {"5 hello5 world", {"hello", "world"}, ""},
      {"11 <13>1 - h a11 ab\ncd\nef\ngh", {"<13>1 - h a", "ab\ncd\nef\ngh"}, ""},
      {"0 3 abc", {"", "abc"}, ""},
      // Waits for the rest of a frame; at the end of the stream the rest is dropped.
      {"12 abc", {}, ""},
      {"5 hello12 abc", {"hello"}, ""},
      {"-5 hello", {}, "parsing octet count \"-5\": negative length"},
      {"abc hello", {}, "parsing octet count \"abc\": invalid syntax"},
      {"5 hellox y", {"hello"}, "parsing octet count \"x\": invalid syntax"},
      {"99999999999999999999 x",
       {},
       "parsing octet count \"99999999999999999999\": value out of range"},
      // Data that begins with "<" carries no count: one frame per line.
      {"<13>first line\n<13>second line\n", {"<13>first line", "<13>second line"}, ""},
      {"<13>a\n5 hello<13>b", {"<13>a", "hello", "<13>b"}, ""},
  };
  for (const auto& c : cases) {
    // Byte by byte, the split is asked again with every prefix of the stream, so it must neither
    // fail nor cut too early on an unfinished count.
    for (size_t chunk : {size_t{1}, size_t{1} << 20}) {
      Framed f = Frames(c.stream, rfc6587ScannerSplit, chunk);
      EXPECT_EQ(f.frames, c.frames) << c.stream << " in pieces of " << chunk;
      EXPECT_EQ(f.error, c.error) << c.stream;
    }
  }
}

TEST(Split, OctetCountingStepByStep) {
  // More data is asked for until the whole frame is there.
  auto r = rfc6587ScannerSplit("12 abc", false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->advance, 0u);
  EXPECT_FALSE(r->frame.has_value());
  // The digits may not be complete yet, so nothing is reported, not even an error.
  r = rfc6587ScannerSplit("12", false);
  EXPECT_FALSE(r->frame.has_value());
  // With the space in front there is no count to read, and the split gives no frame.
  r = rfc6587ScannerSplit(" 12 x", false);
  EXPECT_FALSE(r->frame.has_value());
  r = rfc6587ScannerSplit("", true);
  EXPECT_EQ(r->advance, 0u);
  EXPECT_FALSE(r->frame.has_value());
  // A datagram is split once with the end flag set: the first frame only.
  r = rfc6587ScannerSplit("5 hello5 world", true);
  // 7 = one digit, one space and the 5 counted bytes; "5 world" is left unconsumed.
  EXPECT_EQ(r->advance, 7u);
  EXPECT_EQ(*r->frame, "hello");
}

TEST(Split, AutomaticMixesFramings) {
  // The counted message is 29 bytes long with a line feed inside, so cutting it by lines would
  // break it in two. The message after it starts right behind its last byte and is ended by a line
  // instead.
  const std::string stream =
      "<13>Oct 11 22:14:15 h t: first\n"
      "29 <13>1 - h a p m - second\nline"
      "<13>1 - h a p m - third\r\n"
      "5 fifth";
  const Frames_t want = {"<13>Oct 11 22:14:15 h t: first", "<13>1 - h a p m - second\nline",
                         "<13>1 - h a p m - third", "fifth"};
  // Pieces of 1 and 7 bytes cut through counts and priorities, so the framing is chosen again as
  // more data arrives.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    Framed f = Frames(stream, automaticScannerSplit, chunk);
    EXPECT_EQ(f.frames, want) << chunk;
    EXPECT_EQ(f.error, "");
  }
  // A negative number still counts as octet framing, so it ends in an error and is not passed on
  // as a line.
  EXPECT_EQ(Frames("-1 x", automaticScannerSplit).error,
            "parsing octet count \"-1\": negative length");
  EXPECT_TRUE(Frames("", automaticScannerSplit).frames.empty());
}

}  // namespace
}  // namespace zelk::syslog_server
