#include "mgmt/holtc/manager/record_workers.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"

namespace zelk::mgmt::holtc::manager {
namespace {

namespace zsync = ::zelk::pkg::sync;
namespace zlog = ::zelk::pkg::log;
using Clock = std::chrono::steady_clock;

constexpr char kWorkerLabel[] = "holtc recordWorker";

}  // namespace

std::string WorkerKey(const std::string& key, const std::string& type) {
  return fmt::format("{}.{}", key, type);
}

RecordWorkers::RecordWorkers(zsync::Context ctx, Options options, zlog::Entry log, Attempt attempt)
    : ctx_(std::move(ctx)), options_(options), log_(std::move(log)), attempt_(std::move(attempt)) {}

RecordWorkers::~RecordWorkers() { Join(); }

void RecordWorkers::LogReplaced(const client::ConfigurationRecord& record,
                                const char* reason) const {
  if (!log_.Enabled(zlog::Level::kDebug)) return;
  log_.With("record-key", record.Key)
      .With("revision", record.Revision)
      .With("reason", reason)
      .Debug("Quit retry loop");
}

void RecordWorkers::ScheduleLocked(const std::string& worker_key, Entry& entry,
                                   Clock::time_point at) {
  entry.turn = Turn{at, sequence_++, worker_key};
  turns_.insert(entry.turn);
}

bool RecordWorkers::Submit(client::ConfigurationRecord record) {
  const std::string worker_key = WorkerKey(record.Key, record.Type);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (joined_ || ctx_.IsDone()) return false;
      auto it = entries_.find(worker_key);
      // Replacing a record that has not been tried yet takes no room.
      if (it != entries_.end() && !it->second.running && it->second.attempts == 0) {
        LogReplaced(it->second.record, "worker no longer needed");
        it->second.record = std::move(record);
        return true;
      }
      if (it != entries_.end() && it->second.next) {
        LogReplaced(*it->second.next, "worker no longer needed");
        it->second.next = std::move(record);
        return true;
      }
      if (queued_ < options_.queued) {
        ++queued_;
        if (it == entries_.end()) {
          Entry entry;
          entry.record = std::move(record);
          auto added = entries_.emplace(worker_key, std::move(entry)).first;
          ScheduleLocked(worker_key, added->second, Clock::now());
        } else if (it->second.running) {
          it->second.next = std::move(record);
        } else {
          // Waiting for a retry: the newer record takes its place at once.
          LogReplaced(it->second.record, "worker no longer needed");
          turns_.erase(it->second.turn);
          it->second.record = std::move(record);
          it->second.attempts = 0;
          ScheduleLocked(worker_key, it->second, Clock::now());
        }
        if (idle_ == 0 && live_ < options_.workers) {
          // Threads that ended are past their last use of mu_: joining them here is brief.
          std::erase_if(threads_, [&](std::jthread& t) {
            if (std::find(ended_.begin(), ended_.end(), t.get_id()) == ended_.end()) return false;
            t.join();
            return true;
          });
          ended_.clear();
          threads_.push_back(pkg::recovery::Go(kWorkerLabel, log_, [this] { Work(); }));
          ++live_;
        } else {
          work_.TrySend(true);
        }
        return true;
      }
    }
    zsync::Select().Done(ctx_).Recv(room_).Run();
  }
}

void RecordWorkers::FinishLocked(const std::string& worker_key, bool retry) {
  auto it = entries_.find(worker_key);
  Entry& entry = it->second;
  entry.running = false;
  busy_keys_.erase(entry.record.Key);
  if (entry.next) {
    if (retry) LogReplaced(entry.record, "worker no longer needed");
    entry.record = std::move(*entry.next);
    entry.next.reset();
    entry.attempts = 0;  // still counted in queued_
    ScheduleLocked(worker_key, entry, Clock::now());
  } else if (retry) {
    ScheduleLocked(worker_key, entry, Clock::now() + options_.retry);
  } else {
    entries_.erase(it);
  }
  // A turn of the same record key may have waited for this attempt.
  work_.TrySend(true);
}

void RecordWorkers::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (ctx_.IsDone()) {
      --live_;
      return;
    }
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> wake;
    auto take = turns_.end();
    for (auto it = turns_.begin(); it != turns_.end(); ++it) {
      const auto& [at, sequence, worker_key] = *it;
      if (at > now) {
        wake = at;
        break;
      }
      if (!busy_keys_.contains(entries_.at(worker_key).record.Key)) {
        take = it;
        break;
      }
    }
    if (take == turns_.end()) {
      // With nothing held at all the thread ends after a while; a record waiting for its retry
      // or for another attempt at its key keeps it.
      const Clock::time_point end_at = now + options_.idle_end;
      ++idle_;
      lock.unlock();
      zsync::Select s;
      s.Done(ctx_).Recv(work_);
      s.Until(wake ? *wake : end_at);
      s.Run();
      lock.lock();
      --idle_;
      if (!wake && turns_.empty() && !ctx_.IsDone() && Clock::now() >= end_at) {
        // Under mu_: a Submit that counted this thread as idle has either queued its turn
        // already, which keeps the thread, or will find one thread fewer and start another.
        --live_;
        ended_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }

    const std::string worker_key = std::get<2>(*take);
    turns_.erase(take);
    Entry& entry = entries_.at(worker_key);
    entry.running = true;
    busy_keys_.insert(entry.record.Key);
    if (entry.attempts == 0) {
      --queued_;
      room_.TrySend(true);
    }
    const int64_t attempt = ++entry.attempts;
    // The attempt works on its own copy, so a newer record may come meanwhile.
    client::ConfigurationRecord record = entry.record;
    if (idle_ > 0 && !turns_.empty()) work_.TrySend(true);
    lock.unlock();

    bool applied = false;
    bool crashed = true;
    pkg::recovery::Set(log_, kWorkerLabel, [&] {
      applied = attempt_(record, attempt);
      crashed = false;
    });
    record = {};

    lock.lock();
    FinishLocked(worker_key, !applied && !crashed);
  }
}

void RecordWorkers::Join() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    joined_ = true;
    threads.swap(threads_);
    ended_.clear();
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(mu_);
  for (const auto& [worker_key, entry] : entries_) {
    LogReplaced(entry.record, "manager done");
    if (entry.next) LogReplaced(*entry.next, "manager done");
  }
  entries_.clear();
  turns_.clear();
  busy_keys_.clear();
  queued_ = 0;
}

size_t RecordWorkers::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

size_t RecordWorkers::Held() const {
  std::lock_guard lock(mu_);
  size_t n = entries_.size();
  for (const auto& [worker_key, entry] : entries_) n += entry.next ? 1 : 0;
  return n;
}

size_t RecordWorkers::Queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

}  // namespace zelk::mgmt::holtc::manager
