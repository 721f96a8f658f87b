// The Linux reader on the machine the test runs on: each figure lies between the test's own
// readings of the same kernel file before and after it, or agrees with what the system's own
// tools (lscpu, ip, df) report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fmt/ranges.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pkg/hoststat/linux.h"
#include "testing/process/process.h"
#include "testing/support/temp_dir.h"

namespace zelk::pkg::hoststat {
namespace {

using namespace std::chrono_literals;

// /proc/stat counts CPU time in these ticks while the reader reports seconds, so this factor
// brings the two to one unit.
const double kTick = static_cast<double>(::sysconf(_SC_CLK_TCK));

// Copies the stream to its end instead of asking for a size first, because files under /proc
// report a size of zero. A file that cannot be opened yields an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits on runs of blanks, tabs and newlines alike, so leading space never makes an empty word.
// An empty line gives an empty vector.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The lines of a kernel file, split into words.
std::vector<std::vector<std::string>> Table(const std::string& path) {
  // Blank lines stay as empty rows, so a caller checks a row's size before it indexes into it.
  std::vector<std::vector<std::string>> out;
  std::istringstream in(Slurp(path));
  for (std::string line; std::getline(in, line);) out.push_back(Words(line));
  return out;
}

// "key value" or "key: value kB" files as a table of numbers (kB left as read).
std::map<std::string, uint64_t> Numbers(const std::string& path) {
  // A line "MemTotal: 2048 kB" becomes MemTotal -> 2048, and a line "pswpin 7" becomes pswpin ->
  // 7. A second word that does not start with a number makes std::stoull throw, so this suits
  // purely numeric files.
  std::map<std::string, uint64_t> out;
  for (auto& w : Table(path)) {
    if (w.size() < 2) continue;
    std::string key = w[0];
    if (key.ends_with(':')) key.pop_back();
    out[key] = std::stoull(w[1]);
  }
  return out;
}

// Runs `attempt` until it reports success (the host held still long enough for an exact
// comparison) or 20 s passed; the last failure's text is the test's.
void Retry(const std::function<std::string()>& attempt) {
  // The deadline is looked at between attempts and does not interrupt one that is running.
  // ADD_FAILURE is not fatal, so the test goes on with the statements after Retry. An attempt
  // signals success with an empty string, and any other text means another try.
  const auto deadline = Clock::now() + 20s;
  std::string why;
  while (Clock::now() < deadline) {
    why = attempt();
    if (why.empty()) return;
  }
  ADD_FAILURE() << why;
}

// Each call asks for a new reader, so a test about what a reader keeps between calls has to hold
// on to one result.
std::shared_ptr<Reader> Host() { return NewLinuxReader(Roots{}); }

// The ticks of a /proc/stat cpu line, by line name.
std::map<std::string, std::vector<uint64_t>> StatTicks() {
  std::map<std::string, std::vector<uint64_t>> out;
  for (auto& w : Table("/proc/stat")) {
    // The prefix admits the total line "cpu" as well as "cpu0", "cpu1" and so on. The total
    // therefore adds one entry to the map beyond the single CPUs.
    if (w.empty() || !w[0].starts_with("cpu")) continue;
    std::vector<uint64_t> v;
    for (size_t i = 1; i < w.size(); ++i) v.push_back(std::stoull(w[i]));
    out[w[0]] = v;
  }
  return out;
}

// Turns the reader's seconds back into ticks, in the column order of /proc/stat, so that
// ExpectBetween can compare index by index.
std::vector<uint64_t> Ticks(const CPUTimesStat& c) {
  // Rounding is needed because the seconds are binary fractions. At 100 ticks a second, 29 ticks
  // are read as 0.29 s, and 0.29 * 100 comes out just below 29, which a plain cast would cut to
  // 28.
  auto t = [](double s) { return static_cast<uint64_t>(std::llround(s * kTick)); };
  return {t(c.user), t(c.nice),    t(c.system), t(c.idle),  t(c.iowait),
          t(c.irq),  t(c.softirq), t(c.steal),  t(c.guest), t(c.guest_nice)};
}

// Works for counters that grow: a value read between two readings can be neither below the first
// nor above the second. Both ends are inclusive, since an idle column may not move at all.
void ExpectBetween(const std::vector<uint64_t>& before, const std::vector<uint64_t>& got,
                   const std::vector<uint64_t>& after, const std::string& what) {
  // A failed ASSERT leaves this function but not the calling test. It stops the loop from indexing
  // a row that is too short, such as the empty one that operator[] creates for a name not in the
  // map.
  ASSERT_GE(before.size(), 10u) << what;
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_LE(before[i], got[i]) << what << " column " << i;
    EXPECT_LE(got[i], after[i]) << what << " column " << i;
  }
}

TEST(LinuxReaderLive, CPUTimesLieBetweenTheTestsOwnReadings) {
  auto r = Host();
  // One pair of readings encloses both calls to the reader, so the same bounds serve the total and
  // the single CPUs.
  auto before = StatTicks();
  auto all = r->CPUTimes(false, DeadlineAfter(10s));
  auto per = r->CPUTimes(true, DeadlineAfter(10s));
  auto after = StatTicks();
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_TRUE(per) << per.error().Text();
  ASSERT_EQ(all->size(), 1u);
  ExpectBetween(before["cpu"], Ticks((*all)[0]), after["cpu"], "cpu");
  // The reader's list per CPU has no entry for the total, while the map has one under "cpu", hence
  // the minus one.
  ASSERT_EQ(per->size(), before.size() - 1);
  for (const auto& c : *per) {
    ASSERT_TRUE(before.contains(c.cpu)) << c.cpu;
    ExpectBetween(before[c.cpu], Ticks(c), after[c.cpu], c.cpu);
  }
}

TEST(LinuxReaderLive, LoadAndRunQueue) {
  auto r = Host();
  // Load averages can rise or fall, so bounds would prove nothing. The attempt counts only when
  // the file holds the same three figures before and after the call, and then the reader's must
  // match exactly.
  Retry([&]() -> std::string {
    auto before = Words(Slurp("/proc/loadavg"));
    auto load = r->LoadAverage(DeadlineAfter(10s));
    auto after = Words(Slurp("/proc/loadavg"));
    if (!load) return load.error().Text();
    if (before[0] != after[0] || before[1] != after[1] || before[2] != after[2]) {
      return "the load changed during the reading";
    }
    // Comparing doubles with != is sound here because equal decimal text converts to the same
    // double.
    if (load->load1 != std::stod(before[0]) || load->load5 != std::stod(before[1]) ||
        load->load15 != std::stod(before[2])) {
      return fmt::format("read {} {} {}, /proc/loadavg holds {} {} {}", load->load1, load->load5,
                         load->load15, before[0], before[1], before[2]);
    }
    return "";
  });
  auto procs = r->ProcessCounts(DeadlineAfter(10s));
  ASSERT_TRUE(procs) << procs.error().Text();
  // This very thread is running.
  EXPECT_GE(procs->procs_running, 1);
  EXPECT_GE(procs->procs_blocked, 0);
}

TEST(LinuxReaderLive, PhysicalCoresAsLscpuCountsThem) {
  // Prints one "core,socket" line for each logical CPU, after heading lines that start with '#'.
  // Two threads of one core print the same pair, so the set keeps one: 8 logical CPUs with 2
  // threads per core leave 4 pairs.
  auto out = zelk::testing::process::Run({"lscpu", "-p=core,socket"});
  if (!out || out->status != 0) GTEST_SKIP() << "lscpu cannot run here";
  std::set<std::string> pairs;
  std::istringstream in(out->out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') pairs.insert(line);
  }
  auto cores = Host()->PhysicalCores(DeadlineAfter(10s));
  ASSERT_TRUE(cores) << cores.error().Text();
  EXPECT_EQ(*cores, static_cast<int64_t>(pairs.size()));
}

// The first line of a command's output, or nothing when it cannot run.
std::optional<std::string> FirstLine(const std::vector<std::string>& argv) {
  auto out = zelk::testing::process::Run(argv, {.env = {"LC_ALL=C"}});
  if (!out || out->status != 0) return std::nullopt;
  // Without a newline, find returns npos and substr keeps the whole output. A command that
  // succeeds but prints nothing gives an empty string, which is distinct from nullopt.
  return out->out.substr(0, out->out.find('\n'));
}

TEST(LinuxReaderLive, HostIdentityAsHostnameUnameAndTheShellReadOsRelease) {
  auto h = Host()->HostInfo(DeadlineAfter(10s));
  ASSERT_TRUE(h) << h.error().Text();
  auto hostname = FirstLine({"hostname"});
  auto kernel = FirstLine({"uname", "-r"});
  auto sysname = FirstLine({"uname", "-s"});
  // The skip comes before the comparisons because they dereference the three optionals.
  if (!hostname || !kernel || !sysname) GTEST_SKIP() << "hostname or uname cannot run here";
  EXPECT_EQ(h->hostname, *hostname);
  EXPECT_EQ(h->kernel_version, *kernel);
  EXPECT_EQ(*sysname, "Linux");
  EXPECT_EQ(h->os, "linux");
  // The file is shell syntax, so the shell reads it as its authors meant.
  auto id = FirstLine({"sh", "-c", ". /etc/os-release && echo \"$ID|$VERSION_ID\""});
  if (!id) GTEST_SKIP() << "/etc/os-release cannot be read here";
  // Joining both fields with '|' checks them in one comparison. ID=abc with VERSION_ID=1.2 gives
  // "abc|1.2", and a file without VERSION_ID gives "abc|", so the reader's version must then be
  // empty.
  EXPECT_EQ(h->platform + "|" + h->platform_version, *id);
  EXPECT_FALSE(h->platform.empty());
}

TEST(LinuxReaderLive, CPUListAsLscpuDescribesIt) {
  auto out = zelk::testing::process::Run({"lscpu"}, {.env = {"LC_ALL=C"}});
  if (!out || out->status != 0) GTEST_SKIP() << "lscpu cannot run here";
  std::map<std::string, std::string> l;
  std::istringstream in(out->out);
  for (std::string line; std::getline(in, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Skips the padding that aligns the values. A heading with nothing after its colon is stored
    // as an empty string, since substr with npos as its start would throw.
    size_t v = line.find_first_not_of(' ', colon + 1);
    l[line.substr(0, colon)] = v == std::string::npos ? "" : line.substr(v);
  }
  auto cpus = Host()->CPUInfo(DeadlineAfter(10s));
  ASSERT_TRUE(cpus) << cpus.error().Text();
  ASSERT_FALSE(cpus->empty());
  EXPECT_EQ(std::to_string(cpus->size()), l["CPU(s)"]);
  const CPUInfoStat& first = cpus->front();
  EXPECT_EQ(first.cpu, 0);
  // Which headings lscpu prints depends on the machine, so each of these is compared only if it is
  // there. Asking with contains also keeps operator[] from adding an empty entry.
  if (l.contains("Model name")) {
    EXPECT_EQ(first.model_name, l["Model name"]);
  }
  if (l.contains("CPU family")) {
    EXPECT_EQ(first.family, l["CPU family"]);
  }
  if (l.contains("Model")) {
    EXPECT_EQ(first.model, l["Model"]);
  }
  // For a missing "Vendor ID" operator[] yields an empty string, which differs from "ARM", so the
  // core count is still compared.
  if (l.contains("Core(s) per socket") && l.contains("Thread(s) per core") &&
      l["Vendor ID"] != "ARM") {
    EXPECT_EQ(first.cores, std::stoi(l["Core(s) per socket"]));
  }
  for (const auto& c : *cpus) EXPECT_GE(c.mhz, 0) << c.cpu;
}

TEST(LinuxReaderLive, MemoryAsMeminfoHoldsIt) {
  auto r = Host();
  Retry([&]() -> std::string {
    auto before = Numbers("/proc/meminfo");
    auto m = r->VirtualMemory(DeadlineAfter(10s));
    auto after = Numbers("/proc/meminfo");
    if (!m) return m.error().Text();
    // The whole tables are compared, so a change in an unrelated line also leads to another
    // attempt. In return, the figures below can be checked for equality instead of bounds.
    if (before != after) return "meminfo changed during the reading";
    const uint64_t k = 1024;
    // Reclaimable slab memory counts as cache here, and the same amount is taken off the used
    // figure below. Leaving it out of one of the two would break the balance between them.
    const uint64_t cached = (before["Cached"] + before["SReclaimable"]) * k;
    // With 1000 kB in total, 300 free, 50 in buffers, 200 cached and 50 reclaimable, 400 kB are
    // used, which is 409600 bytes.
    const uint64_t used = (before["MemTotal"] - before["MemFree"] - before["Buffers"] -
                           before["Cached"] - before["SReclaimable"]) *
                          k;
    if (m->total != before["MemTotal"] * k || m->free != before["MemFree"] * k ||
        m->available != before["MemAvailable"] * k || m->buffers != before["Buffers"] * k ||
        m->cached != cached || m->used != used || m->active != before["Active"] * k ||
        m->inactive != before["Inactive"] * k) {
      return fmt::format("read total {} free {} available {} cached {} used {}", m->total, m->free,
                         m->available, m->cached, m->used);
    }
    // The percentage rests on available memory, not on the used field. With 1000 kB in total and
    // 550 available it is 45, even if used stands at 400. The comparison is exact, so a different
    // order of operations in the reader could fail it through rounding alone.
    const double percent =
        static_cast<double>(m->total - m->available) / static_cast<double>(m->total) * 100;
    if (m->used_percent != percent) return fmt::format("used percent {}", m->used_percent);
    return "";
  });
}

TEST(LinuxReaderLive, SwapAsMeminfoAndVmstatHoldIt) {
  auto r = Host();
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  auto before = Numbers("/proc/vmstat");
  auto mem_before = Numbers("/proc/meminfo");
  auto s = r->SwapMemory(DeadlineAfter(10s));
  auto after = Numbers("/proc/vmstat");
  auto mem_after = Numbers("/proc/meminfo");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->total, mem_before["SwapTotal"] * 1024);
  // Free swap can move either way between the two readings, so the bounds are the smaller and the
  // larger of them, not simply before and after.
  EXPECT_GE(s->free, std::min(mem_before["SwapFree"], mem_after["SwapFree"]) * 1024);
  EXPECT_LE(s->free, std::max(mem_before["SwapFree"], mem_after["SwapFree"]) * 1024);
  EXPECT_EQ(s->used, s->total - s->free);
  // These counters grow, so the plain order of before, reader and after holds for them.
  for (auto [key, got] : {std::pair{"pswpin", s->pgin}, std::pair{"pswpout", s->pgout},
                          std::pair{"pgfault", s->pgfault}}) {
    EXPECT_LE(before[key], got) << key;
    EXPECT_LE(got, after[key]) << key;
  }
  // pgin and pgout count pages, while sin and sout are the same amounts in bytes. With pages of
  // 4096 bytes, 3 pages swapped in make 12288. Taking both from one result makes the equality
  // exact.
  EXPECT_EQ(s->sin, s->pgin * page);
  EXPECT_EQ(s->sout, s->pgout * page);
}

// `ip -s -s -j link`: the kernel's interface statistics over netlink.
nlohmann::json IpLinks() {
  auto out = zelk::testing::process::Run({"ip", "-s", "-s", "-j", "link"});
  if (!out || out->status != 0) return nullptr;
  // The last argument turns exceptions off, so malformed output gives a discarded value. Like the
  // null returned when ip fails, it is not an array, and callers test for both cases with
  // is_array.
  return nlohmann::json::parse(out->out, nullptr, false);
}

TEST(LinuxReaderLive, InterfaceCountersAsIpReadsThem) {
  auto before = IpLinks();
  if (!before.is_array()) GTEST_SKIP() << "ip cannot run here";
  auto per = Host()->NetIOCounters(true, DeadlineAfter(10s));
  auto after = IpLinks();
  ASSERT_TRUE(per) << per.error().Text();
  // Returns a null value for an unknown name, which the is_object check below turns into a failure
  // that names the interface.
  auto find = [](const nlohmann::json& links, const std::string& name) {
    for (const auto& l : links) {
      if (l.value("ifname", "") == name) return l;
    }
    return nlohmann::json();
  };
  std::set<std::string> names;
  for (const auto& c : *per) {
    names.insert(c.name);
    auto b = find(before, c.name), a = find(after, c.name);
    ASSERT_TRUE(b.is_object() && a.is_object()) << c.name;
    // Brackets one counter between ip's two readings. The extra amounts are added to the lower and
    // upper bound for counters in which the reader combines two of ip's fields.
    auto check = [&](const char* dir, const char* field, uint64_t got, uint64_t extra_b = 0,
                     uint64_t extra_a = 0) {
      uint64_t lo = b["stats64"][dir][field].get<uint64_t>() + extra_b;
      uint64_t hi = a["stats64"][dir][field].get<uint64_t>() + extra_a;
      EXPECT_LE(lo, got) << c.name << " " << dir << " " << field;
      EXPECT_LE(got, hi) << c.name << " " << dir << " " << field;
    };
    check("rx", "bytes", c.bytes_recv);
    check("rx", "packets", c.packets_recv);
    check("rx", "errors", c.errin);
    // The kernel counts the packets the device missed among the dropped ones here.
    check("rx", "dropped", c.dropin, b["stats64"]["rx"].value("missed_errors", uint64_t{0}),
          a["stats64"]["rx"].value("missed_errors", uint64_t{0}));
    check("tx", "bytes", c.bytes_sent);
    check("tx", "packets", c.packets_sent);
    check("tx", "errors", c.errout);
    check("tx", "dropped", c.dropout);
  }
  EXPECT_TRUE(names.contains("lo"));
  // Takes away the names ip listed, so what remains is known to the reader alone. Erasing a name
  // that is not in the set does nothing.
  for (const auto& l : before) names.erase(l.value("ifname", ""));
  // The message is evaluated only when the check fails, which means the set has an element and
  // begin() may be dereferenced.
  EXPECT_TRUE(names.empty()) << "interfaces ip does not know: " << *names.begin();
}

// The bytes 0, 10 and 255 become "00:0a:ff", the form in which ip prints an address. An empty
// vector gives an empty string.
std::string HexColons(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ':';
    out += fmt::format("{:02x}", b);
  }
  return out;
}

