#include "plugins/zelk-plugin-logs/dockerlogs/dockerlogs.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "pkg/chrono/clock.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"
#include "pkg/timefmt/timefmt.h"
#include "plugins/zelk-plugin-logs/senders/metric.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::logs::dockerlogs {
namespace {

namespace docker = pkg::docker;
namespace log = pkg::log;
namespace sync = pkg::sync;

constexpr char kConfigKey[] = "collector_config";
constexpr char kServiceKey[] = "collector_service";
// A frame's payload is read in pieces of at most this size.
constexpr size_t kFramePiece = 64 << 10;
// What one read of the stream asks for.
constexpr size_t kReadPiece = 64 << 10;

std::string Short(std::string_view id) { return std::string(id.substr(0, 12)); }

std::string Now() {
  return pkg::timefmt::FormatRFC3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// Removes the line feeds at either end of the line, in place.
void TrimLineFeeds(std::string& line) {
  const size_t b = line.find_first_not_of('\n');
  if (b == std::string::npos) {
    line.clear();
    return;
  }
  line.erase(line.find_last_not_of('\n') + 1);
  line.erase(0, b);
}

// The engine's timestamp at the start of a frame's payload ("2006-01-02T15:04:05.999999999Z"
// and a space): empty when there is none.
std::string_view Timestamp(std::string_view payload) {
  const std::string_view head = payload.substr(0, 40);
  const size_t space = head.find(' ');
  if (space == std::string_view::npos || space == 0 || head[0] < '0' || head[0] > '9' ||
      head.substr(0, space).find('T') == std::string_view::npos) {
    return {};
  }
  return head.substr(0, space);
}

}  // namespace

void customAddMetric::AddMetric(plugin::CollectContext& ctx, std::string_view value,
                                const plugin::TagMap& tags) {
  std::string name;
  if (auto it = tags.find("cName"); it != tags.end()) name = it->second;
  if (auto r = ctx.AddMetric(senders::DockerLogsNamespace(name), std::string(value),
                             {plugin::MetricTags(tags)});
      !r) {
    log::Entry().WithError(r.error()).Warn("adding metric failed");
  }
}

std::string NormalizeLineEnd(std::string piece) {
  if (piece.size() >= 2 && piece.ends_with("\r\n")) {
    piece.resize(piece.size() - 2);
    piece += '\n';
  } else if (piece.size() >= 2 && piece.back() == '\r') {
    piece.back() = '\n';
  } else if (!(piece.size() >= 2 && piece.back() == '\n')) {
    piece += '\n';
  }
  return piece;
}

namespace {

// The stream read in pieces of kReadPiece, and the lines made of them: the lines go on together
// before the stream is read again (a read may wait), or sooner once they fill a batch.
class Pieces {
 public:
  Pieces(docker::Stream& s, const LineBatches& out)
      : s_(s), out_(out), buf_(new char[kReadPiece]) {}

  // Exactly `n` bytes; fewer only at the end of the stream, or when the taker has gone (gone()).
  Result<size_t> ReadFull(char* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (pos_ == end_) {
        auto more = Fill();
        if (!more) return Unexpected(more.error());
        if (!*more) break;
      }
      const size_t k = std::min(n - got, end_ - pos_);
      std::memcpy(dst + got, buf_.get() + pos_, k);
      pos_ += k;
      got += k;
    }
    return got;
  }
  // What is left of the piece read last, or the next piece; empty at the end of the stream or
  // when the taker has gone.
  Result<std::string_view> Next() {
    if (pos_ == end_) {
      auto more = Fill();
      if (!more) return Unexpected(more.error());
      if (!*more) return std::string_view();
    }
    std::string_view piece(buf_.get() + pos_, end_ - pos_);
    pos_ = end_;
    return piece;
  }
  // Adds a line to the batch; a full batch goes on at once.
  void Line(std::string line) {
    if (gone_) return;
    bytes_ += line.size() + kLineOverhead;
    batch_.push_back(std::move(line));
    if (batch_.size() >= kBatchLines || bytes_ >= kBatchBytes) Flush();
  }
  // Hands the batch on; false once the taker has gone.
  bool Flush() {
    if (gone_) return false;
    if (batch_.empty()) return true;
    gone_ = !out_(batch_, bytes_);
    batch_.clear();
    bytes_ = 0;
    return !gone_;
  }
  bool gone() const { return gone_; }

