/*
 * Turns lines into syslog packets and passes them to the syslogsender logger, whose thread
 * delivers them and reports back through Counting into the shared counters. NewLogger picks the
 * header builder and opens the connection, Start opens the gate that WriteLines checks, and Close
 * shuts it before it ends the sender. The mutex covers the two state flags and is not held while
 * Send waits on a full queue, so Close can still get in and release a waiting writer.
 */
#include "plugins/zelk-plugin-collector-logs/syslog/logger.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "plugins/zelk-plugin-collector-logs/syslog/packet/kandrel/kandrel.h"
#include "plugins/zelk-plugin-collector-logs/syslog/packet/travik/travik.h"
#include "plugins/zelk-plugin-logs/syslogsender/logger.h"

namespace zelk::plugins::collectorlogs::syslog {

namespace {

namespace ss = logs::syslogsender;

// Counts what the sending thread reports, per write call.
class Counting final : public ss::DeliveryObserver {
 public:
  // Shares ownership of the set, so late reports still have counters to go to after the shared
  // slot is cleared.
  explicit Counting(std::shared_ptr<sender::Stats> stats) : stats_(std::move(stats)) {}

  // Bytes count once however often they were tried: a report of 1 packet, 40 bytes and 3 attempts
  // adds 40 to both byte counters and 3 to AttemptsTotal.
  void Delivered(uint64_t packets, uint64_t bytes, uint64_t attempts) override {
    Add(stats_->BytesAttemptedTotal, bytes);
    Add(stats_->LinesSucceeded, packets);
    Add(stats_->BytesSucceeded, bytes);
    Add(stats_->AttemptsTotal, attempts);
  }
  void AttemptFailed() override { Add(stats_->FailedAttemptsTotal, 1); }
  void Refused(uint64_t bytes, uint64_t attempts) override {
    Add(stats_->BytesAttemptedTotal, bytes);
    Add(stats_->LinesFailed, 1);
    Add(stats_->BytesFailed, bytes);
    Add(stats_->AttemptsTotal, attempts);
  }

 private:
  static void Add(std::atomic<int64_t>& c, uint64_t n) {
    // Relaxed order keeps each counter exact but does not tie them together: a reader may see the
    // bytes of a report before its lines.
    c.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  }
  std::shared_ptr<sender::Stats> stats_;
};

}  // namespace

std::string Address(std::string_view host, int port) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port, so the
  // host must come without brackets of its own.
  return host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                  : fmt::format("{}:{}", host, port);
}

Result<std::shared_ptr<Logger>> Logger::NewLogger(
    std::string_view hostname, APIServiceType service, std::string_view host, int port,
    std::string_view protocol, std::string_view token, std::optional<std::string> root_cas,
    std::chrono::nanoseconds connect_timeout, std::chrono::nanoseconds write_timeout,
    bool global_stats, const pkg::log::Entry& log, Params params) {
  // std::make_shared cannot reach the private constructor.
  std::shared_ptr<Logger> lg(new Logger());
  lg->stats_ = sender::Stats::NewStats(global_stats);
  lg->log_f_ = log.With("submodule", "syslog").With("self-skip-logs-collector", "");
  // A chunk of 0 would keep the loop in WriteLines from ever advancing.
  lg->chunk_ = params.queue_packets == 0 ? 1 : params.queue_packets;
  // Copies root_cas, which is moved into the sender further down.
  lg->conf_ = Config{.Hostname = std::string(hostname),
                     .APIService = service,
                     .APIHost = std::string(host),
                     .APIPort = port,
                     .APIProtocol = std::string(protocol),
                     .Token = std::string(token),
                     .RootCAs = root_cas,
                     .ConnectTimeout = connect_timeout,
                     .WriteTimeout = write_timeout,
                     .GlobalStatsMetrics = global_stats};
  switch (service) {
    case APIServiceType::kTravik:
      lg->header_ = packet::travik::NewHeaderBuilder(std::string(token));
      break;
    case APIServiceType::kKandrel:
      lg->header_ = packet::kandrel::Header;
      break;
    default:
      return std::unexpected(Error("invalid logging service"));
  }
  if (service == APIServiceType::kTravik && !token.empty() &&
      (protocol == "tcp" || protocol == "udp")) {
    lg->log_f_.Warnf("Connection using protocol {} sends the token in clear text", protocol);
  }
  ss::Params sp;
  sp.retry_pause = params.retry_pause;
  sp.queue_lines = lg->chunk_;
  sp.tls12_ciphers = kTLS12Ciphers;
  // The observer holds the counters and not the logger, so no ownership cycle keeps the logger
  // alive.
  sp.observer = std::make_shared<Counting>(lg->stats_);
  // The sending thread adds the fields of the forwarder's log context itself.
  auto s = ss::Logger::NewLogger(host, port, protocol, std::move(root_cas), connect_timeout,
                                 write_timeout, log, std::move(sp));
  if (!s) return std::unexpected(s.error());
  lg->sender_ = std::move(*s);
  return lg;
}

Logger::~Logger() {
  // sender_ is null when NewLogger gave up on the service or the connection.
  if (sender_) (void)sender_->Close();
}

const std::string& Logger::url() const { return sender_->url(); }

size_t Logger::Queued() const { return sender_->Queued(); }

pkg::sync::Channel<Error> Logger::ErrorsChan() const { return sender_->ErrorsChan(); }

void Logger::Start() {
  std::lock_guard l(mu_);
  // A closed logger cannot be started again.
  if (started_ || closed_) return;
  started_ = true;
  sender_->Start();
}

void Logger::Write(std::string_view message, std::string_view tag) {
  WriteLines(std::span<const std::string_view>(&message, 1), tag);
}

void Logger::WriteLines(std::span<const std::string_view> messages, std::string_view tag) {
  {
    std::lock_guard l(mu_);
    // Lines written before Start or after Close are dropped without an error.
    if (!started_) return;
  }
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(pkg::timefmt::Clock::now());
  // Built once per call, so all lines of a batch carry the same time.
  const std::string header =
      header_(packet::kSeverityNotice, packet::kFacilityUser, now, conf_.Hostname, tag);
  // The queue's bound holds for each hand-over: a batch goes a queue's worth at a time.
  for (size_t from = 0; from < messages.size(); from += chunk_) {
    // With a chunk of 100, 250 lines go as 0-99, 100-199 and 200-249.
    const size_t to = std::min(messages.size(), from + chunk_);
    std::vector<std::string> packets(to - from);
    for (size_t i = from; i < to; ++i) {
      // No line feed here, as a datagram carries none; on TCP and TLS it is added on the sending
      // side.
      packet::AppendPacket(packets[i - from], header, messages[i], false);
    }
    // Not queued: the forwarder was closed meanwhile, and the rest is dropped too.
    if (sender_->Send(std::move(packets)) != 0) return;
  }
}

Result<void> Logger::Close() {
  bool was_started = false;
  {
    std::lock_guard l(mu_);
    // A second Close finds started_ false and so leaves the shared counter slot alone.
    was_started = started_;
    started_ = false;
    closed_ = true;
  }
  if (was_started) stats_->Clear();
  // Also a logger never started lets its connection go.
  return sender_->Close();
}

}  // namespace zelk::plugins::collectorlogs::syslog