TEST(LinuxReaderLive, InterfaceLookupAgreesWithIp) {
  auto links = IpLinks();
  if (!links.is_array()) GTEST_SKIP() << "ip cannot run here";
  auto r = Host();
  size_t checked = 0;
  for (const auto& l : links) {
    const std::string name = l.value("ifname", "");
    auto i = r->InterfaceByName(name);
    if (!i && i.error().Is(NotFound())) continue;  // gone since ip listed it
    ASSERT_TRUE(i) << name << ": " << i.error().Text();
    // Counts the interfaces really compared, so that the loop cannot pass by skipping each one as
    // gone.
    ++checked;
    EXPECT_EQ(i->name, name);
    EXPECT_EQ(i->index, l["ifindex"].get<int>()) << name;
    EXPECT_EQ(i->mtu, l["mtu"].get<int>()) << name;
    std::set<std::string> flags;
    for (const auto& f : l["flags"]) flags.insert(f.get<std::string>());
    // ip gives the flags as words and the reader as a bit mask, so each side is reduced to a bool
    // before comparing.
    EXPECT_EQ((i->flags & IFF_UP) != 0, flags.contains("UP")) << name;
    EXPECT_EQ((i->flags & IFF_LOOPBACK) != 0, flags.contains("LOOPBACK")) << name;
    // The address is compared only for link types where both sides have a known form. A link of
    // type "none" has no hardware address, and other types are left unchecked.
    const std::string type = l.value("link_type", "");
    if (type == "ether" || type == "loopback") {
      EXPECT_EQ(HexColons(i->hardware_addr), l.value("address", "")) << name;
    } else if (type == "none") {
      EXPECT_TRUE(i->hardware_addr.empty()) << name;
    }
  }
  EXPECT_GE(checked, 1u);
  auto lo = r->InterfaceByName("lo");
  ASSERT_TRUE(lo) << lo.error().Text();
  // The loopback device has an address of six zero bytes, which must not be confused with having
  // no address.
  EXPECT_EQ(HexColons(lo->hardware_addr), "00:00:00:00:00:00");
}

