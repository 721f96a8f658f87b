/*
 * Runs followers against real files in a fresh temporary folder and checks which lines come, in
 * what order, and how the stream ends. A test writes, renames or truncates files through their
 * paths while the follower reads on other threads, so it synchronises by waiting for a line, a
 * condition or the closing of Lines, with deadlines that turn a hang into a failure. Timing that
 * the kernel would leave open is fixed with a WatchControl, which holds back or drops file events
 * until the test has put the files in place. Lines arrive in batches; the fixture splits them and
 * keeps the rest for the next call. The table of file identities is tested on its own, without
 * files, as well as through two followers that share it.
 */
#include "plugins/zelk-plugin-logs/follower/follower.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "pkg/sync/select.h"
#include "pkg/value/value.h"
#include "testing/fswatch/fake_watcher.h"

namespace zelk::plugins::logs::follower {
namespace {

using namespace std::chrono_literals;
namespace sync = pkg::sync;
using testing::fswatch::WatchControl;

// Err is read after Lines has closed, which is why the tests call Ended first. A line already
// taken in a batch but not yet asked for sits in pending_, outside the follower, so it is still
// returned after a rotation or the follower's end.
class FollowerTest : public ::testing::Test {
 protected:
  // The followed file exists and is empty before a test starts, because New fails on a path it
  // cannot open. Tests that want content append to it before Start.
  void SetUp() override {
    char tmpl[] = "/tmp/follower-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/app.log";
    Write(path_, "", O_TRUNC);
  }
  // The follower goes first: removing the folder under a running one would be a removal of its
  // path, which it would react to.
  void TearDown() override {
    f_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The flags replace the default instead of adding to it: with O_TRUNC the text becomes the whole
  // content, without it the text is appended. A missing file is created. The path is opened anew
  // on each call, so after a rename the text goes to whatever file bears the name now, not to the
  // one written before. A failed assertion leaves only this function, not the test that called it.
  static void Write(const std::string& path, std::string_view text, int flags = O_APPEND) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }

  // New has done the first positioning when it returns, so what a test writes after Start lies
  // behind the starting point even with SEEK_END.
  void Start(Config config, Options options = {}) {
    auto f = Follower::New(path_, config, std::move(options));
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    f_ = std::move(*f);
  }

  // The next line, or nullopt when the follower ended or nothing came in `wait`.
  std::optional<Line> Next(std::chrono::nanoseconds wait = 5s) { return NextOf(*f_, wait); }
  // Serves one line at a time from the batch taken last and asks the follower only when that is
  // used up. A closed stream and a timeout both give nullopt; a test that must tell them apart
  // uses EndedOf.
  std::optional<Line> NextOf(Follower& f, std::chrono::nanoseconds wait = 5s) {
    auto& pending = pending_[&f];
    if (pending.empty()) {
      std::optional<std::vector<Line>> batch;
      // Run returns 0 when the receive, the first case, was the one that fired; the batch is then
      // empty only because the stream is closed. Another result is the timeout.
      if (sync::Select().RecvBatch(f.Lines(), &batch).After(wait).Run() != 0 || !batch) {
        return std::nullopt;
      }
      for (Line& l : *batch) pending.push_back(std::move(l));
    }
    Line line = std::move(pending.front());
    pending.pop_front();
    return line;
  }
  std::pair<std::string, int64_t> NextPair() {
    auto line = Next();
    if (!line) return {"<none>", -1};
    return {std::string(line->String()), line->Discarded()};
  }
  // True when the line stream closes within the deadline, taking lines meanwhile.
  bool Ended() { return EndedOf(*f_); }
  // Lines left over from an earlier batch are dropped, as are those still arriving. The deadline
  // is fixed once for the whole loop, so a follower that keeps sending lines cannot stretch the 5
  // s.
  bool EndedOf(Follower& f) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    pending_[&f].clear();
    for (;;) {
      std::optional<std::vector<Line>> batch;
      if (sync::Select().RecvBatch(f.Lines(), &batch).Until(deadline).Run() != 0) return false;
      if (!batch) return true;
    }
  }
  // The condition is tested before the clock, so it runs at least once and a condition that
  // already holds costs no wait. It is called on the test's thread, so it must take the locks of
  // what it reads itself.
  template <typename F>
  static bool WaitFor(F cond) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // A select with no receive case is just a 5 ms pause between two looks.
      sync::Select().After(5ms).Run();
    }
    return true;
  }

  std::string dir_, path_;
  // Keyed by the follower's address, so that two followers read in one test do not mix their
  // leftover lines.
  std::map<Follower*, std::deque<Line>> pending_;
  std::unique_ptr<Follower> f_;
};