 private:
  // False at the end of the stream or when the taker has gone.
  Result<bool> Fill() {
    if (!Flush()) return false;
    auto n = s_.Read(buf_.get(), kReadPiece);
    if (!n) return Unexpected(n.error());
    pos_ = 0;
    end_ = *n;
    return *n > 0;
  }

  docker::Stream& s_;
  const LineBatches& out_;
  // Not zeroed: a stream that only ever sends little touches little of it.
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, end_ = 0;
  std::vector<std::string> batch_;
  size_t bytes_ = 0;
  bool gone_ = false;
};

Result<void> ReadTerminal(Pieces& src, const std::string& id, size_t longest) {
  std::string pending;
  for (;;) {
    auto piece = src.Next();
    if (!piece) {
      return Unexpected(
          Wrapf(piece.error(), "could not read raw terminal log for container: {}, error: {}", id));
    }
    if (src.gone()) return {};
    if (piece->empty()) {
      // The last piece without a line feed is output too.
      if (!pending.empty()) src.Line(NormalizeLineEnd(std::move(pending)));
      return {};
    }
    pending.append(*piece);
    // The lines of the piece are cut from the front, and what is left moved once.
    size_t from = 0;
    for (;;) {
      const size_t at = pending.find('\n', from);
      const size_t left = pending.size() - from;
      if (at == std::string::npos && left < longest) break;
      const size_t cut = at == std::string::npos ? longest : at + 1 - from;
      src.Line(NormalizeLineEnd(pending.substr(from, cut)));
      if (src.gone()) return {};
      from += cut;
    }
    pending.erase(0, from);
  }
}

Result<void> ReadFrames(Pieces& src, const std::string& id, const log::Entry& lg, size_t longest,
                        const ReadOptions& options) {
  // What was read of a line of stdout (0) and of stderr (1): the engine's two streams interleave
  // whole frames, so a long line's pieces are joined per stream.
  std::string pending[2];
  if (options.unfinished != nullptr) {
    pending[0] = std::move((*options.unfinished)[0]);
    pending[1] = std::move((*options.unfinished)[1]);
    (*options.unfinished)[0].clear();
    (*options.unfinished)[1].clear();
  }
  auto emit = [&](std::string l) {
    src.Line(NormalizeLineEnd(std::move(l)));
    return !src.gone();
  };
  // Over the longest line, its line feed aside, the first piece goes on.
  auto cut = [&](std::string& p) {
    while (p.size() > longest && !(p.size() == longest + 1 && p.back() == '\n')) {
      if (!emit(p.substr(0, longest))) return false;
      p.erase(0, longest);
    }
    return true;
  };
  auto hand = [&](std::string& p) {
    if (!cut(p)) return false;
    if (p.empty()) return !src.gone();
    std::string l = std::move(p);
    p.clear();
    return emit(std::move(l));
  };
  auto hand_all = [&] { return hand(pending[0]) && hand(pending[1]); };
  // A clean end: a line the stream ended in waits for the rest when asked to.
  auto end = [&] {
    if (options.unfinished == nullptr) {
      hand_all();
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (cut(pending[i])) (*options.unfinished)[i] = std::move(pending[i]);
    }
  };
  bool skipping = options.timestamps && options.after != nullptr && !options.after->empty();
  size_t equal_run = 0;  // frames equal to `after` in a row
  // A failure still hands on what was read of a line.
  auto fail = [&](Error e) -> Result<void> {
    hand_all();
    return Unexpected(std::move(e));
  };
  // A frame's first piece, kept from frame to frame so that its room is made once.
  std::string head;
  for (;;) {
    char header[8];
    auto h = src.ReadFull(header, sizeof header);
    if (!h) {
      return fail(
          Wrapf(h.error(), "could not read container log header for container: {}, error: {}", id));
    }
    if (src.gone()) return {};
    if (*h == 0) {
      lg.With("container_id", id)
          .Info("Failed to read container header because container no longer exists");
      end();
      return {};
    }
    if (*h < sizeof header) {
      return fail(Errorf(
          "could not read container log header for container: {}, error: unexpected EOF", id));
    }
    if (lg.Enabled(log::Level::kDebug)) {
      lg.With("header-bytes", *h).Debug("Read container log header");
    }
    const uint32_t size = (uint32_t(uint8_t(header[4])) << 24) |
                          (uint32_t(uint8_t(header[5])) << 16) |
                          (uint32_t(uint8_t(header[6])) << 8) | uint32_t(uint8_t(header[7]));
    if (auto [_, err] = getStreamType(std::string_view(header, sizeof header)); err) {
      return fail(*err);
    }
    // The payload grows as its bytes come: a header alone never makes the reader hold its size,
    // and a line longer than the longest is handed on in pieces as it comes. Its first piece is
    // looked at on its own: its timestamp, and whether the frame was seen already.
    head.resize(std::min<size_t>(size, kFramePiece));
    auto r = src.ReadFull(head.data(), head.size());
    if (!r) return fail(Wrapf(r.error(), "could not read log for container: {}, error: {}", id));
    if (src.gone()) return {};
    head.resize(*r);
    size_t got = head.size();
    if (size > 0 && got == 0) {
      lg.With("container_id", id)
          .Info("Failed to read container logs because container no longer exists");
      end();
      return {};
    }
    if (got < size && got < kFramePiece) {
      return fail(Errorf("could not read log for container: {}, error: unexpected EOF", id));
    }
    if (options.last_frame != nullptr) {
      if (options.last_frame_count != nullptr) {
        *options.last_frame_count = *options.last_frame == head ? *options.last_frame_count + 1 : 1;
      }
      *options.last_frame = head;
    }
    const std::string_view stamp = options.timestamps ? Timestamp(head) : std::string_view();
    bool drop = false;
    if (skipping) {
      // The frames up to the one seen last, by their timestamps and, among those of its
      // timestamp, up to one equal to it.
      const std::string_view seen = Timestamp(*options.after);
      if (stamp < seen) {
        drop = true;
      } else if (stamp == seen) {
        drop = true;
        if (head == *options.after) {
          equal_run = equal_run + 1;
          if (equal_run >= options.after_count) skipping = false;
        } else {
          equal_run = 0;
        }
      } else {
        skipping = false;
      }
    }
    std::string& p = pending[header[0] == 2 ? 1 : 0];
    // A piece that goes on a line keeps the line's first timestamp, not its own; with timestamps
    // not kept, none does.
    const bool strip = !stamp.empty() && (!options.keep_timestamps || !p.empty());
    // What p held before this frame and has not handed on: a frame cut short is dropped.
    size_t before = p.size();
    auto drop_frame = [&] {
      if (!drop) p.resize(std::min(p.size(), before));
    };
    if (!drop) p.append(head, strip ? stamp.size() + 1 : 0);
    while (got < size) {
      if (!drop) {
        // More of the line may follow in this frame or the next: only what is past the longest
        // line and its line feed goes on now.
        while (p.size() > longest + 1) {
          if (!emit(p.substr(0, longest))) return {};
          p.erase(0, longest);
          before = before > longest ? before - longest : 0;
        }
      }
      const size_t want = std::min<size_t>(size - got, kFramePiece);
      const size_t from = drop ? 0 : p.size();
      if (drop) head.resize(want);
      std::string& into = drop ? head : p;
      into.resize(from + want);
      auto more = src.ReadFull(into.data() + from, want);
      if (!more) {
        into.resize(from);
        drop_frame();
        return fail(Wrapf(more.error(), "could not read log for container: {}, error: {}", id));
      }
      if (src.gone()) return {};
      into.resize(from + *more);
      got += *more;
      if (*more < want) break;
    }
    if (got < size) {
      drop_frame();
      return fail(Errorf("could not read log for container: {}, error: unexpected EOF", id));
    }
    if (lg.Enabled(log::Level::kDebug)) {
      lg.With("bytes-count", got).Debug("Read container log");
    }
    if (drop) continue;
    if (!p.empty() && p.back() == '\n' && !hand(p)) return {};
  }
}

}  // namespace

