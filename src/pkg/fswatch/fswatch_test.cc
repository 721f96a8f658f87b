/*
 * Runs a real watcher over a scratch folder in /tmp: each case changes files with ordinary system
 * calls and then checks what arrives on the streams. The fixture flattens the received batches
 * into one queue, so a case can ask for one kind of event at a time. Cases that care about the end
 * of a stream or the number of batches read the streams themselves. Waits for events carry a
 * deadline, so a lost event fails an assertion and does not hang the run.
 */
#include "pkg/fswatch/fswatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/sync/select.h"

namespace zelk::pkg::fswatch {
namespace {

using namespace std::chrono_literals;

class FswatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fswatch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto w = NewWatcher();
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    w_ = std::move(*w);
  }
  void TearDown() override {
    // w_ is still null when SetUp stopped at a failed assertion, and gtest runs TearDown even
    // then. The watcher is closed before the folder goes, so the clean-up is not itself watched.
    if (w_) (void)w_->Close();
    std::filesystem::remove_all(dir_);
  }

  // The stream is a temporary, so the text is flushed and the file closed when the statement ends.
  // An empty text only creates the file.
  static void Append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text;
  }

  // The next event, skipping those whose operations are not `want`; nullopt after the deadline.
  std::optional<Event> Next(uint32_t want, std::chrono::seconds wait = 5s) {
    // One deadline covers the whole call, so a run of unwanted events cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      while (!pending_.empty()) {
        Event ev = std::move(pending_.front());
        pending_.pop_front();
        // The operations must be equal, not merely overlap: with want = kWrite (2), an event of
        // kCreate|kWrite (3) is passed over. Events passed over are dropped, so a case must ask
        // for events in the order of its changes.
        if (ev.op == want) return ev;
      }
      std::optional<std::vector<Event>> batch;
      // A result other than 0 and a 0 without a batch both give nullopt, so the caller can't tell
      // which of the two ended the wait.
      if (sync::Select().RecvBatch(w_->Events(), &batch).Until(deadline).Run() != 0 || !batch) {
        return std::nullopt;
      }
      for (Event& ev : *batch) pending_.push_back(std::move(ev));
    }
  }

  // Events already taken from the stream but not yet looked at. A batch may hold more than one
  // call of Next needs, and the rest serves the following calls.
  std::deque<Event> pending_;
  std::string dir_;
  std::unique_ptr<Watcher> w_;
};

TEST_F(FswatchTest, ReportsChangesToAWatchedFile) {
  std::string path = dir_ + "/a.log";
  // The file has to exist before Add, which fails on a missing path; its creation comes before the
  // watch and so is not reported.
  Append(path, "");
  ASSERT_TRUE(w_->Add(path).has_value());

  Append(path, "line\n");
  auto ev = Next(kWrite);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->name, path);

  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(Next(kChmod).has_value());

  // The watch follows the file: a rename reports the watched path, later writes still arrive.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  ev = Next(kRename);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->name, path);
  Append(path + ".1", "more\n");
  ASSERT_TRUE(Next(kWrite).has_value());

  // Dropping the last link also changes the file's link count, which inotify can report as an
  // attribute change; Next passes over such an event on its way to the removal.
  ASSERT_EQ(unlink((path + ".1").c_str()), 0);
  ASSERT_TRUE(Next(kRemove).has_value());
}

TEST_F(FswatchTest, ReportsNamesInsideAWatchedFolder) {
  ASSERT_TRUE(w_->Add(dir_).has_value());
  std::string path = dir_ + "/new.log";
  Append(path, "x\n");
  auto ev = Next(kCreate);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->name, path);
  // A rename inside the folder counts as two changes, a rename under the old name and then a
  // creation under the new one, and they are asked for in that order.
  ASSERT_EQ(std::rename(path.c_str(), (dir_ + "/moved").c_str()), 0);
  ev = Next(kRename);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->name, path);
  ev = Next(kCreate);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->name, dir_ + "/moved");
}

TEST_F(FswatchTest, UnwatchedPathsAreQuietAndErrorsAreValues) {
  std::string path = dir_ + "/a.log";
  Append(path, "");
  ASSERT_TRUE(w_->Add(path).has_value());
  ASSERT_TRUE(w_->Remove(path).has_value());
  Append(path, "x\n");
  // Silence can only be shown by letting the wait run out, so this step takes its full second; the
  // shorter wait keeps that cost low.
  EXPECT_FALSE(Next(kWrite, 1s).has_value());

  auto missing = w_->Add(dir_ + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "watch " + dir_ + "/none: no such file or directory");
  auto not_watched = w_->Remove(path);
  ASSERT_FALSE(not_watched.has_value());
  EXPECT_EQ(not_watched.error().Text(), "can't remove non-existent watch: " + path);
}