TEST_F(FollowerTest, OpenFailureIsReturnedAsItIs) {
  auto f = Follower::New(dir_ + "/none", Config{});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "open " + dir_ + "/none: no such file or directory");
}

// The open succeeds, so New returns a follower; the seek to -5 is what fails, and that error shows
// only in Err once Lines has closed.
TEST_F(FollowerTest, AFailedFirstPositioningEndsTheFollowerWithIt) {
  Start(Config{.Offset = -5, .Whence = SEEK_SET});
  ASSERT_TRUE(Ended());
  ASSERT_TRUE(f_->Err().has_value());
  EXPECT_EQ(f_->Err()->Text(), "seek " + path_ + ": invalid argument");
}

// The follower starts at byte 12, behind both old lines. "hal" has no line feed, so nothing may
// come for it; "f\n" completes it and the line arrives as "half", not as two pieces.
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
  // The length is given because the text holds NULs, at the first of which a plain C string would
  // end. The -1 leaves out the literal's own closing NUL, which would otherwise join the run
  // behind it and make 1501 skipped bytes out of 1500.
  Write(path_, std::string(kText, sizeof kText - 1) + nuls + "e\n");
  Start(Config{});
  // One carriage return goes with the line feed, so "b\r\r\n" keeps its first one. The number
  // counts the skipped bytes including the NUL: "y\0" ahead of "z" makes 2.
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

// Eight bytes are read before the truncation and the new content has two. The file is thus shorter
// than the read position whether the follower looks between the two writes or after both.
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

// Config{} leaves Reopen clear, so losing the path is a regular end and not an error.
TEST_F(FollowerTest, RotationWithReopenClearEndsWithoutError) {
  Write(path_, "one\n");
  Start(Config{});
  EXPECT_EQ(NextPair().first, "one");  // it watches now
  ASSERT_EQ(std::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  ASSERT_TRUE(Ended());
  EXPECT_FALSE(f_->Err().has_value());
}

// Here Reopen is set but nothing has taken the old name, so the second open fails and its error
// becomes the reason for the end. Rotations in the other tests therefore put the new file in place
// before the follower hears of the rename.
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
  // The new file is prepared under another name and renamed over the path, so the path exists at
  // each moment. With a gap between removal and creation, a poll could fall into it and end the
  // follower with an open error.
  Write(path_ + ".new", "b\n");
  ASSERT_EQ(std::rename((path_ + ".new").c_str(), path_.c_str()), 0);
  EXPECT_EQ(NextPair().first, "b");
  // Shows that there were events to lose, so it was the poll that found "b".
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
  // The follower hears of the rename only after both writes are done: by then the old file already
  // holds "old" and the path already leads to "new". Only the order of reading decides which comes
  // first.
  ASSERT_TRUE(WaitFor([&] { return control->Held() >= 2; }));
  control->Release();
  EXPECT_EQ(NextPair().first, "old");
  EXPECT_EQ(NextPair().first, "new");
}

