#include "syslog-server/rfc3164.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "pkg/chrono/chrono.h"

namespace zelk::syslog_server::rfc3164 {
namespace {

std::string Text(const LogParts& p, const std::string& key) {
  return std::get<std::string>(p.at(key));
}
int64_t Int(const LogParts& p, const std::string& key) { return std::get<int64_t>(p.at(key)); }
Timestamp Time(const LogParts& p) { return std::get<Timestamp>(p.at("timestamp")); }

// The clock stands still at a chosen instant, so "now" and "this year" are known.
class Rfc3164Test : public ::testing::Test {
 protected:
  void FreezeAt(int64_t year, int month, int day) {
    const Timestamp t = MakeTimestamp(year, month, day, 12, 0, 0, 0, 0);
    pkg::chrono::Freeze(pkg::chrono::TimePoint(std::chrono::seconds(t.seconds)));
  }
  void TearDown() override { pkg::chrono::Reset(); }
};

TEST_F(Rfc3164Test, ReadsTheClassicExample) {
  const std::string msg = "<34>Oct 11 22:14:15 mymachine su: 'su root' failed";
  Parser p(msg);
  ASSERT_TRUE(p.Parse().has_value());
  const LogParts parts = p.Dump();
  EXPECT_EQ(Int(parts, "priority"), 34);
  EXPECT_EQ(Int(parts, "facility"), 4);
  EXPECT_EQ(Int(parts, "severity"), 2);
  EXPECT_EQ(Text(parts, "hostname"), "mymachine");
  EXPECT_EQ(Text(parts, "tag"), "su");
  EXPECT_EQ(Text(parts, "content"), "'su root' failed");
  const Civil c = ToCivil(Time(parts));
  EXPECT_EQ(c.year, LocalYear());
  EXPECT_EQ(c.month, 10);
  EXPECT_EQ(c.day, 11);
  EXPECT_EQ(c.hour, 22);
  EXPECT_EQ(c.minute, 14);
  EXPECT_EQ(c.second, 15);
  EXPECT_EQ(c.offset, 0);
}

TEST_F(Rfc3164Test, Messages) {
  FreezeAt(2023, 6, 1);
  const Timestamp now = MakeTimestamp(2023, 6, 1, 12, 0, 0, 0, 0);
  // This machine's name as the kernel holds it.
  std::string self;
  std::getline(std::ifstream("/proc/sys/kernel/hostname"), self);
  ASSERT_FALSE(self.empty());
  struct Case {
    std::string in;
    int priority;
    std::string hostname, tag, content;
    Timestamp ts;
  };
  const std::vector<Case> cases = {
      // No priority: user.notice, the current time, the whole message trimmed of spaces.
      {"  hello world ", 13, "", "", "hello world", now},
      {"<1234>1 x", 13, "", "", "<1234>1 x", now},
      // Nothing after the priority.
      {"<13>", 13, "", "", "", now},
      // A time stamp of no known form: no host name, no tag.
      {"<13>Foo 11 22:14:15 host tag: x", 13, "", "", "Foo 11 22:14:15 host tag: x", now},
      {"<13>10 x", 13, "", "", "10 x", now},
      // A process number in brackets is not part of the tag.
      {"<13>Oct  1 22:14:15 host sshd[42]: accepted", 13, "host", "sshd", "accepted",
       MakeTimestamp(2023, 10, 1, 22, 14, 15, 0, 0)},
      // No ":" or space after the host name: no tag, all of it is content.
      {"<13>Oct 11 22:14:15 host justtext", 13, "host", "", "justtext",
       MakeTimestamp(2023, 10, 11, 22, 14, 15, 0, 0)},
      // Ends right after the host name.
      {"<13>Oct 11 22:14:15 host", 13, "host", "", "",
       MakeTimestamp(2023, 10, 11, 22, 14, 15, 0, 0)},
      // A host name ending in ":" is the tag of a sender that wrote no host name.
      {"<13>Oct 11 22:14:15 su: text here", 13, self, "su", "text here",
       MakeTimestamp(2023, 10, 11, 22, 14, 15, 0, 0)},
      // Month names in any case; 29 February of a common year is 1 March.
      {"<13>FEB 29 01:02:03 h t: x", 13, "h", "t", "x", MakeTimestamp(2023, 3, 1, 1, 2, 3, 0, 0)},
      // A day the month cannot have is no time stamp.
      {"<13>Feb 30 01:02:03 h t: x", 13, "", "", "Feb 30 01:02:03 h t: x", now},
      {"<13>Oct 11 24:00:00 h t: x", 13, "", "", "Oct 11 24:00:00 h t: x", now},
      // RFC 3339 time stamps, tried first when a digit from 1 to 8 follows the priority.
      {"<165>2003-10-11T22:14:15+02:00 host app: msg", 165, "host", "app", "msg",
       MakeTimestamp(2003, 10, 11, 22, 14, 15, 0, 7200)},
      {"<165>2003-10-11T22:14:15.1234Z host app: msg", 165, "host", "app", "msg",
       MakeTimestamp(2003, 10, 11, 22, 14, 15, 123400000, 0)},
      // Year 0 takes the current year.
      {"<165>0000-10-11T22:14:15-01:30 host app: msg", 165, "host", "app", "msg",
       MakeTimestamp(2023, 10, 11, 22, 14, 15, 0, -5400)},
      {"<165>1000-10-11T22:14:15-01:30 host app: msg", 165, "host", "app", "msg",
       MakeTimestamp(1000, 10, 11, 22, 14, 15, 0, -5400)},
      // Tabs and line ends stay in the content.
      {"<13>Oct 11 22:14:15 h t: \tx\r\n ", 13, "h", "t", "\tx\r\n",
       MakeTimestamp(2023, 10, 11, 22, 14, 15, 0, 0)},
  };
  for (const auto& c : cases) {
    Parser p(c.in);
    auto r = p.Parse();
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    const LogParts parts = p.Dump();
    EXPECT_EQ(Int(parts, "priority"), c.priority) << c.in;
    EXPECT_EQ(Text(parts, "hostname"), c.hostname) << c.in;
    EXPECT_EQ(Text(parts, "tag"), c.tag) << c.in;
    EXPECT_EQ(Text(parts, "content"), c.content) << c.in;
    EXPECT_EQ(Time(parts).seconds, c.ts.seconds) << c.in;
    EXPECT_EQ(Time(parts).nanos, c.ts.nanos) << c.in;
  }
}

TEST_F(Rfc3164Test, YearZeroAndLeapDayTakeTheCurrentYear) {
  FreezeAt(2024, 6, 1);
  Parser leap("<13>Feb 29 01:02:03 h t: x");
  ASSERT_TRUE(leap.Parse().has_value());
  EXPECT_EQ(Time(leap.Dump()), MakeTimestamp(2024, 2, 29, 1, 2, 3, 0, 0));

  Parser zero("<13>0000-02-29T01:02:03+00:00 h t: x");
  ASSERT_TRUE(zero.Parse().has_value());
  EXPECT_EQ(Text(zero.Dump(), "hostname"), "h");
  EXPECT_EQ(Time(zero.Dump()), MakeTimestamp(2024, 2, 29, 1, 2, 3, 0, 0));
}

TEST_F(Rfc3164Test, LocationSetsTheZoneOfBSDTimeStamps) {
  FreezeAt(2023, 6, 1);
  Parser p("<13>Oct 11 22:14:15 host t: x");
  p.Location(-3600);
  ASSERT_TRUE(p.Parse().has_value());
  const Timestamp t = Time(p.Dump());
  EXPECT_EQ(t, MakeTimestamp(2023, 10, 11, 23, 14, 15, 0, 0));
  EXPECT_EQ(t.offset, -3600);
}

TEST_F(Rfc3164Test, FailsOnlyWithoutAHostName) {
  for (const std::string msg : {"<13>Oct 11 22:14:15", "<13>Oct 11 22:14:15 "}) {
    Parser p(msg);
    auto r = p.Parse();
    ASSERT_FALSE(r.has_value()) << msg;
    EXPECT_EQ(r.error().Text(), "Hostname field too short");
    const LogParts parts = p.Dump();
    EXPECT_EQ(Int(parts, "priority"), 0);
    EXPECT_EQ(Text(parts, "content"), "");
    EXPECT_TRUE(Time(parts).IsZero());
  }
}

}  // namespace
}  // namespace zelk::syslog_server::rfc3164