TEST(LinuxReaderLive, PartitionsOfTheMountTable) {
  auto r = Host();
  std::set<std::string> block_types;
  for (auto& w : Table("/proc/filesystems")) {
    // A file system that needs no block device is listed with "nodev" before its name, making two
    // words. A line with a single word is therefore a type that lives on a block device.
    if (w.size() == 1) block_types.insert(w[0]);
  }
  Retry([&]() -> std::string {
    auto before = Table("/proc/1/mountinfo");
    auto all = r->Partitions(true, DeadlineAfter(10s));
    auto physical = r->Partitions(false, DeadlineAfter(10s));
    auto after = Table("/proc/1/mountinfo");
    if (!all) return all.error().Text();
    if (!physical) return physical.error().Text();
    if (before != after) return "the mount table changed during the reading";
    // The sizes must agree before the loop below indexes both lists with the same i. It also
    // expects the reader to keep the order of the mount table.
    if (all->size() != before.size()) {
      return fmt::format("{} partitions of {} mounts", all->size(), before.size());
    }
    size_t expected_physical = 0;
    for (size_t i = 0; i < before.size(); ++i) {
      const auto& w = before[i];
      // Six fixed words come first, then a varying number of optional ones, then a lone "-" and
      // the type. In "36 35 98:0 / /mnt rw shared:1 - ext4 ..." the dash is word 7, so the type is
      // word 8, counted from 0.
      auto dash = std::find(w.begin() + 6, w.end(), "-");
      if ((*all)[i].fstype != *(dash + 1) || (*all)[i].opts.empty()) {
        return "entry " + std::to_string(i) + " differs";
      }
      // A subtype after a dot is cut off, because /proc/filesystems lists the base name alone:
      // "fuseblk.abc" is looked up as "fuseblk". A type without a dot stays whole, as substr then
      // gets npos.
      std::string base = (*all)[i].fstype.substr(0, (*all)[i].fstype.find('.'));
      if (block_types.contains(base)) ++expected_physical;
    }
    if (physical->size() != expected_physical) {
      return fmt::format("{} physical partitions, expected {}", physical->size(),
                         expected_physical);
    }
    return "";
  });
}