TEST_F(FollowerTest, ARenameThatArrivesAfterTheFollowerMovedOnChangesNothing) {
  // The follower lags: the old file is renamed twice before it hears of it, and the second
  // rename's event comes once it reads the new file.
  auto control = std::make_shared<WatchControl>();
  control->HoldBack(pkg::fswatch::kRename);
  Write(path_, "a1\na2\n");
  Start(Config{.Reopen = true}, Options{.new_watcher = control->Factory()});
  EXPECT_EQ(NextPair().first, "a1");  // it watches now
  ASSERT_EQ(std::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  // Taken from the kernel's queue before the second rename, which it would else merge with it.
  ASSERT_TRUE(WaitFor([&] { return control->Held() >= 1; }));
  // The old file has moved away, so this creates a new one with its own identity; O_TRUNC finds
  // nothing to empty.
  Write(path_, "b1\nb2\n", O_TRUNC);
  ASSERT_EQ(std::rename((path_ + ".1").c_str(), (path_ + ".2").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return control->Held() >= 2; }));
  control->Release();
  for (const char* want : {"a2", "b1", "b2"}) EXPECT_EQ(NextPair().first, want);
  Write(path_, "b3\n");
  EXPECT_EQ(NextPair().first, "b3");
  // Had the late rename made the follower open the path again, "b1" would come a second time
  // within this wait.
  EXPECT_FALSE(Next(500ms).has_value());
}

TEST_F(FollowerTest, FollowersOfOneTableReadAFileOnceUnderAllItsNames) {
  // Renames are held back until the new file is in place, as a rotation that is done before
  // the followers look. The first follower's consumer can be held too: it then stays on the file
  // it reads, waiting to hand over a line.
  auto control = std::make_shared<WatchControl>();
  auto files = std::make_shared<Files>();
  std::mutex mu;
  std::condition_variable cv;
  bool open = true, waiting = false;
  std::deque<std::string> got;
  auto next = [&]() -> std::string {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 5s, [&] { return !got.empty(); })) return "<none>";
    std::string line = got.front();
    got.pop_front();
    return line;
  };
  Write(path_, "a1\n");
  Start(Config{.Reopen = true}, Options{.new_watcher = control->Factory(),
                                        .files = files,
                                        .on_lines = [&](std::vector<Line>& batch) {
                                          std::unique_lock lock(mu);
                                          // Announced before the wait on the gate, so the test can
                                          // learn that the reading thread is inside the hand-over.
                                          // The wait gives up the lock, which lets the test look
                                          // at the flag and open the gate.
                                          waiting = true;
                                          cv.notify_all();
                                          cv.wait(lock, [&] { return open; });
                                          waiting = false;
                                          // Filled only behind the gate, so a line that is held up
                                          // does not show in the queue yet.
                                          for (Line& l : batch) got.push_back(l.Bytes());
                                          cv.notify_all();
                                          return true;
                                        }});
  EXPECT_EQ(next(), "a1");
  // Rotated: the follower reads the old file to its end and then the new one.
  control->HoldBack(pkg::fswatch::kRename);
  ASSERT_EQ(std::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  Write(path_, "b1\nb2\n", O_TRUNC);
  ASSERT_TRUE(WaitFor([&] { return control->Held() >= 1; }));
  control->Release();
  EXPECT_EQ(next(), "b1");
  EXPECT_EQ(next(), "b2");
  // The old file under its new name goes on from where it was left, not from its start.
  Write(path_ + ".1", "a2\n");
  control->HoldBack(pkg::fswatch::kRename);
  // Offset 0 from the start would bring "a1" again. The first follower let this file go after
  // "a1\n", at byte 3, and the shared table hands that offset on. Having received "b1" above, the
  // test knows that the file has been let go.
  auto other = Follower::New(path_ + ".1", Config{.Reopen = true},
                             Options{.new_watcher = control->Factory(), .files = files});
  ASSERT_TRUE(other) << other.error().Text();
  auto line = NextOf(**other);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->String(), "a2");
  // A file one follower reads is not started under a second name.
  ASSERT_EQ(::link(path_.c_str(), (dir_ + "/hard").c_str()), 0);
  auto twice = Follower::New(dir_ + "/hard", Config{}, Options{.files = files});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(kFollowedElsewhere)) << twice.error().Text();
  // The first follower stays on its file, waiting to hand "b3" over.
  {
    std::lock_guard lock(mu);
    open = false;
  }
  Write(path_, "b3\n");
  {
    std::unique_lock lock(mu);
    // Once this holds, the first follower is stuck in its hand-over and still has its file
    // claimed, which the next rotation depends on.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return waiting; }));
  }
  // Rotated again: the second name leads to the file the first follower reads; the second
  // follower has nothing left to read and ends without an error.
  ASSERT_EQ(std::rename((path_ + ".1").c_str(), (path_ + ".2").c_str()), 0);
  ASSERT_EQ(std::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  Write(path_, "c1\n", O_TRUNC);
  ASSERT_TRUE(WaitFor([&] { return control->Held() >= 2; }));
  control->Release();
  // Runs until the stream closes, and a line that arrives meanwhile is a failure: the second
  // follower must neither repeat "a2" nor read the file it finds busy.
  for (;;) {
    std::optional<std::vector<Line>> batch;
    ASSERT_EQ(sync::Select().RecvBatch((*other)->Lines(), &batch).After(5s).Run(), 0);
    if (!batch) break;
    for (const Line& l : *batch) ADD_FAILURE() << "a line read twice: " << l.String();
  }
  // The text behind << is evaluated only when the check fails, that is when there is an error to
  // dereference.
  EXPECT_FALSE((*other)->Err().has_value()) << (*other)->Err()->Text();
  {
    std::lock_guard lock(mu);
    open = true;
  }
  // With the gate open the first follower hands over "b3", finishes its file and only then moves
  // on to the one with "c1".
  cv.notify_all();
  for (const char* want : {"b3", "c1"}) EXPECT_EQ(next(), want);
  // Leaves time for a line that would be delivered twice to turn up before the queue is checked.
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(mu);
  EXPECT_TRUE(got.empty());
}

