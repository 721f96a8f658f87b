/*
 * Tests the socket counts against real files in a temporary folder laid out like /proc, and the
 * interface list against samples built in memory. Proc and Line produce the folder and the table
 * rows. A log sink is captured before each fill, because an unreadable table shows only in the log
 * and in zeroed counts, not in the returned result.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/network/network.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/log/log.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::docker::collector::statistics::network {
namespace {

using testing::support::TempDir;

// Each table with rows must begin with this line, since the reader drops the first line whatever
// it holds.
constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// Puts the state where the reader looks for it, in the fourth field after the slot number and the
// two addresses. The row ends in a newline, so rows can be joined directly.
std::string Line(std::string_view state) {
  return "   0: 0100007F:1F90 00000000:0000 " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000     0        0 5123 1 0000000077229839 100 0 0 "
         "10 0\n";
}

// A /proc folder holding the socket tables of process 4711.
struct Proc {
  TempDir dir;
  Options in;
  // Creates the folder but no tables; one that a test does not write is a missing file to the
  // reader.
  Proc() {
    dir.Mkdir("4711/net");
    in.ProcFS = dir.path();
    in.PID = 4711;
  }
  void Table(std::string_view name, const std::string& text) const {
    dir.Write("4711/net/" + std::string(name), text);
  }
};

// Both tables get the same text, so each row checks the two targets alike. The last two cases show
// that a table without socket rows is valid: it gives zeros and logs nothing.
TEST(DockerTCPStatsTest, CountsTheConnectionsByState) {
  struct Case {
    std::string name;
    std::string text;
    TCPStat want;
  } cases[] = {
      {"listen and established",
       std::string(kHeader) + Line("0A") + Line("01") + Line("0A") + Line("0A"),
       TCPStat{.Established = 1, .Listen = 3}},
      {"every state",
       std::string(kHeader) + Line("01") + Line("02") + Line("03") + Line("04") + Line("05") +
           Line("06") + Line("07") + Line("08") + Line("09") + Line("0A") + Line("0B"),
       TCPStat{.Established = 1,
               .SynSent = 1,
               .SynRecv = 1,
               .FinWait1 = 1,
               .FinWait2 = 1,
               .TimeWait = 1,
               .Close = 1,
               .CloseWait = 1,
               .LastAck = 1,
               .Listen = 1,
               .Closing = 1}},
      {"header only", std::string(kHeader), TCPStat{}},
      {"empty", "", TCPStat{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proc p;
    p.Table("tcp", c.text);
    p.Table("tcp6", c.text);
    auto sink = pkg::log::CaptureForTest();
    TCPInterface t;
    t.fileSystem = collector::fs::StdLib::Shared();
    ASSERT_TRUE(t.FillStats(p.in, {}));
    EXPECT_EQ(t.TCP, c.want);
    EXPECT_EQ(t.TCP6, c.want);
    EXPECT_TRUE(sink->Records().empty());
  }
}

TEST(DockerTCPStatsTest, ABrokenTableCountsNothing) {
  struct Case {
    std::string name;
    std::string text;
    // The end of the expected log message. "{path}" stands for the table's path, known only once
    // the case has its folder. The cases cut the last character off Line() because the quoted line
    // comes without its newline.
    std::string cause;
  } cases[] = {
      {"unknown state", std::string(kHeader) + Line("0A") + Line("0C"),
       "invalid TCP stats line: " + Line("0C").substr(0, Line("0C").size() - 1)},
      {"short line", std::string(kHeader) + Line("0A") + "   1: 0100007F:1F90\n",
       "invalid format of TCP stats file {path}:    1: 0100007F:1F90"},
      {"lower-case code", std::string(kHeader) + Line("0a"),
       "invalid TCP stats line: " + Line("0a").substr(0, Line("0a").size() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proc p;
    p.Table("tcp", c.text);
    // A good second table shows that the failure of the first does not stop the fill.
    p.Table("tcp6", std::string(kHeader) + Line("01"));
    auto sink = pkg::log::CaptureForTest();
    TCPInterface t;
    t.fileSystem = collector::fs::StdLib::Shared();
    // A leftover count that must be gone afterwards: a failed read overwrites old values with 0.
    // In the first two cases a valid "0A" row before the bad one must not be counted either.
    t.TCP.Listen = 5;
    ASSERT_TRUE(t.FillStats(p.in, {}));
    EXPECT_EQ(t.TCP, TCPStat{});
    EXPECT_EQ(t.TCP6.Established, 1u);
    auto records = sink->Records();
    // Exactly one record, for net/tcp alone; it also guards the access to the first record below.
    ASSERT_EQ(records.size(), 1u);
    std::string cause = c.cause;
    const std::string path = p.dir.path() + "/4711/net/tcp";
    // 6 is the length of "{path}".
    if (auto at = cause.find("{path}"); at != std::string::npos) cause.replace(at, 6, path);
    EXPECT_EQ(records[0].message,
              "Unable to get network stats, pid 4711, stats file net/tcp: cannot obtain tcp "
              "stats: " +
                  cause);
    EXPECT_EQ(records[0].level, pkg::log::Level::kError);
    EXPECT_EQ(records[0].fields.at("module").AsString(), "network");
    EXPECT_EQ(records[0].fields.at("block").AsString(), "FillStats");
  }
}

TEST(DockerTCPStatsTest, AMissingIPv6TableZeroesOnlyItsCounts) {
  Proc p;
  p.Table("tcp", std::string(kHeader) + Line("0A"));
  auto sink = pkg::log::CaptureForTest();
  TCPInterface t;
  t.fileSystem = collector::fs::StdLib::Shared();
  // Left over from an imagined earlier fill, to show that a missing table resets its counts.
  t.TCP6.Listen = 2;
  ASSERT_TRUE(t.FillStats(p.in, {}));
  EXPECT_EQ(t.TCP.Listen, 1u);
  EXPECT_EQ(t.TCP6, TCPStat{});
  ASSERT_EQ(sink->Records().size(), 1u);
  EXPECT_EQ(sink->Records()[0].message,
            "Unable to get network stats, pid 4711, stats file net/tcp6: cannot obtain tcp stats: "
            "cannot open " +
                p.dir.path() + "/4711/net/tcp6: open " + p.dir.path() +
                "/4711/net/tcp6: no such file or directory");

  // A process that has ended: both tables count 0, and the caller sees no error.
  Options gone = p.in;
  // No folder exists for this process, so neither table can be opened.
  gone.PID = 4712;
  t.TCP.Listen = 1;
  ASSERT_TRUE(t.FillStats(gone, {}));
  EXPECT_EQ(t.TCP, TCPStat{});

  // Called directly, because FillStats passes only the two known names. Here the caller does get
  // an error, besides the log record.
  auto other = t.GetStats("net/udp", p.in);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "unknown tcp stats file net/udp");
  EXPECT_TRUE(sink->Contains("Unknown tcp stats file net/udp"));
}

TEST(DockerNetworkInterfacesTest, ListsTheSampleInterfacesAndTheirTotal) {
  StatsJSON sample;
  sample.networks["eth0"].rx_bytes = 100;
  sample.networks["eth0"].tx_dropped = 2;
  sample.networks["eth1"].rx_bytes = 50;
  sample.networks["eth1"].tx_dropped = 3;
  sample.networks["eth1"].rx_packets = 7;
  NetworkInterfaces n;
  // The second pass fills the same object again: the size must stay 3 and the sums 150 and 5,
  // which would fail if entries were appended to the old list.
  for (int fill = 0; fill < 2; ++fill) {
    ASSERT_TRUE(n.FillStats({}, sample));
    ASSERT_EQ(n.Interfaces.size(), 3u);
    EXPECT_EQ(n.Interfaces.back().Name, "total");
    EXPECT_EQ(n.Interfaces.back().RxBytes, 150u);
    EXPECT_EQ(n.Interfaces.back().TxDropped, 5u);
    EXPECT_EQ(n.Interfaces.back().RxPackets, 7u);
  }
  // Looks the interfaces up by name, since only the position of the total is fixed.
  for (const auto& i : n.Interfaces) {
    if (i.Name == "eth0") {
      EXPECT_EQ(i.RxBytes, 100u);
    }
    if (i.Name == "eth1") {
      EXPECT_EQ(i.RxBytes, 50u);
    }
  }

  // Refilling from an empty sample must drop the earlier interfaces and leave just a zero total.
  ASSERT_TRUE(n.FillStats({}, StatsJSON{}));
  ASSERT_EQ(n.Interfaces.size(), 1u);
  EXPECT_EQ(n.Interfaces[0].Name, "total");
  EXPECT_EQ(n.Interfaces[0].RxBytes, 0u);
}

}  // namespace
}  // namespace zelk::plugins::docker::collector::statistics::network