TEST_F(FswatchTest, DescriptorsAreCloseOnExec) {
  int found = 0;
  // The fixture's watcher is already open here, so its descriptors are listed among those of this
  // process.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || (target != "anon_inode:inotify" && target != "anon_inode:[eventfd]")) continue;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
    ++found;
  }
  // Without a lower bound the case would pass when the loop matched no descriptor and checked
  // nothing.
  EXPECT_GE(found, 2);
}

TEST_F(FswatchTest, CloseEndsAWaitingReaderAtOnce) {
  std::string path = dir_ + "/a.log";
  Append(path, "");
  ASSERT_TRUE(w_->Add(path).has_value());
  sync::Signal ended;
  // Declared after `ended`, the thread is joined before the signal it refers to is destroyed.
  // Close may run before or after the reader starts to wait, and the reader must end in both
  // orders.
  std::jthread reader([&] {
    std::optional<std::vector<Event>> batch;
    std::optional<Error> err;
    sync::Select().RecvBatch(w_->Events(), &batch).Recv(w_->Errors(), &err).Run();
    ended.Close();
  });
  ASSERT_TRUE(w_->Close().has_value());
  EXPECT_TRUE(ended.WaitFor(5s));
  EXPECT_TRUE(w_->Events().IsClosed());
  EXPECT_TRUE(w_->Errors().IsClosed());
  // A second Close succeeds, which TearDown also counts on, while Add on a closed watcher is an
  // error.
  EXPECT_TRUE(w_->Close().has_value());
  EXPECT_FALSE(w_->Add(path).has_value());
}

// The check is that Close returns at all: nothing bounds the call, so a Close that waited for a
// reader would hang here.
TEST_F(FswatchTest, CloseWhileAnEventWaitsForItsReader) {
  std::string path = dir_ + "/a.log";
  Append(path, "");
  ASSERT_TRUE(w_->Add(path).has_value());
  Append(path, "x\n");
  Append(path, "y\n");
  // Nobody reads: the watcher's thread waits to hand over the write event, and Close ends that.
  ASSERT_TRUE(w_->Close().has_value());
}

TEST_F(FswatchTest, NamesOfOneFileEachGetItsEventsAndKeepTheirWatch) {
  const std::string path = dir_ + "/a.log";
  const std::string link = dir_ + "/b.log";
  Append(path, "");
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
  ASSERT_TRUE(w_->Add(path).has_value());
  ASSERT_TRUE(w_->Add(link, kWrite).has_value());
  // The folder, for removals only: writes to its files are not reported through it.
  ASSERT_TRUE(w_->Add(dir_, kRemove).has_value());
  Append(path, "x\n");
  // A set, because the order of the two names does not matter; two events under the same name
  // would leave one element and fail the comparison.
  std::set<std::string> names;
  for (int i = 0; i < 2; ++i) {
    auto ev = Next(kWrite);
    ASSERT_TRUE(ev.has_value());
    names.insert(ev->name);
  }
  EXPECT_EQ(names, (std::set<std::string>{path, link}));
  // Unwatching one name leaves the file watched under the other.
  ASSERT_TRUE(w_->Remove(path).has_value());
  Append(link, "y\n");
  auto ev = Next(kWrite);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->name, link);
  // b.log asked for writes only: its attribute change is not reported, the folder's removal is.
  ASSERT_EQ(chmod(link.c_str(), 0600), 0);
  // The file lives on under b.log, so this removal is a change to the folder's names and not the
  // end of the file.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ev = Next(kRemove);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->name, path);
  EXPECT_FALSE(Next(kChmod, 1s).has_value());
}

TEST_F(FswatchTest, ABurstOfChangesComesInFewBatches) {
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = dir_ + "/f" + std::to_string(i);
    Append(path, "");
    ASSERT_TRUE(w_->Add(path, kWrite).has_value());
  }
  // Nobody reads while the files change: the changes wait and come together.
  for (int i = 0; i < kFiles; ++i) Append(dir_ + "/f" + std::to_string(i), "x\n");
  // Progress is counted in distinct names, since one file may be reported more than once.
  std::set<std::string> seen;
  int batches = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (seen.size() < kFiles) {
    std::optional<std::vector<Event>> batch;
    ASSERT_EQ(sync::Select().RecvBatch(w_->Events(), &batch).Until(deadline).Run(), 0);
    ASSERT_TRUE(batch.has_value());
    ++batches;
    for (const Event& ev : *batch) seen.insert(ev.name);
  }
  // With 200 files the bound is 20, so at most 19 batches pass, which means more than ten files
  // per batch on average.
  EXPECT_LT(batches, kFiles / 10);
}

// The names follow the order of the bits, from kCreate (1) up to kChmod (16), and no bits give an
// empty text.
TEST(FswatchOpText, NamesEveryOperation) {
  EXPECT_EQ(OpText(kCreate | kWrite), "CREATE|WRITE");
  EXPECT_EQ(OpText(kRemove | kRename | kChmod), "REMOVE|RENAME|CHMOD");
  EXPECT_EQ(OpText(0), "");
}

}  // namespace
}  // namespace zelk::pkg::fswatch