TEST(Files, AFileLetGoIsForgottenOnceTwoPassesWentByWithoutIt) {
  Files files;
  const FileID a{.dev = 1, .ino = 2}, b{.dev = 1, .ino = 3};
  int64_t at = -1;
  EXPECT_EQ(files.Claim(a, &at), Files::Take::kNew);
  // The table knows files, not who claimed them, so a second claim is refused until the release.
  EXPECT_EQ(files.Claim(a, &at), Files::Take::kBusy);
  EXPECT_TRUE(files.Look(a));
  files.Release(a, 42);
  EXPECT_FALSE(files.Look(a));
  EXPECT_EQ(files.Claim(a, &at), Files::Take::kKnown);
  EXPECT_EQ(at, 42);
  files.Release(a, 50);
  EXPECT_EQ(files.Claim(b, &at), Files::Take::kNew);
  // A file being read is kept however long; one let go survives the pass that saw it last and
  // the next one.
  files.EndPass();
  files.EndPass();
  EXPECT_EQ(files.Size(), 2u);
  files.EndPass();
  // What is left is b, which is still claimed. The table has forgotten a together with its offset
  // 50, so the next claim finds it new.
  EXPECT_EQ(files.Size(), 1u);
  EXPECT_EQ(files.Claim(a, &at), Files::Take::kNew);
  files.Release(a, 7);
  // Seen by each pass, it stays.
  for (int i = 0; i < 5; ++i) {
    // The answer is false because nobody reads the file, but the look itself marks it as seen in
    // this pass. That keeps it through five passes, more than it would outlive unseen.
    EXPECT_FALSE(files.Look(a));
    files.EndPass();
  }
  EXPECT_EQ(files.Claim(a, &at), Files::Take::kKnown);
  EXPECT_EQ(at, 7);
  // Another file under the same inode number, born later, is another file.
  const FileID reborn{.dev = 1, .ino = 2, .born_sec = 99};
  EXPECT_EQ(files.Claim(reborn, &at), Files::Take::kNew);
}

