// The syslog line sender: carries finished syslog packets to a remote endpoint over TCP, TLS or
// connected UDP. Packets wait in a bounded queue and one sending thread per sender writes them in
// order, all that waits at once: over TCP and TLS as one write of many framed packets, over UDP
// with sendmmsg(2), many datagrams a call. It keeps one connection; a watcher thread per
// connection reads (and discards) what the peer sends and marks the connection failed when the
// peer drops it, so the next write reconnects first. A write that fails closes the connection,
// waits the retry pause (10 s), reconnects (every pause, for as long as it takes) and writes again
// from the first packet that did not go out whole. A datagram the system refuses for good (over
// the size limit) is given up alone and the packets behind it go on.
//
//   auto lg = Logger::NewLogger("127.0.0.1", 514, "tcp", std::nullopt, 30s, 30s, entry);
//   if (!lg) return lg.error();  // the first connection failed
//   (*lg)->Start();
//   size_t left = (*lg)->Send(std::move(packets), publish_ctx);  // waits while the queue is full
//   if (auto w = (*lg)->Write(packet, ctx); !w) ...                // waits until it is written
//   (*lg)->Close();
//
// Guarantees: packets go out in the order they were queued. The queue holds at most
// Params::queue_lines packets or queue_bytes bytes (plus one Send); a Send or Write waits for room,
// so an endpoint that is away or slow holds its publisher back instead of growing memory. Every
// wait of a Send or Write also ends when `Close` runs or the caller's context ends. Close lets
// the sending thread write what is queued for up to Params::drain_timeout while the connection
// is up (any failure, dial or pause ends that), then ends every wait and drops what is left,
// logging how many packets that was; after `Close`, Send and Write return at once and nothing is
// offered on `ErrorsChan()`. Sends and Writes come from one thread at a time; `Close` may come
// from any thread. No thread outlives the sender.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/batch_queue.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"
#include "pkg/sync/rwmutex.h"
#include "pkg/sync/signal.h"

namespace zelk::plugins::logs::syslogsender {

namespace internal {
struct Conn;
struct TlsSettings;
}  // namespace internal

// What became of packets, told from the sending thread: per write call, not per packet, so that
// counting costs nothing per line.
class DeliveryObserver {
 public:
  virtual ~DeliveryObserver() = default;
  // `packets` went out whole, `bytes` long together (framing included); their deliveries took
  // `attempts` attempts in all (one each, and the failed ones of the first of them: its failed
  // writes and the failed dials before its write).
  virtual void Delivered(uint64_t packets, uint64_t bytes, uint64_t attempts) = 0;
  // A write, or a dial before one, failed; the packets not written go again.
  virtual void AttemptFailed() = 0;
  // The transport refused one packet of `bytes` for good (a datagram over the size limit) after
  // `attempts` attempts: it is given up, and the packets behind it go on.
  virtual void Refused(uint64_t bytes, uint64_t attempts) = 0;
};

// Knobs of the sender: the queue's bound comes from the publisher's settings, the rest only tests
// change.
struct Params {
  // The pause after a failed write or dial before the next attempt.
  std::chrono::nanoseconds retry_pause = std::chrono::seconds(10);
  // The queue between the publisher and the sending thread: a Send waits while it holds this many
  // packets or bytes (a packet counts its framed length and kPacketOverhead).
  size_t queue_lines = 8192;
  size_t queue_bytes = size_t{2} << 20;
  // How long Close lets the sending thread write what is queued.
  std::chrono::nanoseconds drain_timeout = std::chrono::seconds(5);
  // The TLS 1.2 suites offered, OpenSSL's names joined by ":", in order; empty: OpenSSL's list.
  std::string tls12_ciphers{};
  // Told what became of the packets; may be absent.
  std::shared_ptr<DeliveryObserver> observer{};
};

// What a queued packet counts beside its bytes: the string that holds it.
inline constexpr size_t kPacketOverhead = 32;

class Logger {
 public:
  // Builds the sender for host and port and connects at once. `protocol` is "tcp", "tls" or
  // "udp". `rootCAs` is PEM text of the certificates a TLS peer must chain to: std::nullopt
  // trusts the system's store (OpenSSL's default paths, SSL_CERT_FILE honoured), an empty text
  // trusts no server. A failure to connect is returned and the sender is not made.
  static Result<std::shared_ptr<Logger>> NewLogger(std::string_view host, int port,
                                                   std::string_view protocol,
                                                   std::optional<std::string> rootCAs,
                                                   std::chrono::nanoseconds connect_timeout,
                                                   std::chrono::nanoseconds write_timeout,
                                                   pkg::log::Entry log, Params params = {});

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Marks the sender started.
  void Start();