Result<void> ReadContainerLines(docker::Stream& stream, bool tty, const std::string& id,
                                const log::Entry& lg, const LineBatches& lines,
                                const ReadOptions& options) {
  lg.Debug("Starting pumping logs");
  const size_t longest = std::max<size_t>(options.longest_line, 1);
  Pieces src(stream, lines);
  auto r = tty ? ReadTerminal(src, id, longest) : ReadFrames(src, id, lg, longest, options);
  // The last lines go on before the end or the failure is told.
  src.Flush();
  return r;
}

Result<void> ReadContainerStream(docker::Stream& stream, bool tty, const std::string& id,
                                 const log::Entry& lg, const std::function<bool(std::string)>& line,
                                 const ReadOptions& options) {
  return ReadContainerLines(
      stream, tty, id, lg,
      [&](std::vector<std::string>& batch, size_t) {
        for (std::string& l : batch) {
          if (!line(std::move(l))) return false;
        }
        return true;
      },
      options);
}

containerPump::~containerPump() {
  // The joiner emits what it still gathers, then ends.
  if (multiline) multiline->In.Close();
}

void containerPump::send(std::string line, pkg::chrono::TimePoint time) {
  std::string id, name;
  {
    std::lock_guard lock(mu);
    id = Short(container.ID);
    name = container.Name.empty() ? "" : container.Name.substr(1);
  }
  plugin::TagMap tags{{"source", "docker-logs"}, {"cName", name}, {"cID", id}};
  // A line of every message: its fields are made only when debug lines are written.
  if (log::Entry lg; lg.Enabled(log::Level::kDebug)) {
    lg.With("container_id", id).With("container_name", name).Debug("Received message from pump");
  }
  lineSender->Send(std::move(line), id, std::move(tags), time);
}