TEST_F(FollowerTest, ABurstComesInFewBatchesInOrderAndWhole) {
  // 100,000 lines of 100 bytes and one of 150,000, more than a read brings.
  std::string burst;
  constexpr int kLines = 100000;
  for (int i = 0; i < kLines; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(99, 'x');
    burst += line + "\n";
    if (i == kLines / 2) burst += std::string(150000, 'L') + "\n";
  }
  Write(path_, burst);
  Start(Config{});
  int next = 0;
  bool long_seen = false;
  while (next < kLines) {
    auto line = Next();
    ASSERT_TRUE(line) << "after line " << next;
    if (line->String().front() == 'L') {
      EXPECT_EQ(line->Bytes().size(), 150000u);
      EXPECT_EQ(next, kLines / 2 + 1);
      long_seen = true;
      continue;
    }
    ASSERT_TRUE(line->String().starts_with("line " + std::to_string(next) + " "))
        << line->String().substr(0, 20);
    ++next;
  }
  EXPECT_TRUE(long_seen);
  // The reader woke once a batch of lines, not once a line.
  const uint64_t wakeups = f_->Lines().ReceiverWakeups();
  EXPECT_GE(wakeups, 1u);
  // At least 50 lines for each wake-up, so 100,000 lines allow no more than 2000 wake-ups.
  EXPECT_GE(static_cast<uint64_t>(kLines) / wakeups, 50u) << wakeups << " wake-ups";
}

// The inotify instances this process holds.
int InotifyInstances() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed between the listing and this read. With the error code the result
    // is then an empty path, which does not count, where the other overload would throw.
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

// Counts this process's threads by the name in their comm file. Linux keeps 15 characters of a
// thread's name, which "follower-events" just fills; a longer name would have to be given here cut
// off.
int ThreadsNamed(std::initializer_list<std::string_view> names) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    for (auto want : names) n += name == want ? 1 : 0;
  }
  return n;
}

TEST_F(FollowerTest, FollowersOfAGroupShareOneWatcherAndItsThreads) {
  constexpr int kFiles = 300;
  const int inotify_before = InotifyInstances();
  auto group = std::make_shared<Group>(GroupOptions{.threads = 2});
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> got;
  std::vector<std::unique_ptr<Follower>> followers;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = dir_ + "/f" + std::to_string(i) + ".log";
    Write(path, "before\n", O_TRUNC);
    // Starting at the end keeps "before" out of the results; the exact comparison at the close of
    // the test would show it.
    auto f = Follower::New(path, Config{.Offset = 0, .Whence = SEEK_END, .Reopen = true},
                           Options{.group = group, .on_lines = [&, path](std::vector<Line>& b) {
                                     // The two reading threads may call this for different files
                                     // at the same moment, and they share the map. The path is
                                     // captured by value because it is local to one turn of the
                                     // loop.
                                     std::lock_guard lock(mu);
                                     for (Line& l : b) got[path].push_back(l.Bytes());
                                     return true;
                                   }});
    ASSERT_TRUE(f) << f.error().Text();
    followers.push_back(std::move(*f));
  }
  EXPECT_EQ(group->Size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(InotifyInstances() - inotify_before, 1);
  // Two reading threads, one for the events and one of the watcher. Unlike the inotify count this
  // is no difference to an earlier value, so followers of other tests must be gone by now.
  EXPECT_EQ(ThreadsNamed({"file-follower", "follower-events", "fswatch"}), 4);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kFiles; ++i) {
      Write(dir_ + "/f" + std::to_string(i) + ".log", "r" + std::to_string(round) + "\n");
    }
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& [path, lines] : got) n += lines.size();
    // Lines are counted, 600 in all, not batches: a file's two lines may come in one read or in
    // two.
    return n >= 2 * kFiles;
  }));
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), static_cast<size_t>(kFiles));
  for (const auto& [path, lines] : got) {
    EXPECT_EQ(lines, (std::vector<std::string>{"r0", "r1"})) << path;
  }
  followers.clear();
  // Destroying the followers takes them out of the group, while the group itself lives on.
  EXPECT_EQ(group->Size(), 0u);
}

// A watcher whose watches all fail, as once the user's inotify watches are used up.
class NoWatches final : public pkg::fswatch::Watcher {
 public:
  explicit NoWatches(std::unique_ptr<pkg::fswatch::Watcher> inner) : inner_(std::move(inner)) {}
  // Refuses without asking the inner watcher, which thus never watches anything. Its queues are
  // still passed on below, so the group waits on them and shuts down as it would with a working
  // watcher.
  Result<> Add(const std::string& path, uint32_t) override {
    return Fail("watch " + path + ": no space left on device");
  }
  Result<> Remove(const std::string& path) override { return inner_->Remove(path); }
  sync::BatchQueue<pkg::fswatch::Event> Events() override { return inner_->Events(); }
  sync::Channel<Error> Errors() override { return inner_->Errors(); }
  Result<> Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<pkg::fswatch::Watcher> inner_;
};

