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
    id_ = control_->Subscribe(kick_);
    forward_ = pkg::recovery::Go("fake-fswatch", pkg::log::Entry(), [this] { Forward(); });
  }
  ~FakeWatcher() override { (void)Close(); }

  Result<> Add(const std::string& path) override { return inner_->Add(path); }
  Result<> Remove(const std::string& path) override { return inner_->Remove(path); }
  sync::Channel<Event> Events() override { return events_; }
  sync::Channel<Error> Errors() override { return errors_; }

  Result<> Close() override {
    if (!done_.Close()) return {};
    auto res = inner_->Close();
    if (forward_.joinable()) forward_.join();
    events_.Close();
    errors_.Close();
    return res;
  }

 private:
  template <typename T>
  bool Deliver(const sync::Channel<T>& ch, T v) {
    return sync::Select().Send(ch, std::move(v)).Closed(done_).Run() == 0;
  }

  void Forward() {
    auto in_events = inner_->Events();
    auto in_errors = inner_->Errors();
    for (;;) {
      std::optional<Event> ev;
      std::optional<Error> err;
      switch (sync::Select()
                  .Recv(in_events, &ev)
                  .Recv(in_errors, &err)
                  .Recv(kick_)
                  .Closed(done_)
                  .Run()) {
        case 0:
          if (!ev) return;
          if (control_->Admit(id_, *ev) && !Deliver(events_, std::move(*ev))) return;
          break;
        case 1:
          if (!err) return;
          if (!Deliver(errors_, std::move(*err))) return;
          break;
        case 2:
          for (auto& held : control_->TakeReleased(id_)) {
            if (!Deliver(events_, std::move(held))) return;
          }
          break;
        default:
          return;
      }
    }
  }

  std::shared_ptr<WatchControl> control_;
  std::unique_ptr<Watcher> inner_;
  int id_ = 0;
  sync::Channel<int> kick_{1};
  sync::Channel<Event> events_{0};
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
  if ((ev.op & hold_) != 0) {
    held_.emplace_back(watcher, ev);
    return false;
  }
  return true;
}

std::deque<Event> WatchControl::TakeReleased(int watcher) {
  std::lock_guard lock(mu_);
  std::deque<Event> out;
  if (hold_ != 0) return out;
  for (auto it = held_.begin(); it != held_.end();) {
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
  return [self = shared_from_this()]() -> Result<std::unique_ptr<Watcher>> {
    auto inner = pkg::fswatch::NewWatcher();
    if (!inner) return Unexpected(inner.error());
    return std::make_unique<FakeWatcher>(self, std::move(*inner));
  };
}

}  // namespace zelk::testing::fswatch