bool containerPump::sendAll(std::vector<std::string>& lines, const std::function<bool()>& stop) {
  // The container's name changes only under a rename, which closes this pump: one look a batch.
  std::string id, name;
  {
    std::lock_guard lock(mu);
    id = Short(container.ID);
    name = container.Name.empty() ? "" : container.Name.substr(1);
  }
  const plugin::TagMap tags{{"source", "docker-logs"}, {"cName", name}, {"cID", id}};
  // A line of every message: its fields are made only when debug lines are written.
  const log::Entry lg;
  const bool debug = lg.Enabled(log::Level::kDebug);
  pkg::chrono::Clock& clock = pkg::chrono::SystemClock();
  if (wholeBatches) {
    if (stop && stop()) return false;
    if (debug) {
      lg.With("container_id", id)
          .With("container_name", name)
          .With("lines", lines.size())
          .Debug("Received message from pump");
    }
    for (std::string& line : lines) TrimLineFeeds(line);
    lineSender->SendAll(std::move(lines), id, tags, clock.Now());
    lines.clear();
    return true;
  }
  for (std::string& line : lines) {
    if (stop && stop()) return false;
    if (debug) {
      lg.With("container_id", id).With("container_name", name).Debug("Received message from pump");
    }
    TrimLineFeeds(line);
    lineSender->Send(std::move(line), id, tags, clock.Now());
  }
  return true;
}

LogsPump::LogsPump(Configuration config, plugin::CollectContext& ctx)
    : config(std::move(config)),
      plgCtx(&ctx),
      logger_(log::Entry()),
      adder_(std::make_shared<customAddMetric>()) {}

LogsPump::LogsPump(Configuration config, std::shared_ptr<senders::LineSender> sink)
    : config(std::move(config)), plgCtx(nullptr), sink_(std::move(sink)), logger_(log::Entry()) {
  this->config.Multiline.reset();
}

LogsPump::~LogsPump() {
  Stop();
  closeAllContainerPumps();
  reapThreads(true);
}

std::shared_ptr<LogsPump> NewLogsPump(Configuration config, plugin::CollectContext& ctx) {
  return std::make_shared<LogsPump>(std::move(config), ctx);
}

std::vector<std::string> LogsPump::Pumps() {
  std::lock_guard lock(pumpsMu);
  std::vector<std::string> out;
  for (const auto& [id, _] : pumps) out.push_back(id);
  return out;
}

void LogsPump::reapThreads(bool all) {
  std::list<thread> ended;
  {
    std::lock_guard lock(threads_mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (all || it->done->load()) {
        ended.splice(ended.end(), threads_, it++);
      } else {
        ++it;
      }
    }
  }
  ended.clear();  // joins
}