// The reader keeps the host's mount table between listings while the kernel reports no change:
// a mount, a remount and an unmount each show in the very next listing.
TEST(LinuxReaderLive, PartitionsFollowMountsAndUnmounts) {
  testing::support::TempDir dir;
  const std::string path = dir.Mkdir("mnt");
  // The same reader serves all the listings below. A new one for each call would have no kept
  // table, and the test would show nothing about noticing changes.
  auto r = Host();
  // Gives the options of the entry mounted at path, or nullopt if there is none. A failed listing
  // also gives nullopt, but it has already been recorded as a test failure.
  auto options = [&]() -> std::optional<std::vector<std::string>> {
    auto all = r->Partitions(true, DeadlineAfter(10s));
    EXPECT_TRUE(all) << all.error().Text();
    if (!all) return std::nullopt;
    for (const auto& p : *all) {
      if (p.mountpoint == path) return p.opts;
    }
    return std::nullopt;
  };
  ASSERT_FALSE(options());
  // The second listing runs with a table already kept from the first, so the mount that follows
  // has to replace one that was in use.
  ASSERT_FALSE(options());
  if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  bool seen_by_init = false;
  // Word 4 of a mountinfo line is the mount point. The size test comes first, so a short row is
  // never indexed.
  for (const auto& w : Table("/proc/1/mountinfo")) seen_by_init |= w.size() > 4 && w[4] == path;
  if (!seen_by_init) {
    ::umount2(path.c_str(), MNT_DETACH);
    GTEST_SKIP() << "the first process has a mount table of its own";
  }
  auto mounted = options();
  ASSERT_TRUE(mounted);
  EXPECT_THAT(*mounted, ::testing::Contains("rw"));
  // The remount changes the options but neither the path nor the number of mounts, so a reader
  // that compared only those would miss it.
  ASSERT_EQ(::mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0)
      << std::strerror(errno);
  auto remounted = options();
  ASSERT_TRUE(remounted);
  EXPECT_THAT(*remounted, ::testing::Contains("ro"));
  // MNT_DETACH takes the mount out of the tree at once, even if something still uses it, so the
  // next listing must already lack it.
  ASSERT_EQ(::umount2(path.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  EXPECT_FALSE(options());
}

// df's figures of one mount point: bytes total, used, available, then inodes total, used, free.
std::vector<uint64_t> Df(const std::string& path) {
  std::vector<uint64_t> out;
  // -B1 asks for sizes in single bytes instead of larger blocks. The order of the two commands and
  // of their columns sets the order of the returned vector, which the usage test relies on.
  for (const auto& args : {std::vector<std::string>{"df", "-B1", "--output=size,used,avail", path},
                           std::vector<std::string>{"df", "--output=itotal,iused,iavail", path}}) {
    auto r = zelk::testing::process::Run(args);
    if (!r || r->status != 0) return {};
    auto lines = Words(r->out);
    // Three headings, then three numbers.
    if (lines.size() != 6) return {};
    for (size_t i = 3; i < 6; ++i) out.push_back(std::stoull(lines[i]));
  }
  return out;
}

TEST(LinuxReaderLive, UsageAsDfReportsIt) {
  testing::support::TempDir dir;
  std::string path = dir.Mkdir("mnt");
  // A file system of our own holds still; "/" only where mounting is not allowed.
  const bool mounted =
      ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=8m,nr_inodes=1000,mode=0700") == 0;
  if (mounted) {
    // The temporary stream is closed at the end of the statement, so the megabyte is in the file
    // system before the first df runs.
    std::ofstream(path + "/a") << std::string(1 << 20, 'x');
    std::ofstream(path + "/b") << "b";
  } else {
    std::cerr << "cannot mount a tmpfs (" << std::strerror(errno) << "), comparing \"/\"\n";
    path = "/";
  }
  auto r = Host();
  Retry([&]() -> std::string {
    auto before = Df(path);
    auto u = r->Usage(path, DeadlineAfter(10s));
    auto after = Df(path);
    if (!u) return u.error().Text();
    if (before.size() != 6) return "df cannot run here";
    if (before != after) return "the file system changed during the reading";
    // Listed in the same order as Df returns its figures, so that one vector comparison covers all
    // six.
    std::vector<uint64_t> got = {u->total,        u->used,        u->free,
                                 u->inodes_total, u->inodes_used, u->inodes_free};
    if (got != before) {
      return fmt::format("read {}, df reports {}", fmt::join(got, " "), fmt::join(before, " "));
    }
    return "";
  });
  if (mounted) {
    auto u = r->Usage(path, DeadlineAfter(10s));
    ASSERT_TRUE(u) << u.error().Text();
    // These figures come from the mount options and the file written above, independently of df: 8
    // MiB is 8388608 bytes, and the file of 1 MiB sets the least that can be in use.
    EXPECT_EQ(u->total, 8u << 20);
    EXPECT_GE(u->used, 1u << 20);
    EXPECT_EQ(u->inodes_total, 1000u);
    ::umount2(path.c_str(), MNT_DETACH);
  }
  // A path that does not exist must give an error instead of zeros, and its text has to name the
  // call, the path and the reason.
  auto gone = r->Usage(dir.File("no-such-folder"), DeadlineAfter(10s));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(),
            "statvfs " + dir.File("no-such-folder") + ": no such file or directory");
}

TEST(LinuxReaderLive, DiskCountersLieBetweenTheTestsOwnReadings) {
  auto read = [] {
    std::map<std::string, std::vector<uint64_t>> out;
    for (auto& w : Table("/proc/diskstats")) {
      if (w.size() < 14) continue;
      std::vector<uint64_t> v;
      // Words 0 to 2 are the device numbers and the name. Word 3 becomes index 0 of the vector,
      // and words after the fourteenth are ignored.
      for (size_t i = 3; i < 14; ++i) v.push_back(std::stoull(w[i]));
      out[w[2]] = v;
    }
    return out;
  };
  auto before = read();
  auto io = Host()->IOCounters(DeadlineAfter(10s));
  auto after = read();
  ASSERT_TRUE(io) << io.error().Text();
  for (const auto& [name, c] : *io) {
    if (!before.contains(name) || !after.contains(name)) continue;  // came or went meanwhile
    const auto &b = before[name], &a = after[name];
    // Pairs each of the reader's values with its index in the vector. Sizes are divided by 512
    // because the kernel counts sectors of that size: 4096 bytes are 8 sectors. Index 8 is left
    // out, since it is the number of requests in flight, which can fall, so the bounds would not
    // hold.
    std::vector<std::pair<uint64_t, size_t>> fields = {
        {c.read_count, 0},  {c.merged_read_count, 1},  {c.read_bytes / 512, 2},  {c.read_time, 3},
        {c.write_count, 4}, {c.merged_write_count, 5}, {c.write_bytes / 512, 6}, {c.write_time, 7},
        {c.io_time, 9},     {c.weighted_io, 10}};
    for (auto [got, i] : fields) {
      // The message gives the column of /proc/diskstats counted from 1, so index 0 is reported as
      // field 4.
      EXPECT_LE(b[i], got) << name << " field " << i + 4;
      EXPECT_LE(got, a[i]) << name << " field " << i + 4;
    }
  }
  EXPECT_EQ(io->size(), before.size());
}

}  // namespace
}  // namespace zelk::pkg::hoststat
