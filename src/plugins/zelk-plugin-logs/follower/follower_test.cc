#include "plugins/zelk-plugin-logs/follower/follower.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/sync/select.h"
#include "testing/fswatch/fake_watcher.h"

namespace zelk::plugins::logs::follower {
namespace {

using namespace std::chrono_literals;
namespace sync = pkg::sync;
using testing::fswatch::WatchControl;

class FollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/follower-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/app.log";
    Write(path_, "", O_TRUNC);
  }
  void TearDown() override {
    f_.reset();
    std::filesystem::remove_all(dir_);
  }

  static void Write(const std::string& path, std::string_view text, int flags = O_APPEND) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }

  void Start(Config config, Options options = {}) {
    auto f = Follower::New(path_, config, std::move(options));
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    f_ = std::move(*f);
  }

  // The next line, or nullopt when the follower ended or nothing came in `wait`.
  std::optional<Line> Next(std::chrono::nanoseconds wait = 5s) {
    std::optional<Line> line;
    if (sync::Select().Recv(f_->Lines(), &line).After(wait).Run() != 0) return std::nullopt;
    return line;
  }
  std::pair<std::string, int64_t> NextPair() {
    auto line = Next();
    if (!line) return {"<none>", -1};
    return {std::string(line->String()), line->Discarded()};
  }
  // True when the line stream closes within the deadline, taking lines meanwhile.
  bool Ended() {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      std::optional<Line> line;
      if (sync::Select().Recv(f_->Lines(), &line).Until(deadline).Run() != 0) return false;
      if (!line) return true;
    }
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

  std::string dir_, path_;
  std::unique_ptr<Follower> f_;
};

TEST_F(FollowerTest, OpenFailureIsReturnedAsItIs) {
  auto f = Follower::New(dir_ + "/none", Config{});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "open " + dir_ + "/none: no such file or directory");
}

TEST_F(FollowerTest, AFailedFirstPositioningEndsTheFollowerWithIt) {
  Start(Config{.Offset = -5, .Whence = SEEK_SET});
  ASSERT_TRUE(Ended());
  ASSERT_TRUE(f_->Err().has_value());
  EXPECT_EQ(f_->Err()->Text(), "seek " + path_ + ": invalid argument");
}

TEST_F(FollowerTest, FromTheEndOnlyLinesCompletedLaterComeAndEachComesOnceWhole) {
  Write(path_, "old\nold too\n");
  Start(Config{.Offset = 0, .Whence = SEEK_END});
  Write(path_, "hal");
  EXPECT_FALSE(Next(300ms).has_value());
  Write(path_, "f\n");
  EXPECT_EQ(NextPair(), std::make_pair(std::string("half"), int64_t{0}));
  Write(path_, "next\n");
  EXPECT_EQ(NextPair(), std::make_pair(std::string("next"), int64_t{0}));
}

TEST_F(FollowerTest, LineEndsAndNulSkipping) {
  std::string nuls(1500, '\0');
  static constexpr char kText[] = "a\r\n\n\r\nb\r\r\n\0\0\0c\nx\ny\0z\n\0d\n";
  Write(path_, std::string(kText, sizeof kText - 1) + nuls + "e\n");
  Start(Config{});
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"a", 0},
      {"", 0},
      {"", 0},
      {"b\r", 0},
      {"c", 3},
      // The look-ahead stops at the line feed: "x" is kept, only "y" and its NUL are skipped.
      {"x", 0},
      {"z", 2},
      {"d", 1},
      // A run of NULs longer than one look-ahead is skipped whole.
      {"e", 1500}};
  for (const auto& w : want) EXPECT_EQ(NextPair(), w);
}

TEST_F(FollowerTest, TruncationBelowTheReadPositionRereadsFromTheStart) {
  Write(path_, "one\ntwo\n");
  Start(Config{});
  EXPECT_EQ(NextPair().first, "one");
  EXPECT_EQ(NextPair().first, "two");
  Write(path_, "", O_TRUNC);
  Write(path_, "3\n");
  EXPECT_EQ(NextPair().first, "3");
}

TEST_F(FollowerTest, CloseWhileWaitingEndsWithoutError) {
  Write(path_, "one\n");
  Start(Config{});
  EXPECT_EQ(NextPair().first, "one");
  f_->Close();
  ASSERT_TRUE(Ended());
  EXPECT_FALSE(f_->Err().has_value());
}

TEST_F(FollowerTest, RotationWithReopenClearEndsWithoutError) {
  Write(path_, "one\n");
  Start(Config{});
  EXPECT_EQ(NextPair().first, "one");  // it watches now
  ASSERT_EQ(std::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  ASSERT_TRUE(Ended());
  EXPECT_FALSE(f_->Err().has_value());
}

TEST_F(FollowerTest, RenameBeforeTheNewFileExistsEndsWithTheOpenError) {
  Write(path_, "one\n");
  Start(Config{.Reopen = true});
  EXPECT_EQ(NextPair().first, "one");  // it watches now
  ASSERT_EQ(std::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  ASSERT_TRUE(Ended());
  ASSERT_TRUE(f_->Err().has_value());
  EXPECT_EQ(f_->Err()->Text(), "open " + path_ + ": no such file or directory");
}

TEST_F(FollowerTest, WithEveryEventLostThePollNoticesAReplacedFile) {
  auto control = std::make_shared<WatchControl>();
  control->DropAll(true);
  Write(path_, "a\n");
  Start(Config{.Reopen = true}, Options{.poll = 50ms, .new_watcher = control->Factory()});
  EXPECT_EQ(NextPair().first, "a");
  Write(path_ + ".new", "b\n");
  ASSERT_EQ(std::rename((path_ + ".new").c_str(), path_.c_str()), 0);
  EXPECT_EQ(NextPair().first, "b");
  EXPECT_GT(control->Dropped(), 0);
}

TEST_F(FollowerTest, LinesWrittenIntoTheOldFileBeforeALateRenameComeFirst) {
  auto control = std::make_shared<WatchControl>();
  control->HoldBack(pkg::fswatch::kRename | pkg::fswatch::kWrite);
  Write(path_, "first\n");
  Start(Config{.Reopen = true}, Options{.new_watcher = control->Factory()});
  EXPECT_EQ(NextPair().first, "first");
  ASSERT_EQ(std::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  Write(path_ + ".1", "old\n");
  Write(path_, "new\n");
  ASSERT_TRUE(WaitFor([&] { return control->Held() >= 2; }));
  control->Release();
  EXPECT_EQ(NextPair().first, "old");
  EXPECT_EQ(NextPair().first, "new");
}

TEST_F(FollowerTest, DestroyingAFollowerWhoseLinesNobodyTakesStopsIt) {
  Write(path_, "one\ntwo\n");
  Start(Config{});
  f_.reset();
}

}  // namespace
}  // namespace zelk::plugins::logs::follower