TEST_F(FollowerTest, FilesThatCannotBeWatchedAreReadAtEachPollAndThatIsLoggedOnce) {
  auto sink = pkg::log::CaptureForTest();
  auto group = std::make_shared<Group>(
      GroupOptions{.new_watcher = []() -> Result<std::unique_ptr<pkg::fswatch::Watcher>> {
        auto w = pkg::fswatch::NewWatcher();
        if (!w) return Unexpected(w.error());
        return std::unique_ptr<pkg::fswatch::Watcher>(std::make_unique<NoWatches>(std::move(*w)));
      }});
  const std::string other = dir_ + "/other.log";
  Write(other, "", O_TRUNC);
  Start(Config{.Reopen = true}, Options{.poll = 100ms, .group = group});
  auto second =
      Follower::New(other, Config{.Reopen = true}, Options{.poll = 100ms, .group = group});
  ASSERT_TRUE(second) << second.error().Text();
  Write(path_, "one\n");
  Write(other, "two\n");
  EXPECT_EQ(NextPair().first, "one");
  auto line = NextOf(**second);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->String(), "two");
  // Written once both wait: no event tells, the poll finds it.
  Write(path_, "three\n");
  EXPECT_EQ(NextPair().first, "three");
  const auto told = sink->WithMessage(
      "cannot watch a followed file for changes; it is checked at each poll instead");
  // Two files in one group fail to be watched, yet there is one message. It names the path of the
  // follower that was added first.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(told[0].fields.at("error")),
            "watch " + path_ + ": no space left on device");
  EXPECT_EQ(pkg::value::Sprint(told[0].fields.at("path")), path_);
  second->reset();
}

TEST_F(FollowerTest, ARemovedPathIsNoticedAtOnceThroughItsFolder) {
  Write(path_, "one\n");
  // No poll would notice it in time: the folder's watch tells.
  Start(Config{.Reopen = true}, Options{.poll = std::chrono::minutes(10)});
  EXPECT_EQ(NextPair().first, "one");
  Write(path_, "two\n");
  // The name goes, but the follower's open descriptor keeps the file's content, so "two" can still
  // be read before the reopening fails.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_EQ(NextPair().first, "two");
  ASSERT_TRUE(Ended());
  ASSERT_TRUE(f_->Err().has_value());
  EXPECT_EQ(f_->Err()->Text(), "open " + path_ + ": no such file or directory");
}

TEST_F(FollowerTest, AConsumerThatTakesNoMoreEndsItAndIsToldOnce) {
  Write(path_, "one\ntwo\n");
  std::atomic<int> batches = 0, ends = 0;
  Start(Config{}, Options{.on_lines =
                              [&](std::vector<Line>&) {
                                ++batches;
                                return false;
                              },
                          .on_end =
                              [&](const std::optional<Error>& err) {
                                EXPECT_FALSE(err.has_value());
                                ++ends;
                              }});
  // Lines closes at the end even though the lines themselves went to on_lines, so it serves here
  // as the sign that the follower is done.
  ASSERT_TRUE(Ended());
  EXPECT_FALSE(f_->Err().has_value());
  // The first refusal is final: after false, on_lines is not called again.
  EXPECT_EQ(batches.load(), 1);
  EXPECT_EQ(ends.load(), 1);
}

TEST_F(FollowerTest, DestroyingAFollowerWhoseLinesNobodyTakesStopsIt) {
  // More than the lines queue holds: the reading thread waits to hand them over.
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += std::to_string(i) + "\n";
  Write(path_, lines);
  Start(Config{});
  // Makes sure that the reading thread has begun to hand lines over before the follower is
  // destroyed.
  ASSERT_TRUE(WaitFor([&] { return f_->Lines().Len() > 0; }));
  // Nothing is checked afterwards: a destructor that waited for somebody to take the lines would
  // hang here.
  f_.reset();
}

}  // namespace
}  // namespace zelk::plugins::logs::follower
