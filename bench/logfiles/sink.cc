// The receiving end of the log-files benchmark: follows the output of one reader (a file that the
// reader appends to) from its current end, finds the writer's numbered lines in it (see
// writer.cc), and reports how many came, how many twice, when the last one came and how long each
// took from its write to its arrival in the output. In `json` mode the output is the file
// publisher's: one JSON array a line, each metric with its "timestamp"; the time from a line's
// write to the timestamp of the metric that carries it is reported as well.
//
//   zelk-bench-logsink <text|json> <output file> <expected lines> <idle seconds> <ready file>
//
// It ends once it has seen the expected number of distinct lines (with 0 expected: any line), or
// when nothing came for the idle seconds. Any line at all (the script's probes) creates the ready
// file, so the script knows the reader is tailing. The result is one line on standard output:
// count= unique= dups= first_t= (wall-clock ns of the earliest line's write) last_arrival= (ns)
// p50_us= p99_us= max_us= and in json mode ts_p50_us= ts_p99_us=.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace {

int64_t RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Digits at `text[pos...]`; `pos` moves past them. -1 when there are none.
int64_t Digits(std::string_view text, size_t& pos) {
  int64_t v = 0;
  size_t start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
    v = v * 10 + (text[pos++] - '0');
  return pos == start ? -1 : v;
}

// An RFC 3339 time with up to nine fraction digits and a zone ("Z" or ±hh:mm) as ns since the
// epoch; -1 when it does not parse.
int64_t ParseRfc3339(std::string_view s) {
  std::tm tm{};
  int consumed = 0;
  std::string head(s.substr(0, std::min<size_t>(s.size(), 19)));
  if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != 19) {
    return -1;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  int64_t ns = int64_t{timegm(&tm)} * 1000000000;
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int64_t frac = 0;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) frac = frac * 10 + (s[pos] - '0'), ++digits;
      ++pos;
    }
    for (; digits < 9; ++digits) frac *= 10;
    ns += frac;
  }
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-') && pos + 6 <= s.size()) {
    int sign = s[pos] == '+' ? 1 : -1;
    int hh = (s[pos + 1] - '0') * 10 + (s[pos + 2] - '0');
    int mm = (s[pos + 4] - '0') * 10 + (s[pos + 5] - '0');
    ns -= sign * (int64_t{hh} * 3600 + mm * 60) * 1000000000;
  }
  return ns;
}

struct Tally {
  uint64_t expected = 0;
  std::vector<uint8_t> seen;
  uint64_t count = 0, unique = 0, dups = 0;
  int64_t first_t = INT64_MAX, last_arrival = 0;
  std::vector<int64_t> latency, to_timestamp;

  // Every "seq=<n> t=<ns>" of `text`, arrived at `arrival`; `stamp` is the metric's timestamp
  // (json mode) or -1.
  void Scan(std::string_view text, int64_t arrival, int64_t stamp) {
    for (size_t pos = text.find("seq="); pos != std::string_view::npos;
         pos = text.find("seq=", pos)) {
      pos += 4;
      int64_t seq = Digits(text, pos);
      if (seq < 0 || text.substr(pos, 3) != " t=") continue;
      pos += 3;
      int64_t t = Digits(text, pos);
      if (t < 0) continue;
      ++count;
      if (static_cast<uint64_t>(seq) < expected) {
        if (seen[seq]++ == 0) {
          ++unique;
        } else {
          ++dups;
        }
      }
      first_t = std::min(first_t, t);
      last_arrival = arrival;
      latency.push_back(arrival - t);
      if (stamp >= 0) to_timestamp.push_back(stamp - t);
    }
  }
};

double Percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1e3;
}

// One complete line of the output.
void Line(std::string_view line, bool json, int64_t arrival, Tally& tally) {
  if (!json) {
    tally.Scan(line, arrival, -1);
    return;
  }
  constexpr std::string_view kStamp = R"("timestamp":")";
  size_t pos = line.find(kStamp);
  while (pos != std::string_view::npos) {
    size_t next = line.find(kStamp, pos + kStamp.size());
    std::string_view object = line.substr(pos, next == std::string_view::npos ? next : next - pos);
    tally.Scan(object, arrival, ParseRfc3339(object.substr(kStamp.size())));
    pos = next;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: %s <text|json> <output file> <expected lines> <idle seconds> <ready "
                 "file>\n",
                 argv[0]);
    return 2;
  }
  const bool json = std::string_view(argv[1]) == "json";
  const std::string path = argv[2];
  Tally tally;
  tally.expected = std::strtoull(argv[3], nullptr, 10);
  tally.seen.assign(tally.expected, 0);
  tally.latency.reserve(tally.expected);
  const int64_t idle_ns = static_cast<int64_t>(std::strtod(argv[4], nullptr) * 1e9);
  const std::string ready = argv[5];

  // The folder is watched, so a file that does not exist yet is picked up once it is made.
  std::string folder = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0 || inotify_add_watch(in, folder.empty() ? "." : folder.c_str(),
                                  IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
    std::fprintf(stderr, "cannot watch %s: %s\n", folder.c_str(), std::strerror(errno));
    return 1;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) lseek(fd, 0, SEEK_END);
  bool ready_made = false;
  std::string pending;
  std::vector<char> buf(1 << 20);
  int64_t last_data = MonotonicNs();
  // With 0 expected lines it only waits for the first line of any kind.
  while (tally.expected > 0 ? tally.unique < tally.expected : !ready_made) {
    if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, buf.data(), buf.size()) : 0;
    if (n > 0) {
      const int64_t arrival = RealtimeNs();
      last_data = MonotonicNs();
      pending.append(buf.data(), static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl = pending.find('\n'); nl != std::string::npos;
           nl = pending.find('\n', start)) {
        Line(std::string_view(pending).substr(start, nl - start), json, arrival, tally);
        start = nl + 1;
        if (!ready_made) {
          ready_made = true;
          close(open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
      }
      pending.erase(0, start);
      continue;
    }
    if (MonotonicNs() - last_data > idle_ns) break;
    pollfd p{.fd = in, .events = POLLIN, .revents = 0};
    poll(&p, 1, 100);
    char events[4096];
    while (read(in, events, sizeof events) > 0) {
    }
  }
  fmt::print(
      "count={} unique={} dups={} first_t={} last_arrival={} p50_us={:.1f} p99_us={:.1f} "
      "max_us={:.1f}",
      tally.count, tally.unique, tally.dups, tally.first_t == INT64_MAX ? 0 : tally.first_t,
      tally.last_arrival, Percentile(tally.latency, 0.5), Percentile(tally.latency, 0.99),
      Percentile(tally.latency, 1.0));
  if (json) {
    fmt::print(" ts_p50_us={:.1f} ts_p99_us={:.1f}", Percentile(tally.to_timestamp, 0.5),
               Percentile(tally.to_timestamp, 0.99));
  }
  fmt::print("\n");
  return 0;
}
