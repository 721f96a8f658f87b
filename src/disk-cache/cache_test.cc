#include "disk-cache/cache.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::diskcache {
namespace {

using namespace std::chrono_literals;
using testing::support::Eventually;
using testing::support::TempDir;

struct Logs {
  std::shared_ptr<pkg::log::MemorySink> sink = std::make_shared<pkg::log::MemorySink>();
  std::shared_ptr<pkg::log::Logger> logger = [this] {
    auto l = std::make_shared<pkg::log::Logger>();
    l->SetSink(sink);
    l->SetLevel(pkg::log::Level::kDebug);
    return l;
  }();
  pkg::log::Entry entry{logger};
  size_t Count(std::string_view message) const { return sink->WithMessage(message).size(); }
};

Config MakeConfig(const TempDir& dir, std::string name = "x") {
  Config c;
  c.DirPath = dir.File("cache");
  c.Name = std::move(name);
  c.SyncInterval = Duration(std::chrono::nanoseconds(20ms));
  c.ResendInterval = Duration(std::chrono::nanoseconds(1h));
  c.ApplyDefaults();
  return c;
}

// A handler that records what it was given and fails while `fail` says so. A block that begins
// with "refused" is refused for good every time.
class Recorder : public Handler {
 public:
  Result<> Handle(std::string_view block) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back(block);
    times_.push_back(std::chrono::steady_clock::now());
    if (block == "undecodable") return Unexpected(Error::Wrap("bad record", DropBlock()));
    if (block.starts_with("refused")) {
      return Unexpected(Error::Wrap("received non-OK status from POST: 400", Refused()));
    }
    if (!script_.empty()) {
      Error e = script_.front();
      script_.erase(script_.begin());
      return Unexpected(std::move(e));
    }
    if (failures_left_ > 0) {
      --failures_left_;
      return Fail("service unavailable");
    }
    sent_.emplace_back(block);
    return {};
  }
  void FailNext(int n) {
    std::lock_guard lock(mu_);
    failures_left_ = n;
  }
  // The next calls fail with these errors, in turn.
  void FailWith(std::vector<Error> errors) {
    std::lock_guard lock(mu_);
    script_ = std::move(errors);
  }
  std::vector<std::chrono::steady_clock::time_point> Times() const {
    std::lock_guard lock(mu_);
    return times_;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  int failures_left_ = 0;
  std::vector<Error> script_;
  std::vector<std::string> calls_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<std::string> sent_;
};

// A manager running on a thread of its own until the fixture ends it.
struct Running {
  std::shared_ptr<Manager> m;
  manager* impl = nullptr;
  pkg::sync::CancelFunc cancel;
  std::jthread run;

  Running(std::shared_ptr<Manager> mgr, Handler& h) : m(std::move(mgr)) {
    impl = dynamic_cast<manager*>(m.get());
    auto [ctx, c] = pkg::sync::WithCancel(pkg::sync::Context::Background());
    cancel = c;
    m->SetContext(ctx);
    run = std::jthread([this, &h] { m->Run(h); });
  }
  ~Running() { Stop(); }
  void Stop() {
    cancel();
    if (run.joinable()) run.join();
  }
};

std::shared_ptr<Manager> MustNew(Logs& logs, const Config& c, const RetryOptions& retry = {}) {
  auto m = NewManager(logs.entry, c, retry);
  if (!m) ADD_FAILURE() << m.error().Text();
  return m ? *m : nullptr;
}

int64_t FilesSize(const std::string& dir, const std::string& name) {
  int64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().filename().string().starts_with(name + "_")) {
      total += static_cast<int64_t>(e.file_size());
    }
  }
  return total;
}