void LogsPump::startPumpLogs(std::string id, MatchResult m,
                             std::optional<senders::Configuration> multiline) {
  reapThreads(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(threads_mu_);
  sync::Signal run_done = run_done_;
  threads_.push_back(thread{pkg::recovery::Go("pumpLogs", logger_,
                                              [this, id = std::move(id), m = std::move(m),
                                               multiline = std::move(multiline), run_done, done] {
                                                pumpLogs(id, m, multiline, run_done);
                                                done->store(true);
                                              }),
                            done});
}

void LogsPump::pumpLogs(const std::string& id, const MatchResult& m,
                        const std::optional<senders::Configuration>& multiline,
                        const sync::Signal& run_done) {
  const log::Entry lg = logger_.With("container_id", id);
  lg.Info("Starting container pump");
  for (int attempt = 0;; ++attempt) {
    auto c = dc->ContainerInspect(id);
    if (!c) {
      lg.WithError(c.error()).Error("could not inspect container");
      return;
    }
    if (attempt > 0 && c->State.Status != "running") return;
    if (checkContainer(*c, m.AllowTTY, m.ExcludeVars, lg)) return;
    std::shared_ptr<containerPump> pump;
    docker::LogsOptions opts = m.Opts;
    bool tty = false;
    {
      std::lock_guard lock(pumpsMu);
      if (Stopped() || run_done.IsClosed()) {
        lg.With("error", "context canceled").Error("could not add new container pump");
        return;
      }
      if (pumps.contains(id)) {
        lg.Info("Pump exists");
        return;
      }
      tty = m.AllowTTY && c->Config && c->Config->Tty;
      if (opts.Since.empty()) opts.Since = Now();
      pump = std::make_shared<containerPump>();
      pump->container = *c;
      if (sink_) {
        pump->lineSender = sink_;
        pump->wholeBatches = true;
      } else if (multiline) {
        pump->multiline = senders::NewMultiline(*multiline, adder_, plgCtx);
        pump->joiner =
            pkg::recovery::Go("multiline", lg, [ml = pump->multiline] { ml->Process(); });
        pump->lineSender = pump->multiline;
      } else {
        pump->lineSender = std::make_shared<senders::OneLine>(adder_, plgCtx);
      }
      pumps[id] = pump;
    }
    if (!follow(pump, id, tty, opts, lg, run_done)) {
      // Closed; a pump that ended by itself (its container stopped) leaves the table too.
      std::lock_guard lock(pumpsMu);
      if (auto it = pumps.find(id); it != pumps.end() && it->second == pump) pumps.erase(it);
      return;
    }
    // The stream failed: the container is tried again after the retry wait while it runs.
    {
      std::lock_guard lock(pumpsMu);
      if (auto it = pumps.find(id); it != pumps.end() && it->second == pump) pumps.erase(it);
    }
    pump.reset();
    if (sync::Select()
            .Closed(pumpCtx)
            .Closed(run_done)
            .After(std::chrono::nanoseconds(config.RetryInterval.count()))
            .Run() != 2) {
      return;
    }
  }
}

// The engine ends the follow stream of a container that stops while it still sends what the log
// held when the stream was asked for, without what came after (and a last piece without a line
// feed can miss the stream too); the log itself keeps all of it. So once the stream of a stopped
// container has ended, its log is read again from the timestamp of the last frame the stream gave,
// and what comes after that frame is handed on.
void LogsPump::readRest(const std::shared_ptr<containerPump>& pump, const std::string& id,
                        const docker::LogsOptions& opts, const std::string& last_frame,
                        size_t last_frame_count, std::array<std::string, 2>& unfinished,
                        const log::Entry& lg) {
  docker::LogsOptions rest = opts;
  rest.Follow = false;
  rest.Timestamps = true;
  rest.Tail = "all";
  if (const size_t space = last_frame.find(' '); space != std::string::npos) {
    rest.Since = last_frame.substr(0, space);
  }
  auto stream = dc->ContainerLogs(id, rest);
  if (!stream) {
    lg.WithError(stream.error()).Error("could not read logs for container");
    sendUnfinished(pump, unfinished);
    return;
  }
  // The log goes on with the line the stream ended in; its end is the end of every line.
  auto r = ReadContainerLines(
      **stream, false, id, lg.With("read", "rest"),
      [&](std::vector<std::string>& lines, size_t) { return pump->sendAll(lines); },
      ReadOptions{.timestamps = true,
                  .keep_timestamps = opts.Timestamps,
                  .after = &last_frame,
                  .after_count = std::max<size_t>(last_frame_count, 1),
                  .unfinished = &unfinished});
  if (!r) lg.Error(r.error().Text());
  sendUnfinished(pump, unfinished);
  (*stream)->Close();
}

void LogsPump::sendUnfinished(const std::shared_ptr<containerPump>& pump,
                              std::array<std::string, 2>& unfinished) {
  std::vector<std::string> lines;
  for (std::string& piece : unfinished) {
    if (!piece.empty()) lines.push_back(NormalizeLineEnd(std::move(piece)));
    piece.clear();
  }
  if (!lines.empty()) pump->sendAll(lines);
}

StreamReader::StreamReader(std::shared_ptr<docker::Stream> stream, bool tty, std::string id,
                           log::Entry lg, ReadOptions options,
                           sync::BatchQueue<std::string>::Limits limits)
    : stream_(std::move(stream)), lines_(limits) {
  options.last_frame = &last_frame_;
  options.last_frame_count = &last_frame_count_;
  options.unfinished = &unfinished_;
  reader_ = pkg::recovery::Go("pumpLogs sub", lg, [this, tty, id = std::move(id), lg, options] {
    auto r = ReadContainerLines(
        *stream_, tty, id, lg,
        [this](std::vector<std::string>& lines, size_t bytes) {
          bool sent = false;
          sync::Select().SendBatch(lines_, &lines, bytes, &sent).Closed(left_).Run();
          return sent;
        },
        options);
    // Told after the last lines, through the queue's end.
    if (!r) error_ = r.error();
    lines_.Close();
  });
}

void StreamReader::Stop() {
  left_.Close();
  stream_->Close();
  if (reader_.joinable()) reader_.join();
  lines_.Close();
}

bool LogsPump::follow(const std::shared_ptr<containerPump>& pump, const std::string& id, bool tty,
                      const docker::LogsOptions& opts, const log::Entry& lg,
                      const sync::Signal& run_done) {
  // Frames are asked with their timestamps, so that the log can be read again after the last
  // one the stream gave; they are kept only when the configuration asks for them. A terminal's
  // raw text has no frames to tell them by.
  docker::LogsOptions asked = opts;
  if (!tty) asked.Timestamps = true;
  auto stream = dc->ContainerLogs(id, asked);
  if (!stream) {
    lg.WithError(stream.error()).Error("could not read logs for container");
    return true;
  }
  StreamReader reader(std::move(*stream), tty, id, lg,
                      ReadOptions{.timestamps = !tty, .keep_timestamps = opts.Timestamps});
  // A batch stops before a line once the pump, its run or the main pump is closed.
  const std::function<bool()> closed = [&] {
    return pump->containerPumpCtx.IsClosed() || pumpCtx.IsClosed() || run_done.IsClosed();
  };
  bool failed = false;
  bool reading = true;  // the engine has not ended the stream
  // The container has stopped: its stream is read to the end, however far behind the reading is,
  // since the engine keeps what it wrote; only a stop of the task or of the run ends it sooner.
  bool dying = false;
  for (;;) {
    std::optional<std::vector<std::string>> batch;
    sync::Select sel;
    sel.Closed(pump->containerPumpCtx).Closed(pumpCtx).Closed(run_done);
    int next = 3;
    const int on_lines = reading ? next++ : -1;
    if (reading) sel.RecvBatch(reader.Lines(), &batch);
    const int on_died = dying ? -1 : next++;
    if (!dying) sel.Closed(pump->died);
    const int fired = sel.Run();
    if (fired < 3) {
      lg.Info("Container pump closed");
      break;
    }
    if (fired == on_died && !reading) {
      // The stream ended while the container still ran: what it wrote as it stopped may have
      // missed the stream.
      if (!tty)
        readRest(pump, id, opts, reader.LastFrame(), reader.LastFrameCount(), reader.Unfinished(),
                 lg);
      lg.Info("Container pump closed");
      break;
    }
    if (fired == on_died) {
      dying = true;
      continue;
    }
    (void)on_lines;
    if (!batch) {
      reading = false;
      if (reader.error()) {
        // The reader's error comes after its last lines.
        lg.Error(reader.error()->Text());
        failed = true;
        break;
      }
      // The stream ended. A container that runs still is followed until its "die" event; one
      // that has stopped is done with, also when its "die" event came before this pump was made.
      auto c = dc->ContainerInspect(id);
      const bool stopped = c && c->State.Status != "running";
      // The log of a stopped container goes on with the line the stream ended in; one that runs
      // on is followed further, and the line is handed on as it is.
      if (stopped && !tty) {
        readRest(pump, id, opts, reader.LastFrame(), reader.LastFrameCount(), reader.Unfinished(),
                 lg);
      } else {
        sendUnfinished(pump, reader.Unfinished());
      }
      if (dying || stopped) {
        lg.Info("Container pump closed");
        break;
      }
      continue;
    }
    if (!pump->sendAll(*batch, closed)) {
      lg.Info("Container pump closed");
      break;
    }
  }
  reader.Stop();
  return failed;
}

Result<std::optional<MatchResult>> LogsPump::matchNewContainer(const docker::Event& e) {
  if (config.Logs.empty()) {
    return std::optional<MatchResult>(
        MatchResult{.Opts = DefaultContainerLogsOptions(), .AllowTTY = false, .ExcludeVars = {}});
  }
  auto running = dc->ContainerList();
  if (!running) return Unexpected(running.error());
  std::vector<std::string> ids;
  for (const auto& c : *running) ids.push_back(Short(c.ID));
  auto c = dc->ContainerInspect(Short(e.ID));
  if (!c) return Unexpected(c.error());
  return MatchToFilters(config.Logs, ids, *c, logger_);
}

void LogsPump::onStart(const docker::Event& e) {
  auto m = matchNewContainer(e);
  if (!m) {
    logger_.With("status", e.Status)
        .With("id", Short(e.ID))
        .With("type", e.Type)
        .With("action", e.Action)
        .WithError(m.error())
        .Error("could not match container to filter");
    return;
  }
  if (*m) startPumpLogs(Short(e.ID), std::move(**m), config.Multiline);
}

void LogsPump::rename(const docker::Event& e) {
  const std::string id = Short(e.ID);
  {
    std::unique_lock lock(pumpsMu);
    auto c = dc->ContainerInspect(id);
    if (!c) {
      logger_.With("container_id", id).WithError(c.error()).Error("could not inspect container");
      return;
    }
    auto it = pumps.find(id);
    if (it == pumps.end()) {
      logger_.With("pump_state", c->State.Status).Debug("Pump not found");
      return;
    }
    std::lock_guard plock(it->second->mu);
    it->second->container.Name = c->Name;
  }
  closeContainerPump(id);
  auto m = matchNewContainer(e);
  if (!m) {
    logger_.WithError(m.error()).Error("could not match container to filter");
    return;
  }
  if (*m) startPumpLogs(id, std::move(**m), config.Multiline);
}

void LogsPump::closeContainerPump(const std::string& id, bool drain) {
  std::shared_ptr<containerPump> pump;
  {
    std::lock_guard lock(pumpsMu);
    auto it = pumps.find(id);
    if (it == pumps.end()) {
      logger_.With("container_id", id).Info("Cannot close pump because it doesn't exist");
      return;
    }
    logger_.With("container_id", id).Info("Closing container pump");
    pump = std::move(it->second);
    pumps.erase(it);
    (drain ? pump->died : pump->containerPumpCtx).Close();
  }
}

void LogsPump::closeAllContainerPumps() {
  std::map<std::string, std::shared_ptr<containerPump>> all;
  {
    std::lock_guard lock(pumpsMu);
    for (auto& [id, pump] : pumps) {
      logger_.With("container_id", id).Debug("Closing container pump");
      pump->containerPumpCtx.Close();
    }
    all.swap(pumps);
  }
}

Result<void> LogsPump::Run() {
  logger_.Info("Starting main pump");
  sync::Signal run_done;
  {
    std::lock_guard lock(threads_mu_);
    run_done_ = run_done;
  }
  struct End {
    LogsPump* p;
    sync::Signal done;
    ~End() {
      done.Close();
      p->closeAllContainerPumps();
      p->reapThreads(true);
    }
  } end{this, run_done};

  // Subscribed first, so that no container starting while the running ones are listed is lost;
  // a container seen both ways gets one pump.
  auto events = dc->Events();
  if (!events) return Unexpected(events.error());
  struct Unsubscribe {
    docker::EventStream& s;
    ~Unsubscribe() { s.Close(); }
  } unsubscribe{**events};

  if (!config.Logs.empty()) {
    logger_.Info("Main pump with custom configuration");
    // A container that several entries list follows the first of them.
    std::set<std::string> claimed;
    for (const auto& entry : config.Logs) {
      auto list = dc->ContainerList({.all = false, .filters = entry.FilterValues});
      if (!list) return Unexpected(list.error());
      for (const auto& c : *list) {
        const std::string id = Short(c.ID);
        if (!claimed.insert(id).second) continue;
        startPumpLogs(
            id,
            MatchResult{.Opts = entry.Options ? *entry.Options : DefaultContainerLogsOptions(),
                        .AllowTTY = entry.AllowTTY,
                        .ExcludeVars = entry.ExcludeVariables},
            config.Multiline);
      }
    }
  } else {
    logger_.Info("Main pump with default configuration");
    auto list = dc->ContainerList();
    if (!list) return Unexpected(list.error());
    for (const auto& c : *list) {
      startPumpLogs(
          Short(c.ID),
          MatchResult{.Opts = DefaultContainerLogsOptions(), .AllowTTY = false, .ExcludeVars = {}},
          std::nullopt);
    }
  }

  bool messages_open = true;
  for (;;) {
    std::optional<docker::Event> e;
    std::optional<Error> err;
    sync::Select sel;
    sel.Closed(pumpCtx).Recv((*events)->Errors(), &err);
    if (messages_open) sel.Recv((*events)->Messages(), &e);
    const int fired = sel.Run();
    // The stop also ends the event stream, so its error can win the race: a stopped pump is a stop.
    if (fired == 0 || pumpCtx.IsClosed()) {
      logger_.Info("Main pump requested to stop");
      return {};
    }
    if (fired == 1) return Unexpected(err ? *err : Error("the engine's event stream ended"));
    if (!e) {
      messages_open = false;  // its error follows
      continue;
    }
    const std::string status = e->Status.empty() && e->Type == "container" ? e->Action : e->Status;
    logger_.With("status", status)
        .With("id", Short(e->ID))
        .With("type", e->Type)
        .With("action", e->Action)
        .Debug("Got new event");
    if (status == "start") {
      onStart(*e);
    } else if (status == "rename") {
      rename(*e);
    } else if (status == "die") {
      closeContainerPump(Short(e->ID), true);
    }
  }
}

void DockerLogs::Start() {
  const log::Entry lg;
  lg.Info("Starting pumping logs from docker containers");
  for (;;) {
    lg.Info("run: dl.logsPump.Run()");
    auto r = logsPump->Run();
    if (r) return;
    lg.WithError(r.error()).Error("Main pump has been ended");
    if (logsPump->Stopped()) return;
    sync::Select()
        .Closed(logsPump->Done())
        .After(std::chrono::nanoseconds(retryInterval.count()))
        .Run();
    if (logsPump->Stopped()) return;
  }
}

namespace {

Result<std::shared_ptr<DockerLogs>> SetupDockerLogs(const Configuration& config,
                                                    std::shared_ptr<LogsPump> pump) {
  auto dl = std::make_shared<DockerLogs>();
  dl->logsPump = std::move(pump);
  dl->retryInterval = config.RetryInterval;
  auto client = docker::Client::New({.socket = "",
                                     .timeout = std::chrono::nanoseconds(config.Timeout.count()),
                                     .endpoint = config.Endpoint,
                                     .negotiate_version = true});
  if (!client) return Unexpected(Wrapf(client.error(), "could not create docker logs object: {}"));
  dl->logsPump->Setup(std::shared_ptr<docker::Client>(std::move(*client)));
  return dl;
}

}  // namespace

Result<std::shared_ptr<DockerLogs>> NewDockerLogs(const Configuration& config,
                                                  plugin::CollectContext& ctx) {
  return SetupDockerLogs(config, NewLogsPump(config, ctx));
}

Result<std::shared_ptr<DockerLogs>> NewDockerLogs(const Configuration& config,
                                                  std::shared_ptr<senders::LineSender> sink) {
  return SetupDockerLogs(config, std::make_shared<LogsPump>(config, std::move(sink)));
}

void WarnPlainEngine(const std::string& endpoint, const log::Entry& lg) {
  if (pkg::docker::PlainRemote(endpoint)) {
    lg.With("endpoint", endpoint)
        .Warn("the Docker Engine is reached over plain TCP, unauthenticated and unencrypted");
  }
}

Result<void> Collector::PluginDefinition(plugin::CollectorDefinition& def) {
  def.DefineMetric(senders::kDockerLogsMetric, "", true, senders::kDockerLogsDescription);
  return def.DefineExampleConfig(exampleConfig());
}

Result<void> Collector::Load(plugin::Context& ctx) {
  auto cfg = ParseConfiguration(ctx.RawConfig());
  if (!cfg) return Unexpected(Wrapf(cfg.error(), "can't unmarshal provided configuration: {}"));
  WarnPlainEngine(cfg->Endpoint, log::Entry());
  ctx.Store(kConfigKey, std::move(*cfg));
  return {};
}

Result<void> Collector::StreamingCollect(plugin::CollectContext& ctx) {
  const log::Entry lg = ctx.Logger().With("function", "Collect");
  Configuration cfg;
  if (auto r = ctx.LoadTo(kConfigKey, &cfg); !r) {
    lg.WithError(r.error()).Error("can't load configuration data from context");
    return r;
  }
  auto dl = NewDockerLogs(cfg, ctx);
  if (!dl) return Unexpected(dl.error());
  ctx.Store(kServiceKey, *dl);
  (*dl)->Start();
  return {};
}

Result<void> Collector::Unload(plugin::Context& ctx) {
  std::shared_ptr<DockerLogs> dl;
  auto r = ctx.LoadTo(kServiceKey, &dl);
  if (!r || !dl) {
    log::Entry lg;
    if (!r) lg = lg.WithError(r.error());
    lg.Error("Can't load configuration data from context");
    return {};
  }
  dl->Stop();
  return {};
}

}  // namespace zelk::plugins::logs::dockerlogs
