// The syslog benchmark's sender: numbered RFC 5424 messages of 200 bytes, as fast as it can, to
// one receiver on loopback, over UDP (one datagram a message, 64 datagrams a sendmmsg(2), from one
// or more sockets) or over TCP on one or more connections (octet-counted frames, "200 <message>",
// many frames a write(2)).
// Every message carries its number, so a counter downstream can tell which ones came through:
//
//   <165>1 2026-12-19T20:00:00.000000Z bench.example.com zelkgen 4242 ID47 - seq=0000000042 xx..x
//
// Socket or connection c of C sends the numbers c, c + C, c + 2C, ... from a thread of its own.
// A TCP connection closes once all its messages are written; a write blocks while the receiver is
// behind, so TCP runs at the receiver's pace, while UDP runs at the sender's and the receiver
// drops what it cannot take.
//
//   zelk-bench-sysloggen udp|tcp <port on 127.0.0.1> <messages> [connections] [first number]
//
// The numbers run from [first number] (0 unless told otherwise), so that runs one after the other
// into the same output can be told apart.
// At the end it prints one line: sent=<n> start_ns=<wall clock of the first send> seconds=<wall>
// rate=<messages/s> cpu_us=<CPU of the sender per message, in µs>.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

constexpr int kMessageBytes = 200;
constexpr int kDatagramsPerCall = 64;
constexpr size_t kTcpWriteBytes = 64 * 1024;

int64_t NowNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// One message of kMessageBytes for number `seq`.
std::string Message(uint64_t seq) {
  std::string m = fmt::format(
      "<165>1 2026-12-19T20:00:00.000000Z bench.example.com zelkgen 4242 ID47 - seq={:010} ", seq);
  m.resize(kMessageBytes, 'x');
  return m;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

[[noreturn]] void Die(std::string_view what) {
  std::fprintf(stderr, "zelk-bench-sysloggen: %.*s: %s\n", static_cast<int>(what.size()),
               what.data(), std::strerror(errno));
  std::exit(1);
}

void SendUdp(int port, uint64_t base, uint64_t messages, uint64_t first, uint64_t step) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in to = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Die("connect");
  std::vector<std::string> bodies(kDatagramsPerCall);
  std::vector<iovec> iov(kDatagramsPerCall);
  std::vector<mmsghdr> msgs(kDatagramsPerCall);
  for (uint64_t seq = first; seq < messages;) {
    int n = 0;
    for (; n < kDatagramsPerCall && seq < messages; ++n, seq += step) {
      bodies[n] = Message(base + seq);
      iov[n] = {bodies[n].data(), bodies[n].size()};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
    }
    for (int done = 0; done < n;) {
      int r = sendmmsg(fd, msgs.data() + done, n - done, 0);
      if (r < 0) {
        // A full queue or a refused port (no receiver yet) drops the datagram, as on a network.
        if (errno == EINTR || errno == ENOBUFS || errno == ECONNREFUSED || errno == EAGAIN) {
          ++done;
          continue;
        }
        Die("sendmmsg");
      }
      done += r;
    }
  }
  close(fd);
}

void SendTcpConnection(int port, uint64_t base, uint64_t messages, uint64_t first, uint64_t step) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in to = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Die("connect");
  std::string buf;
  buf.reserve(kTcpWriteBytes + kMessageBytes + 8);
  auto flush = [&] {
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t w = write(fd, buf.data() + off, buf.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        Die("write");
      }
      off += static_cast<size_t>(w);
    }
    buf.clear();
  };
  for (uint64_t seq = first; seq < messages; seq += step) {
    buf += fmt::format("{} ", kMessageBytes);
    buf += Message(base + seq);
    if (buf.size() >= kTcpWriteBytes) flush();
  }
  flush();
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::string_view(argv[1]) != "udp" && std::string_view(argv[1]) != "tcp")) {
    std::fprintf(stderr,
                 "usage: zelk-bench-sysloggen udp|tcp <port> <messages> [connections] [first]\n");
    return 2;
  }
  const bool udp = std::string_view(argv[1]) == "udp";
  const int port = std::atoi(argv[2]);
  const uint64_t messages = std::strtoull(argv[3], nullptr, 10);
  const int connections = argc > 4 ? std::atoi(argv[4]) : 1;
  const uint64_t base = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 0;
  if (port <= 0 || connections <= 0) {
    std::fprintf(stderr, "zelk-bench-sysloggen: bad port or connection count\n");
    return 2;
  }
  const int64_t start_wall = NowNs(CLOCK_REALTIME);
  const int64_t start = NowNs(CLOCK_MONOTONIC);
  {
    std::vector<std::jthread> senders;
    for (int c = 0; c < connections; ++c) {
      senders.emplace_back(udp ? SendUdp : SendTcpConnection, port, base, messages,
                           static_cast<uint64_t>(c), static_cast<uint64_t>(connections));
    }
  }
  const double seconds = static_cast<double>(NowNs(CLOCK_MONOTONIC) - start) / 1e9;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  fmt::print("sent={} start_ns={} seconds={:.3f} rate={:.0f} cpu_us={:.3f}\n", messages, start_wall,
             seconds, static_cast<double>(messages) / seconds,
             cpu_s / static_cast<double>(messages) * 1e6);
  return 0;
}