TEST(DiskCache, WithoutConfigKeepsNothing) {
  Logs logs;
  auto m = NewManager(logs.entry, std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_NE(dynamic_cast<noopManager*>(m->get()), nullptr);
  EXPECT_TRUE((*m)->Store("lost"));
  EXPECT_EQ(logs.Count("Caching disabled"), 1u);
  auto rec = logs.sink->WithMessage("Caching disabled");
  EXPECT_EQ(rec.at(0).fields.at("module").AsString(), "cache");
  EXPECT_EQ(rec.at(0).fields.at("block").AsString(), "manager");
}

TEST(DiskCache, ChecksTheConfigAndTheFolder) {
  struct Wrapper {
    std::optional<Config> cache;
  };
  pkg::json::Record<Wrapper> record("Wrapper");
  record.Field("cache", &Wrapper::cache, pkg::json::OptionalOf(ConfigRecord()));
  struct Case {
    std::string json;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"cache":{"name":"x"}})", "dir_path can't be empty"},
           {R"({"cache":{"dir_path":"/tmp/x"}})", "name can't be empty"},
           {R"({"cache":{"dir_path":"/tmp/x","name":"../x"}})",
            "name must be a plain file name: \"../x\""},
           {R"({"cache":{"dir_path":"/tmp/x","name":".."}})",
            "name must be a plain file name: \"..\""},
           {R"({})", ""},
       }) {
    Wrapper w;
    ASSERT_TRUE(pkg::json::Decode(c.json, w, record)) << c.json;
    ApplyDefaults(w.cache);
    auto r = Validate(w.cache);
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << c.json;
  }

  // Keys in any case, durations as text or seconds, 0 taking the default.
  Wrapper w;
  ASSERT_TRUE(pkg::json::Decode(
      R"({"Cache":{"DIR_PATH":"/d","name":"n","sync_interval":"250ms","resend_interval":2,)"
      R"("max_total_size":0,"remove_older_entries_when_total_size_exceeded":true}})",
      w, record));
  ApplyDefaults(w.cache);
  ASSERT_TRUE(w.cache);
  EXPECT_EQ(w.cache->DirPath, "/d");
  EXPECT_EQ(w.cache->SyncInterval.chrono(), 250ms);
  EXPECT_EQ(w.cache->ResendInterval.chrono(), 2s);
  EXPECT_EQ(w.cache->MaxTotalSize, UINT64_MAX);
  EXPECT_EQ(w.cache->MaxEntrySize, 102400u);
  EXPECT_EQ(w.cache->MaxBytesPerFile, 1048576u);
  EXPECT_EQ(w.cache->SyncAfterNWrites, 5u);
  EXPECT_TRUE(w.cache->RemoveOlderEntriesWhenTotalSizeExceeded);

  TempDir dir;
  Logs logs;
  // A missing folder is made with its parents, 0700.
  Config nested = MakeConfig(dir);
  nested.DirPath = dir.File("a/b/c");
  ASSERT_TRUE(NewManager(logs.entry, nested));
  for (std::string p : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.File(p).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_EQ(logs.Count("Caching enabled"), 1u);

  // An existing folder without owner write (or read, or search) is refused.
  for (mode_t mode : {0500, 0300, 0600}) {
    const std::string ro = dir.Mkdir("ro" + std::to_string(mode));
    ASSERT_EQ(::chmod(ro.c_str(), mode), 0);
    Config c = MakeConfig(dir);
    c.DirPath = ro;
    auto m = NewManager(logs.entry, c);
    ASSERT_FALSE(m) << mode;
    EXPECT_EQ(m.error().Text(), "cache directory doesn't have write/read permissions");
  }

  // A name that climbs out of the folder writes nothing anywhere.
  Config climbing = MakeConfig(dir);
  climbing.DirPath = dir.Mkdir("inner");
  climbing.Name = "../x";
  EXPECT_FALSE(NewManager(logs.entry, climbing));
  EXPECT_TRUE(std::filesystem::is_empty(climbing.DirPath));
  EXPECT_FALSE(std::filesystem::exists(dir.File("x_main_0")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("x_main_meta")));
}

