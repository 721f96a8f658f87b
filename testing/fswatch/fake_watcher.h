// A file-change watcher for tests of its callers: real inotify underneath, with events that a
// test can drop or hold back to play the races a busy machine produces.
//
//   auto control = std::make_shared<testing::fswatch::WatchControl>();
//   control->HoldBack(pkg::fswatch::kRename);     // renames wait ...
//   Options{.new_watcher = control->Factory()};   // ... in every watcher the caller makes
//   ... WaitFor([&] { return control->Held() == 1; }) ...
//   control->Release();                           // ... until now, in their order
//
// Events that are neither dropped nor held pass on at once, so a held event can be overtaken by
// later ones, as a slow event queue would do.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/fswatch/fswatch.h"
#include "pkg/sync/channel.h"

namespace zelk::testing::fswatch {

namespace sync = ::zelk::pkg::sync;

class WatchControl : public std::enable_shared_from_this<WatchControl> {
 public:
  // Drops every event from now on (when `drop`), or lets them pass again.
  void DropAll(bool drop);
  // Holds back every event that carries any of `ops` until Release.
  void HoldBack(uint32_t ops);
  // Stops holding back and passes the held events on, in their order.
  void Release();
  // Events held back now.
  int Held() const;
  // Events dropped so far.
  int Dropped() const;
  // Watchers made by Factory so far.
  int Made() const;

  // Makes watchers governed by this control (the control outlives none of them by need).
  std::function<Result<std::unique_ptr<pkg::fswatch::Watcher>>()> Factory();

 private:
  friend class FakeWatcher;
  // What to do with `ev`: true to pass it on; a held event is kept here.
  bool Admit(int watcher, const pkg::fswatch::Event& ev);
  std::deque<pkg::fswatch::Event> TakeReleased(int watcher);
  int Subscribe(const sync::Channel<int>& kick);

  mutable std::mutex mu_;
  bool drop_ = false;
  uint32_t hold_ = 0;
  std::deque<std::pair<int, pkg::fswatch::Event>> held_;
  int dropped_ = 0;
  int made_ = 0;
  std::vector<sync::Channel<int>> kicks_;
};

}  // namespace zelk::testing::fswatch
