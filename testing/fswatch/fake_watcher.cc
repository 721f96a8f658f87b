/*
 * Puts a relay thread between a real watcher and its reader, so a test decides which events get
 * through and when. Forward takes batches from the inner watcher, asks the shared WatchControl
 * about each event and sends on those admitted; held ones wait in the control under the watcher's
 * id. Release lifts the hold and kicks the relay threads, which fetch their own events through
 * TakeReleased.
 */
#include "testing/fswatch/fake_watcher.h"

#include <optional>
#include <thread>
#include <utility>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"

namespace zelk::testing::fswatch {

using pkg::fswatch::Event;
using pkg::fswatch::Watcher;

class FakeWatcher final : public Watcher {
 public:
  FakeWatcher(std::shared_ptr<WatchControl> control, std::unique_ptr<Watcher> inner)
      : control_(std::move(control)), inner_(std::move(inner)) {
    // Comes before the thread starts, since Forward reads id_ without a lock.
    id_ = control_->Subscribe(kick_);
    forward_ = pkg::recovery::Go("fake-fswatch", pkg::log::Entry(), [this] { Forward(); });
  }
  ~FakeWatcher() override { (void)Close(); }

  Result<> Add(const std::string& path, uint32_t ops) override { return inner_->Add(path, ops); }
  Result<> Remove(const std::string& path) override { return inner_->Remove(path); }
  sync::BatchQueue<Event> Events() override { return events_; }
  sync::Channel<Error> Errors() override { return errors_; }

  Result<> Close() override {
    // Later calls, such as the destructor's after an explicit Close, stop here. Closing done_
    // wakes Forward even while it waits in Deliver; the output queues close after the join, when
    // nothing sends on them any more.
    if (!done_.Close()) return {};
    auto res = inner_->Close();
    if (forward_.joinable()) forward_.join();
    events_.Close();
    errors_.Close();
    return res;
  }

 private:
  bool Deliver(Error err) {
    return sync::Select().Send(errors_, std::move(err)).Closed(done_).Run() == 0;
  }
  bool Deliver(std::vector<Event> batch) {
    // A batch held or dropped whole counts as delivered, so Forward goes on.
    if (batch.empty()) return true;
    bool sent = false;
    return sync::Select().SendBatch(events_, &batch, 0, &sent).Closed(done_).Run() == 0 && sent;
  }

  void Forward() {
    auto in_events = inner_->Events();
    auto in_errors = inner_->Errors();
    for (;;) {
      std::optional<std::vector<Event>> batch;
      std::optional<Error> err;
      switch (sync::Select()
                  .RecvBatch(in_events, &batch)
                  .Recv(in_errors, &err)
                  .Recv(kick_)
                  .Closed(done_)
                  .Run()) {
        case 0: {
          if (!batch) return;
          std::vector<Event> admitted;
          for (Event& ev : *batch) {
            if (control_->Admit(id_, ev)) admitted.push_back(std::move(ev));
          }
          if (!Deliver(std::move(admitted))) return;
          break;
        }
        case 1:
          if (!err) return;
          if (!Deliver(std::move(*err))) return;
          break;
        case 2: {
          std::vector<Event> released;
          for (auto& held : control_->TakeReleased(id_)) released.push_back(std::move(held));
          if (!Deliver(std::move(released))) return;
          break;
        }
        default:
          return;
      }
    }
  }

  std::shared_ptr<WatchControl> control_;
  std::unique_ptr<Watcher> inner_;
  int id_ = 0;
  // One waiting kick is enough, since TakeReleased takes all that the watcher has held.
  sync::Channel<int> kick_{1};
  sync::BatchQueue<Event> events_{{.items = 8192, .bytes = size_t{4} << 20}};
  sync::Channel<Error> errors_{0};
  sync::Signal done_;
  std::jthread forward_;
};

void WatchControl::DropAll(bool drop) {
  std::lock_guard lock(mu_);
  drop_ = drop;
}

void WatchControl::HoldBack(uint32_t ops) {
  std::lock_guard lock(mu_);
  hold_ = ops;
}

void WatchControl::Release() {
  std::vector<sync::Channel<int>> kicks;
  {
    std::lock_guard lock(mu_);
    hold_ = 0;
    kicks = kicks_;
  }
  // Kicks follow the clearing of hold_, because TakeReleased gives nothing while a hold is set.
  for (const auto& k : kicks) k.TrySend(1);
}

int WatchControl::Held() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(held_.size());
}

int WatchControl::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

int WatchControl::Made() const {
  std::lock_guard lock(mu_);
  return made_;
}

bool WatchControl::Admit(int watcher, const Event& ev) {
  std::lock_guard lock(mu_);
  if (drop_) {
    ++dropped_;
    return false;
  }
  // One shared bit suffices: op 0b0110 is held under hold_ 0b0100. A drop is tested first and wins
  // over a hold.
  if ((ev.op & hold_) != 0) {
    held_.emplace_back(watcher, ev);
    return false;
  }
  return true;
}

std::deque<Event> WatchControl::TakeReleased(int watcher) {
  std::lock_guard lock(mu_);
  std::deque<Event> out;
  // A new HoldBack may come between the kick and this call; the events then wait for the next
  // Release.
  if (hold_ != 0) return out;
  for (auto it = held_.begin(); it != held_.end();) {
    // With (1, a), (2, b), (1, c) held, watcher 1 takes a and c in that order and leaves b.
    if (it->first == watcher) {
      out.push_back(std::move(it->second));
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

int WatchControl::Subscribe(const sync::Channel<int>& kick) {
  std::lock_guard lock(mu_);
  kicks_.push_back(kick);
  return ++made_;
}

std::function<Result<std::unique_ptr<Watcher>>()> WatchControl::Factory() {
  // The control must already be owned by a shared_ptr, or shared_from_this throws.
  return [self = shared_from_this()]() -> Result<std::unique_ptr<Watcher>> {
    auto inner = pkg::fswatch::NewWatcher();
    if (!inner) return Unexpected(inner.error());
    return std::make_unique<FakeWatcher>(self, std::move(*inner));
  };
}

}  // namespace zelk::testing::fswatch