TEST(DiskCache, KeepsTheSizeLimit) {
  for (bool remove_older : {false, true}) {
    SCOPED_TRACE(remove_older);
    TempDir dir;
    Logs logs;
    Config c = MakeConfig(dir);
    c.MaxTotalSize = 1000;
    c.RemoveOlderEntriesWhenTotalSizeExceeded = remove_older;
    Recorder h;
    Running r(MustNew(logs, c), h);
    ASSERT_NE(r.impl, nullptr);
    const int64_t start = r.impl->EstimatedSize();
    ASSERT_EQ(start, 0);

    EXPECT_TRUE(r.m->Store(""));  // acknowledged, nothing kept
    EXPECT_EQ(r.impl->EstimatedSize(), start);
    ASSERT_TRUE(r.m->Store(std::string(600, 'a')));
    EXPECT_EQ(r.impl->EstimatedSize() - start, 604);

    // 400 + 604 + 4 reaches the limit.
    auto second = r.m->Store(std::string(400, 'b'));
    if (!remove_older) {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().Text(), "can't add more elements to cache");
      EXPECT_EQ(r.impl->EstimatedSize() - start, 604);
    } else {
      ASSERT_TRUE(second) << second.error().Text();
      EXPECT_EQ(logs.Count("Maximum cache store exceeded, oldest elements will be removed"), 1u);
      ASSERT_TRUE(logs.sink->WaitForMessage("Removed oldest elements from cache", 5s));
      auto done = logs.sink->WithMessage("Removed oldest elements from cache");
      EXPECT_EQ(done.at(0).fields.at("removed").AsInt(), 1);
      // The oldest block went; the 400 stays.
      EXPECT_EQ(r.impl->EstimatedSize() - start, 404);
    }
    r.Stop();
    auto after = r.m->Store("late");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().Text(), "can't store in cache: context canceled");
    EXPECT_EQ(logs.Count("caches closed successfully"), 1u);
  }
}

