// The log writer of the log-files benchmark: appends numbered lines of 100 bytes (the line feed
// included) to one or more files, as fast as it can or at a set rate per file, and says how fast
// it went. Every line carries its number and the wall-clock time at which it was written, so a
// reader downstream can tell which lines came through and how long each took:
//
//   seq=0000000042 t=1766170000123456789 xxxxxxxx...x
//
// With `cont` > 0 every entry is one such line followed by `cont` lines that begin with a blank
// (" seq=..."), the shape a multiline reader joins. Lines are numbered across all files; files
// get them in turn. Each line is one write(2), as a program that logs line by line appends, unless
// `batch` > 1 at full speed: then `batch` lines go out in one write(2), so that the writer outruns
// the readers (one write a line costs the writer more than some readers spend on the line).
//
//   zelk-bench-logwriter <lines> <rate per file, 0 = full speed> <cont> <batch> <file>...
//
// At the end it prints one line: lines=<n> files=<f> seconds=<wall> rate=<lines/s> cpu_us=<CPU of
// the writer per line, in µs>.
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

constexpr int kLineBytes = 100;

int64_t NowNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void SleepUntil(int64_t monotonic_ns) {
  timespec ts{.tv_sec = monotonic_ns / 1000000000, .tv_nsec = monotonic_ns % 1000000000};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Fills `line` (kLineBytes long) for line number `seq`; a continuation line begins with a blank.
void Format(char* line, uint64_t seq, bool continuation) {
  int n = std::snprintf(line, kLineBytes, "%sseq=%010llu t=%019lld ", continuation ? " " : "",
                        static_cast<unsigned long long>(seq),
                        static_cast<long long>(NowNs(CLOCK_REALTIME)));
  std::memset(line + n, 'x', kLineBytes - 1 - n);
  line[kLineBytes - 1] = '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: %s <lines> <rate per file, 0 = full speed> <continuation lines per "
                 "entry> <lines per write at full speed> <file>...\n",
                 argv[0]);
    return 2;
  }
  const uint64_t total = std::strtoull(argv[1], nullptr, 10);
  const double rate = std::strtod(argv[2], nullptr);
  const int cont = std::atoi(argv[3]);
  const uint64_t batch = rate > 0 ? 1 : std::max<uint64_t>(1, std::strtoull(argv[4], nullptr, 10));
  std::vector<int> fds;
  for (int i = 5; i < argc; ++i) {
    int fd = open(argv[i], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "cannot open %s: %s\n", argv[i], std::strerror(errno));
      return 1;
    }
    fds.push_back(fd);
  }
  const size_t files = fds.size();
  // At a set rate the files take their lines in turn, so all of them together get rate * files
  // lines a second.
  const double gap_ns = rate > 0 ? 1e9 / (rate * static_cast<double>(files)) : 0;
  // Pending lines per file, written once `batch` of them are there (and at the end).
  std::vector<std::string> pending(files);
  auto flush = [&](size_t file) {
    std::string& out = pending[file];
    if (!out.empty() &&
        write(fds[file], out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
      std::fprintf(stderr, "write failed: %s\n", std::strerror(errno));
      return false;
    }
    out.clear();
    return true;
  };
  char line[kLineBytes];
  const int64_t start = NowNs(CLOCK_MONOTONIC);
  for (uint64_t seq = 0; seq < total; ++seq) {
    if (gap_ns > 0) SleepUntil(start + static_cast<int64_t>(gap_ns * static_cast<double>(seq)));
    // An entry of cont + 1 lines goes to one file, so that a joiner sees it whole.
    const uint64_t entry = cont > 0 ? seq / (cont + 1) : seq;
    const bool continuation = cont > 0 && seq % (cont + 1) != 0;
    Format(line, seq, continuation);
    const size_t file = entry % files;
    pending[file].append(line, kLineBytes);
    if (pending[file].size() >= batch * kLineBytes && !flush(file)) return 1;
  }
  for (size_t file = 0; file < files; ++file) {
    if (!flush(file)) return 1;
  }
  const double seconds = static_cast<double>(NowNs(CLOCK_MONOTONIC) - start) / 1e9;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu_us = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
                        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  fmt::print("lines={} files={} seconds={:.3f} rate={:.0f} cpu_us={:.3f}\n", total, files, seconds,
             static_cast<double>(total) / seconds, cpu_us / static_cast<double>(total));
  for (int fd : fds) close(fd);
  return 0;
}
