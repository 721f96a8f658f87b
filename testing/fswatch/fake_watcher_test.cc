/*
 * Runs the watcher against a real file in a temporary folder and checks that held events arrive
 * late, dropped ones not at all, and that Close ends the stream. The tests first wait on the
 * control's counters, which show that the relay thread has handled an event, and then read through
 * Next.
 */
#include "testing/fswatch/fake_watcher.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/sync/select.h"

namespace zelk::testing::fswatch {
namespace {

using namespace std::chrono_literals;
using pkg::fswatch::Event;

class FakeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fakewatch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/a.log";
    // The file must exist before Add can watch it.
    std::ofstream(path_) << "";
    auto w = control_->Factory()();
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    w_ = std::move(*w);
    ASSERT_TRUE(w_->Add(path_).has_value());
  }
  void TearDown() override {
    if (w_) (void)w_->Close();
    std::filesystem::remove_all(dir_);
  }
  void Append(const std::string& text) { std::ofstream(path_, std::ios::app) << text; }
  // Serves one event at a time: from a batch of three, the next two calls return without waiting.
  // Gives nullopt on a timeout and on a closed queue alike.
  std::optional<Event> Next(std::chrono::nanoseconds wait = 5s) {
    if (pending_.empty()) {
      std::optional<std::vector<Event>> batch;
      if (sync::Select().RecvBatch(w_->Events(), &batch).After(wait).Run() != 0 || !batch) {
        return std::nullopt;
      }
      for (Event& ev : *batch) pending_.push_back(std::move(ev));
    }
    Event ev = std::move(pending_.front());
    pending_.pop_front();
    return ev;
  }
  template <typename F>
  static bool WaitFor(F cond) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      sync::Select().After(5ms).Run();
    }
    return true;
  }

  std::deque<Event> pending_;
  std::shared_ptr<WatchControl> control_ = std::make_shared<WatchControl>();
  std::string dir_, path_;
  std::unique_ptr<pkg::fswatch::Watcher> w_;
};

TEST_F(FakeWatcherTest, HeldEventsComeAfterLaterOnesOnRelease) {
  control_->HoldBack(pkg::fswatch::kRename);
  ASSERT_EQ(std::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return control_->Held() == 1; }));
  std::ofstream(path_ + ".1", std::ios::app) << "x\n";
  auto ev = Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->op, pkg::fswatch::kWrite);
  control_->Release();
  // Skips further write events that were queued ahead of the released rename.
  for (ev = Next(); ev && ev->op == pkg::fswatch::kWrite; ev = Next()) {
  }
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->op, pkg::fswatch::kRename);
  EXPECT_EQ(ev->name, path_);
  EXPECT_EQ(control_->Held(), 0);
}

TEST_F(FakeWatcherTest, DroppedEventsNeverArrive) {
  control_->DropAll(true);
  Append("x\n");
  ASSERT_TRUE(WaitFor([&] { return control_->Dropped() >= 1; }));
  // A short wait, as this call is expected to run into its timeout.
  EXPECT_FALSE(Next(200ms).has_value());
  control_->DropAll(false);
  Append("y\n");
  ASSERT_TRUE(Next().has_value());
  EXPECT_EQ(control_->Made(), 1);
}

TEST_F(FakeWatcherTest, CloseEndsAWaitingReader) {
  ASSERT_TRUE(w_->Close().has_value());
  EXPECT_FALSE(Next().has_value());
  // Tells a closed queue from a mere timeout, which Next cannot.
  EXPECT_TRUE(w_->Events().IsClosed());
}

}  // namespace
}  // namespace zelk::testing::fswatch