TEST(DiskCache, ResendsInOrderAndTriesAFailedBlockFirst) {
  TempDir dir;
  Logs logs;
  Config c = MakeConfig(dir);
  c.ResendInterval = Duration(std::chrono::nanoseconds(30ms));
  Recorder h;
  h.FailNext(1);
  Running r(MustNew(logs, c), h);
  const int64_t start = r.impl->EstimatedSize();
  for (std::string s : {"one", "two", "three"}) ASSERT_TRUE(r.m->Store(s));
  // The first try of "one" fails; it is tried again before "two" on a later tick.
  ASSERT_TRUE(Eventually([&] { return h.Sent().size() == 3; }, 10s));
  EXPECT_EQ(h.Sent(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(h.Calls(), (std::vector<std::string>{"one", "one", "two", "three"}));
  EXPECT_EQ(logs.Count("Failure when sending element"), 1u);
  ASSERT_TRUE(Eventually([&] { return r.impl->EstimatedSize() == start; }, 5s));

  // A working sender takes each new block at once; a block that can't be sent is dropped and
  // does not hold back those after it.
  for (std::string s : {"four", "undecodable", "five"}) ASSERT_TRUE(r.m->Store(s));
  ASSERT_TRUE(Eventually([&] { return h.Sent().size() == 5; }, 10s));
  EXPECT_EQ(h.Sent().back(), "five");
  EXPECT_EQ(logs.Count("Dropping an element that can't be sent"), 1u);
  ASSERT_TRUE(Eventually([&] { return r.impl->EstimatedSize() == start; }, 5s));
  r.Stop();
  EXPECT_EQ(logs.Count("Sending routine requested to stop"), 1u);
  auto calls = h.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "undecodable"), 1);

  // A block above max_entry_size is refused by the queue and not counted.
  Running again(MustNew(logs, c), h);
  const int64_t before = again.impl->EstimatedSize();
  auto big = again.m->Store(std::string(102401, 'c'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Text().starts_with("can't store element in main cache: "))
      << big.error().Text();
  EXPECT_EQ(again.impl->EstimatedSize(), before);
}

TEST(DiskCache, ARefusedBlockGoesBehindTheOthersAndIsDroppedAfterItsTries) {
  TempDir dir;
  Logs logs;
  Config c = MakeConfig(dir);
  c.ResendInterval = Duration(std::chrono::nanoseconds(30ms));
  Recorder h;
  Running r(MustNew(logs, c, RetryOptions{.max_refused_tries = 3}), h);
  const int64_t start = r.impl->EstimatedSize();
  for (std::string s : {"refused-a", "one", "two"}) ASSERT_TRUE(r.m->Store(s));
  ASSERT_TRUE(logs.sink->WaitForMessage("Dropping an element the service refused every time", 10s));
  // Once a tick: the refused block goes behind the others, which are sent at once; on the
  // third refusal it is dropped.
  EXPECT_EQ(h.Sent(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(h.Calls(),
            (std::vector<std::string>{"refused-a", "one", "two", "refused-a", "refused-a"}));
  auto dropped = logs.sink->WithMessage("Dropping an element the service refused every time");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, pkg::log::Level::kError);
  EXPECT_EQ(dropped[0].fields.at("size").AsInt(), 9);
  EXPECT_EQ(dropped[0].fields.at("tries").AsInt(), 3);
  EXPECT_NE(dropped[0].fields.at("error").AsString().find("400"), std::string::npos);
  EXPECT_EQ(logs.Count("The service refused an element: it is tried again after the others"), 2u);
  EXPECT_EQ(r.impl->EstimatedSize(), start);
  // The sender goes on with what comes next.
  ASSERT_TRUE(r.m->Store("three"));
  ASSERT_TRUE(Eventually([&] { return h.Sent().size() == 3; }, 10s));
}

TEST(DiskCache, ASlowDownWaitsWhatTheServiceAskedOrDoublesUpToTheCap) {
  TempDir dir;
  Logs logs;
  Config c = MakeConfig(dir);
  c.ResendInterval = Duration(std::chrono::nanoseconds(20ms));
  Recorder h;
  h.FailWith({SlowDown(), SlowDown(), SlowDown(), SlowDown(), SlowDown(),
              SlowDownFor("received non-OK status from POST: 429", 300ms),
              SlowDownFor("received non-OK status from POST: 429", 10h), SlowDown(), Error("x"),
              SlowDown()});
  Running r(MustNew(logs, c, RetryOptions{.max_backoff = 160ms, .max_retry_after = 400ms}), h);
  ASSERT_TRUE(r.m->Store("one"));
  ASSERT_TRUE(Eventually([&] { return h.Sent().size() == 1; }, 20s));
  std::vector<std::string> waits;
  for (const auto& rec :
       logs.sink->WithMessage("The service asks to slow down: the next resend waits")) {
    waits.push_back(rec.fields.at("wait").AsString());
  }
  // Doubling from the resend interval up to the cap; what the service asked, up to its own cap;
  // the doubling goes on across answers that asked for a wait, and another error does not end
  // it. Only a sent block does.
  EXPECT_EQ(waits, (std::vector<std::string>{"20ms", "40ms", "80ms", "160ms", "160ms", "300ms",
                                             "400ms", "160ms", "160ms"}));
  // No resend came before its wait was over.
  const auto times = h.Times();
  ASSERT_EQ(times.size(), 11u);
  const std::vector<std::chrono::milliseconds> at_least = {20ms,  40ms,  80ms,  160ms,
                                                           160ms, 300ms, 400ms, 160ms};
  for (size_t i = 0; i < at_least.size(); ++i) {
    EXPECT_GE(times[i + 1] - times[i], at_least[i]) << i;
  }
  // A sent block ends the back-off.
  h.FailWith({SlowDown()});
  ASSERT_TRUE(r.m->Store("two"));
  ASSERT_TRUE(Eventually([&] { return h.Sent().size() == 2; }, 20s));
  EXPECT_EQ(logs.sink->WithMessage("The service asks to slow down: the next resend waits")
                .back()
                .fields.at("wait")
                .AsString(),
            "20ms");
}

TEST(DiskCache, ARestartFindsTheBlocksLeft) {
  TempDir dir;
  Config c = MakeConfig(dir);
  {
    Logs logs;
    Recorder h;
    h.FailNext(1000);
    c.ResendInterval = Duration(std::chrono::nanoseconds(20ms));
    Running r(MustNew(logs, c), h);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(r.m->Store("block-" + std::to_string(i)));
    // The first block failed and sits in the last queue.
    ASSERT_TRUE(Eventually([&] { return h.Calls().size() >= 2; }, 10s));
  }
  Logs logs;
  Recorder h;
  c.ResendInterval = Duration(std::chrono::nanoseconds(20ms));
  // The files hold more: the place the first block left in the main queue, the position files.
  EXPECT_GT(FilesSize(c.DirPath, "x"), 5 * (7 + 4));
  // The same folder through a link. The estimate counts the blocks that wait, each with its
  // 4-byte length, and nothing of what was sent or moved.
  std::filesystem::create_directory_symlink(c.DirPath, dir.File("link"));
  c.DirPath = dir.File("link");
  auto m = MustNew(logs, c);
  EXPECT_EQ(dynamic_cast<manager*>(m.get())->EstimatedSize(), 5 * (7 + 4));
  Running r(m, h);
  ASSERT_TRUE(Eventually([&] { return h.Sent().size() == 5; }, 10s));
  EXPECT_EQ(h.Sent(),
            (std::vector<std::string>{"block-0", "block-1", "block-2", "block-3", "block-4"}));
  r.Stop();
  EXPECT_EQ(h.Calls().size(), 5u);
}

TEST(DiskCache, LogsTheQueuesMessagesAsItsOwn) {
  TempDir dir;
  Config c = MakeConfig(dir);
  {
    Logs logs;
    Recorder h;
    Running r(MustNew(logs, c), h);
    ASSERT_TRUE(r.m->Store("kept"));
  }
  {
    // A write cut short by a crash.
    std::ofstream out(c.DirPath + "/x_main_0", std::ios::binary | std::ios::app);
    out << std::string("\0\0\0\x10par", 7);
  }
  Logs logs;
  // The cut bytes are a lost block: an error, which a level above info still shows.
  logs.logger->SetLevel(pkg::log::Level::kError);
  Recorder h;
  c.ResendInterval = Duration(std::chrono::nanoseconds(10ms));
  Running r(MustNew(logs, c), h);
  bool seen = false;
  for (const auto& rec : logs.sink->Records()) {
    if (rec.fields.count("block") && rec.fields.at("block").AsString() == "cache-lib") {
      EXPECT_EQ(rec.level, pkg::log::Level::kError);
      EXPECT_EQ(rec.fields.at("level").AsString(), "ERROR");
      EXPECT_EQ(rec.fields.at("module").AsString(), "cache");
      EXPECT_NE(rec.message.find("cut a torn tail of 7 bytes"), std::string::npos) << rec.message;
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
  ASSERT_TRUE(Eventually([&] { return h.Sent().size() == 1; }, 10s));
  EXPECT_EQ(h.Sent().at(0), "kept");
}

TEST(DiskCache, ADamagedEntryIsAnErrorAndTheNextSegmentIsSent) {
  TempDir dir;
  Config c = MakeConfig(dir);
  c.MaxBytesPerFile = 16;  // "first-1" and "first-2" fill x_main_0, "second" starts x_main_1
  {
    Logs logs;
    Recorder h;
    Running r(MustNew(logs, c), h);
    for (std::string b : {"first-1", "first-2", "second"}) ASSERT_TRUE(r.m->Store(b));
  }
  {
    // The length of "first-2" is damaged.
    std::fstream seg(c.DirPath + "/x_main_0", std::ios::binary | std::ios::in | std::ios::out);
    seg.seekp(7 + 4);
    seg << std::string("\xff\xff\xff\xff", 4);
  }
  Logs logs;
  logs.logger->SetLevel(pkg::log::Level::kError);
  Recorder h;
  c.ResendInterval = Duration(std::chrono::nanoseconds(10ms));
  Running r(MustNew(logs, c), h);
  ASSERT_TRUE(Eventually([&] { return h.Sent().size() == 2; }, 10s));
  EXPECT_EQ(h.Sent(), (std::vector<std::string>{"first-1", "second"}));
  size_t damaged = 0;
  for (const auto& rec : logs.sink->Records()) {
    if (rec.message.find("damaged entry at offset 11, skipping to the next file") ==
        std::string::npos) {
      continue;
    }
    ++damaged;
    EXPECT_EQ(rec.level, pkg::log::Level::kError);
    EXPECT_EQ(rec.fields.at("level").AsString(), "ERROR");
  }
  EXPECT_EQ(damaged, 1u);
}

// Appends one line with a single write, as a process killed at any moment leaves whole lines.
void AppendLine(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Sends by writing to a file and fails now and then, so blocks also go through the last queue.
class FileSender : public Handler {
 public:
  FileSender(std::string path, unsigned seed) : path_(std::move(path)), rng_(seed) {}
  Result<> Handle(std::string_view block) override {
    if (rng_() % 4 == 0) return Fail("service unavailable");
    AppendLine(path_, std::string(block));
    return {};
  }

 private:
  std::string path_;
  std::mt19937 rng_;
};

TEST(DiskCache, AKilledProcessLosesNoAcknowledgedBlock) {
  TempDir dir;
  Config c = MakeConfig(dir);
  c.ResendInterval = Duration(std::chrono::nanoseconds(5ms));
  c.MaxBytesPerFile = 512;  // many segments, so kills also land at their ends
  const std::string acked = dir.File("acked");
  const std::string sent = dir.File("sent");
  std::mt19937 rng(std::random_device{}());

  for (int round = 0; round < 6; ++round) {
    const size_t before = ReadLines(acked).size();
    const size_t sent_before = ReadLines(sent).size();
    // Kill while both stores and sends go on.
    const size_t kill_at = before + 1 + rng() % 40;
    const size_t kill_after_sent = sent_before + 1 + rng() % 20;
    const unsigned seed = static_cast<unsigned>(rng());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto logger = std::make_shared<pkg::log::Logger>();
      logger->SetSink(std::make_shared<pkg::log::MemorySink>());
      auto m = NewManager(pkg::log::Entry(logger), c);
      if (!m) ::_exit(2);
      FileSender h(sent, seed);
      std::jthread run([&] { (*m)->Run(h); });
      // A bounded number of blocks keeps the files, and the test's reading of them, small.
      for (size_t i = before; i < before + 200; ++i) {
        const std::string block = fmt::format("block-{}-{}", round, i);
        if ((*m)->Store(block)) AppendLine(acked, block);
      }
      while (true) ::pause();
    }
    ASSERT_TRUE(Eventually(
        [&] {
          return ReadLines(acked).size() >= kill_at && ReadLines(sent).size() >= kill_after_sent;
        },
        20s));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  // What the killed processes acknowledged and did not send comes from the files they left.
  Logs logs;
  c.ResendInterval = Duration(std::chrono::nanoseconds(5ms));
  FileSender h(sent, 1);
  Running r(MustNew(logs, c), h);
  const auto want = ReadLines(acked);
  ASSERT_GT(want.size(), 6u);
  std::vector<std::string> missing;
  const bool all = Eventually(
      [&] {
        const auto got = ReadLines(sent);
        const std::set<std::string> have(got.begin(), got.end());
        missing.clear();
        for (const auto& b : want) {
          if (!have.count(b)) missing.push_back(b);
        }
        return missing.empty();
      },
      20s);
  EXPECT_TRUE(all) << missing.size() << " of " << want.size() << " lost, first " << missing.front();
}

}  // namespace
}  // namespace zelk::diskcache
