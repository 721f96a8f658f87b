// The syslog benchmark's counter: follows one receiver's output file (whatever its form: the
// daemon's JSON records, a peer's lines) from its current end, finds every "seq=<10 digits>" the
// generator numbered its messages with, and says how many distinct ones came, how many twice,
// and when the first and the last new one came.
//
//   zelk-bench-syslogcount <file> <first> <expected> <quiet seconds> <deadline seconds>
//
// Only the numbers <first> to <first> + <expected> - 1 count: those of this run.
// It ends once <expected> distinct messages came, once nothing new came for <quiet seconds>
// after the first, or after <deadline seconds> without any. It prints one line:
// unique=<n> dups=<n> first_ns=<wall clock> last_ns=<wall clock of the last new message>.
// The file is read every millisecond, so arrival times are that precise.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace {

int64_t NowNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

constexpr std::string_view kMarker = "seq=";
constexpr size_t kDigits = 10;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(
        stderr, "usage: zelk-bench-syslogcount <file> <first> <expected> <quiet s> <deadline s>\n");
    return 2;
  }
  const std::string path = argv[1];
  const uint64_t first = std::strtoull(argv[2], nullptr, 10);
  const uint64_t expected = std::strtoull(argv[3], nullptr, 10);
  const int64_t quiet_ns = static_cast<int64_t>(std::atof(argv[4]) * 1e9);
  const int64_t deadline = NowNs(CLOCK_MONOTONIC) + static_cast<int64_t>(std::atof(argv[5]) * 1e9);

  // From the current end: what an earlier phase left in the file is not counted.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_CREAT, 0644);
  if (fd < 0) {
    std::perror("zelk-bench-syslogcount: open");
    return 1;
  }
  lseek(fd, 0, SEEK_END);

  std::vector<bool> seen(expected);
  uint64_t unique = 0, dups = 0;
  int64_t first_ns = 0, last_ns = 0, last_new_mono = 0;
  std::string carry;
  std::vector<char> buf(1 << 20);
  while (unique < expected) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) {
      const int64_t now = NowNs(CLOCK_MONOTONIC);
      if (last_new_mono != 0 ? now - last_new_mono > quiet_ns : now > deadline) break;
      usleep(1000);
      continue;
    }
    const int64_t wall = NowNs(CLOCK_REALTIME);
    carry.append(buf.data(), static_cast<size_t>(n));
    std::string_view data = carry;
    size_t pos = 0, keep = 0;
    bool got_new = false;
    while ((pos = data.find(kMarker, pos)) != std::string_view::npos) {
      if (pos + kMarker.size() + kDigits > data.size()) break;
      uint64_t seq = 0;
      bool ok = true;
      for (size_t i = 0; i < kDigits; ++i) {
        char c = data[pos + kMarker.size() + i];
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        seq = seq * 10 + static_cast<uint64_t>(c - '0');
      }
      pos += kMarker.size();
      if (!ok || seq < first || seq - first >= expected) continue;
      seq -= first;
      if (seen[seq]) {
        ++dups;
      } else {
        seen[seq] = true;
        ++unique;
        got_new = true;
      }
    }
    // A marker cut by the end of this read is read again with the next bytes.
    keep = data.size() >= kMarker.size() + kDigits ? kMarker.size() + kDigits - 1 : data.size();
    if (pos != std::string_view::npos && pos < data.size()) keep = data.size() - pos;
    carry.erase(0, carry.size() - keep);
    if (got_new) {
      if (first_ns == 0) first_ns = wall;
      last_ns = wall;
      last_new_mono = NowNs(CLOCK_MONOTONIC);
    }
  }
  fmt::print("unique={} dups={} first_ns={} last_ns={}\n", unique, dups, first_ns, last_ns);
  return 0;
}
