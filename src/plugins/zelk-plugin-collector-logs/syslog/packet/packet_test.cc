/*
 * Compares packets of both layouts with complete expected texts, under several time zones and
 * fractions of a second. Each case goes two ways, through a built packet's Generate and through a
 * header with AppendPacket, and both must give the same bytes. The zone is set through the process
 * environment, so the tests set it before they format a time.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>

#include "plugins/zelk-plugin-collector-logs/syslog/packet/kandrel/kandrel.h"
#include "plugins/zelk-plugin-collector-logs/syslog/packet/travik/travik.h"

namespace zelk::plugins::collectorlogs::syslog::packet {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T08:00:00Z plus `extra`.
TimePoint At(std::chrono::nanoseconds extra) {
  using namespace std::chrono;
  // The sum is taken in nanoseconds, so a fraction such as 999ns reaches the layouts whole and the
  // cutting is left to them.
  return TimePoint(sys_days(year(2024) / May / 1) + 8h) + extra;
}

struct Case {
  const char* name;
  // POSIX form, where the sign runs against the usual one: "XST-02:00" is two hours east, so 08:00
  // UTC prints as 10:00+02:00.
  const char* zone;  // TZ
  bool travik;
  std::chrono::nanoseconds extra;
  const char* host;
  const char* tag;
  // A std::string because one case holds a NUL, at which a C string would end; that case passes
  // its length, 8, explicitly.
  std::string message;
  bool line_feed;
  std::string want;
};

TEST(PacketTest, LayoutsByteForByte) {
  // 123456700 ns shows the difference in digits: travik prints .123456, kandrel .1234567 with the
  // trailing zeros left off.
  const Case cases[] = {
      {"kandrel over TCP, two hours east", "XST-02:00", false, 500ms, "web01", "app", "hello", true,
       "<13>1 2024-05-01T10:00:00.5+02:00 web01 app - - - hello\n"},
      {"travik over TCP, two hours east", "XST-02:00", true, 500ms, "web01", "app", "hello", true,
       "<13>1 2024-05-01T10:00:00.5+02:00 web01 app - - [tok@41231 _a=\"qv\"] hello\n"},
      {"zone west of UTC", "XST+05:30", false, 0ns, "h", "t", "m", true,
       "<13>1 2024-05-01T02:30:00-05:30 h t - - - m\n"},
      {"travik cuts to microseconds", "UTC", true, 123456700ns, "h", "t", "m", false,
       "<13>1 2024-05-01T08:00:00.123456Z h t - - [tok@41231 _a=\"qv\"] m"},
      {"kandrel keeps nanoseconds", "UTC", false, 123456700ns, "h", "t", "m", false,
       "<13>1 2024-05-01T08:00:00.1234567Z h t - - - m"},
      {"travik drops a sub-microsecond fraction", "UTC", true, 999ns, "h", "t", "m", false,
       "<13>1 2024-05-01T08:00:00Z h t - - [tok@41231 _a=\"qv\"] m"},
      {"a whole second has no fraction", "UTC", false, 0ns, "h", "t", "m", false,
       "<13>1 2024-05-01T08:00:00Z h t - - - m"},
      {"CR LF two blanks, NUL one, tab kept", "UTC", false, 0ns, "h", "t",
       std::string("a\r\nb\0c\td", 8), true, "<13>1 2024-05-01T08:00:00Z h t - - - a  b c\td\n"},
      {"a message ending in a line feed over UDP", "UTC", false, 0ns, "h", "t", "end\n", false,
       "<13>1 2024-05-01T08:00:00Z h t - - - end "},
      {"empty tag leaves two blanks", "UTC", false, 0ns, "h", "", "m", false,
       "<13>1 2024-05-01T08:00:00Z h  - - - m"},
      {"blanks, breaks and NUL in host and tag", "UTC", true, 0ns, "web 01\n", "my\tapp.log\r", "m",
       false, "<13>1 2024-05-01T08:00:00Z web_01_ my_app.log_ - - [tok@41231 _a=\"qv\"] m"},
      {"bytes past ASCII pass", "UTC", false, 0ns, "hôte", "tâche", "żółw", false,
       "<13>1 2024-05-01T08:00:00Z hôte tâche - - - żółw"},
  };
  // travik needs its token bound in first; kandrel has none, so its function serves as the builder
  // directly.
  const PacketBuilder travik = travik::NewBuilder("tok");
  const PacketBuilder kandrel = kandrel::NewPacket;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The C library takes up the changed variable at tzset, so the two calls belong together and
    // come before the packet is formatted.
    setenv("TZ", c.zone, 1);
    tzset();
    const PacketBuilder& build = c.travik ? travik : kandrel;
    auto p = build(kSeverityNotice, kFacilityUser, At(c.extra), c.host, c.tag, c.message);
    EXPECT_EQ(p->Generate(c.line_feed), c.want);
    EXPECT_EQ(p->Message(), c.message) << "the message is kept as given";
    // The forwarder's own path: a header once, each message appended to it.
    std::string fast;
    const std::string header =
        c.travik ? travik::Header(kSeverityNotice, kFacilityUser, At(c.extra), c.host, c.tag, "tok")
                 : kandrel::Header(kSeverityNotice, kFacilityUser, At(c.extra), c.host, c.tag);
    AppendPacket(fast, header, c.message, c.line_feed);
    EXPECT_EQ(fast, c.want);
  }
  // The zone belongs to the process and outlasts this test.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(PacketTest, PriorityFollowsFacilityAndSeverity) {
  setenv("TZ", "UTC", 1);
  tzset();
  // (1 << 3) | 5 = 13.
  EXPECT_EQ(PriorityOf(kSeverityNotice, kFacilityUser), 13);
  // (4 << 3) | 3 = 35. Severity comes first in the arguments; swapped, they would give (3 << 3) |
  // 4 = 28.
  EXPECT_EQ(kandrel::NewPacket(3, 4, At(0ns), "h", "t", "m")->Generate(false).substr(0, 6),
            "<35>1 ");
}

}  // namespace
}  // namespace zelk::plugins::collectorlogs::syslog::packet