  // Queues the packets (each is framed in place: a line feed after it on TCP and TLS), waiting
  // while the queue is full. Returns how many were not queued: 0, or all of them when the sender
  // was closed or `ctx` ended first.
  size_t Send(std::vector<std::string> packets,
              const pkg::sync::Context& ctx = pkg::sync::Context::Background());

  // Sends one packet; returns once it has been written, or with an error when the sender was
  // closed or `ctx` ended first (the packet may then be unsent; one that was queued may still
  // go out).
  Result<void> Write(std::string_view packet,
                     const pkg::sync::Context& ctx = pkg::sync::Context::Background());

  // Stops the sender: ends every wait of a running write, closes the connection and the errors
  // channel. The connection's closing error, if any, is the result.
  Result<void> Close();

  // Failures to connect and to write, offered without waiting (dropped when nobody receives);
  // closed by Close.
  pkg::sync::Channel<Error> ErrorsChan() const { return errorsCh; }

  // The address dialled: host:port, or [host]:port for an IPv6 literal.
  const std::string& url() const { return url_; }

  // The queue, for tests and benchmarks: packets waiting, the sending thread's wake-ups, and the
  // system calls that wrote packets with the packets they wrote.
  size_t Queued() const { return queue_.Len(); }
  uint64_t ReceiverWakeups() const { return queue_.ReceiverWakeups(); }
  struct WriteCounts {
    uint64_t calls = 0;
    uint64_t packets = 0;
  };
  WriteCounts Writes() const;

 private:
  Logger(std::string url, std::string protocol, std::chrono::nanoseconds connect_timeout,
         std::chrono::nanoseconds write_timeout, pkg::log::Entry log, Params params);

  // The sending thread: batches from the queue, written in order.
  void SendLoop();
  // Writes packets[0..) through reconnections; returns how many were not written (the sender
  // stopped, or a failure while it drains).
  size_t WriteBatch(std::vector<std::string>& packets);
  // Queues framed packets; the count not queued.
  size_t Enqueue(std::vector<std::string>& packets, size_t bytes, const pkg::sync::Context& ctx,
                 uint64_t* last_seq);

  Result<std::shared_ptr<internal::Conn>> Dial(const pkg::sync::Context& ctx);
  // Dials until a connection is made; fails only when the sender stops or `ctx` ends. Each failed
  // dial adds one to `*failures` and is told to the observer as a failed attempt.
  Result<void> Connect(const pkg::sync::Context& ctx, uint64_t* failures);
  // Waits the retry pause; false when the sender stopped or `ctx` ended first.
  bool Pause(const pkg::sync::Context& ctx);
  void Offer(const Error& err);
  std::shared_ptr<internal::Conn> Current();
  void Replace(std::shared_ptr<internal::Conn> conn);
  std::optional<Error> StopReason(const pkg::sync::Context& ctx) const;

  const std::string url_;
  std::string host_;
  int port_ = 0;
  const std::string protocol_;
  const std::chrono::nanoseconds connectTimeout;
  const std::chrono::nanoseconds writeTimeout;
  const Params params_;
  pkg::log::Entry log_f_;
  std::shared_ptr<internal::TlsSettings> tls_;

  std::mutex conn_mu_;  // guards netConn against Close running beside a write
  std::shared_ptr<internal::Conn> netConn;

  pkg::sync::Channel<Error> errorsCh{0};
  pkg::sync::RWMutex mu_;  // over started_ and closed_; offers hold it shared
  bool started_ = false;
  bool closed_ = false;
  pkg::sync::Signal stopChan;
  pkg::sync::Signal draining_;  // Close began: pauses end, and a failure ends the drain

  pkg::sync::BatchQueue<std::string> queue_;
  std::mutex enqueue_mu_;  // one queuer at a time, so that sequence numbers follow the queue
  // Packets queued, and those the sending thread is done with (written or dropped); the first
  // dropped one, as the count of packets before it.
  mutable std::mutex done_mu_;
  std::condition_variable done_cv_;
  uint64_t queued_ = 0;
  uint64_t done_ = 0;
  uint64_t first_dropped_ = std::numeric_limits<uint64_t>::max();
  uint64_t write_calls_ = 0;
  uint64_t written_packets_ = 0;
  bool sender_ended_ = false;
  std::jthread sender_;
};

}  // namespace zelk::plugins::logs::syslogsender
