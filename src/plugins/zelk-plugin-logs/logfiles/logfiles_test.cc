// log-files run in process as the daemon runs it (plugin library v2's runner, its collect context
// and the in-process channel) over real files in a temporary folder; its configuration; and real
// logrotate runs between bursts of lines.
#include "plugins/zelk-plugin-logs/logfiles/logfiles.h"

#include <dirent.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "grpchan/status.h"
#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "testing/fswatch/fake_watcher.h"
#include "testing/support/temp_dir.h"
#include "testing/v2inprocess/inprocess.h"
#include "testing/v2inprocess/streaming.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::plugins::logs::logfiles {
namespace {

using namespace std::chrono_literals;
using zelk::testing::support::TempDir;

// Keys are matched whatever their case: the second input mixes upper, mixed and lower case keys
// and each lands in its field. Each failing input below is compared by its full text, so the
// prefixes and the interval's formatting are part of what callers may rely on.
TEST(ParseConfiguration, DefaultsAndErrors) {
  auto d = ParseConfiguration("{}");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->NewFileCheckInterval.chrono(), 30s);
  EXPECT_EQ(d->MaxLineLength, 1024);
  EXPECT_TRUE(d->FilePaths.empty());
  EXPECT_FALSE(d->Multiline);

  auto c = ParseConfiguration(
      R"({"NEW_FILE_CHECK_INTERVAL": "1s", "File_Paths": ["/a/*.log"], "max_line_length": 0,
          "exclude_files_patterns": ["\\.gz$"], "exclude_lines_patterns": ["x", "y"],
          "multiline": {"Match": "NonLast", "flush_after": "2s"}})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->NewFileCheckInterval.chrono(), 1s);
  EXPECT_EQ(c->FilePaths, std::vector<std::string>{"/a/*.log"});
  // The length is normalised while parsing: 0 here and -4 below both become 65535, so later code
  // sees a positive limit for these inputs.
  EXPECT_EQ(c->MaxLineLength, 65535);
  ASSERT_EQ(c->ExcludeFilesPatterns.size(), 1u);
  EXPECT_EQ(c->ExcludeFilesPatterns[0]->String(), "\\.gz$");
  EXPECT_EQ(c->ExcludeLinesPatterns.size(), 2u);
  ASSERT_TRUE(c->Multiline);
  // The input sets only flush_after; parsing also fills in the joiner's check interval, which
  // comes out as 1s here.
  EXPECT_EQ(c->Multiline->CheckInterval.chrono(), 1s);
  EXPECT_EQ(ParseConfiguration(R"({"max_line_length": -4})")->MaxLineLength, 65535);
  // A bare number counts as seconds: 1 gives 1s, and 0.5 in the table below gives 500ms, which is
  // refused as too short.
  EXPECT_EQ(ParseConfiguration(R"({"new_file_check_interval": 1})")->NewFileCheckInterval.chrono(),
            1s);

  // The expected message is taken from RE2 itself, so the test follows the library's own wording.
  // Quiet keeps RE2 from logging the deliberate failure.
  const std::string re2_error = re2::RE2("(", re2::RE2::Quiet).error();
  // The lower bound is one second exactly: 1s parses above, while 999999999ns, a single nanosecond
  // less, is refused. In the exclusion lists one bad pattern fails the whole configuration, even
  // when an earlier one compiles.
  for (const auto& [raw, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"new_file_check_interval": "500ms"})", "check file interval is too short: 500ms"},
           {R"({"new_file_check_interval": 0.5})", "check file interval is too short: 500ms"},
           {R"({"new_file_check_interval": "999999999ns"})",
            "check file interval is too short: 999.999999ms"},
           {R"({"exclude_files_patterns": ["("]})",
            "can't unmarshal provided configuration: " + re2_error},
           {R"({"exclude_lines_patterns": ["ok", "("]})",
            "can't unmarshal provided configuration: " + re2_error},
           {R"({"multiline": {"match": "middle"}})",
            "can't setup multiline in files configuraton: invalid value for multiline match "
            "(must be one of: first|last|nonfirst|nonlast): middle"},
           {R"({"multiline": {"patterns": ["a("]}})",
            "can't setup multiline in files configuraton: invalid value for multiline pattern "
            "(must be regexp): a("},
       }) {
    auto got = ParseConfiguration(raw);
    ASSERT_FALSE(got) << raw;
    EXPECT_EQ(got.error().Text(), want) << raw;
  }
  // Only the prefix is compared, because what follows it is the decoder's own text for a number
  // given where a list is expected.
  auto bad_json = ParseConfiguration(R"({"file_paths": 3})");
  ASSERT_FALSE(bad_json);
  EXPECT_TRUE(bad_json.error().Text().starts_with("can't unmarshal provided configuration: "))
      << bad_json.error().Text();
}

// The variable belongs to the whole process, so the test clears it before the first check and
// again at the end; a value left behind would change how relative patterns resolve in tests that
// run later.
TEST(ResolvePath, JoinsRelativePatternsToTheDaemonsFolder) {
  ::unsetenv("__DAEMON_CWD");
  EXPECT_EQ(resolvePath("/var/log/*.log"), "/var/log/*.log");
  // With the variable unset the base is empty, so the pattern stays relative and is only cleaned
  // of its "./".
  EXPECT_EQ(resolvePath("logs/./a.log"), "logs/a.log");
  ::setenv("__DAEMON_CWD", "/srv/app/", 1);
  // Joining comes before cleaning: "/srv/app/" and "logs/../a.log" collapse to "/srv/app/a.log",
  // without a doubled slash from the folder's trailing one.
  EXPECT_EQ(resolvePath("logs/../a.log"), "/srv/app/a.log");
  // An empty pattern is relative too, so it yields the folder itself, less its trailing slash.
  EXPECT_EQ(resolvePath(""), "/srv/app");
  // Absolute patterns skip the cleaning as well as the joining, hence the double slash that stays.
  EXPECT_EQ(resolvePath("/x//y"), "/x//y");
  ::unsetenv("__DAEMON_CWD");
}

TEST(CutLine, NeverSplitsAUtf8Character) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string line;
    size_t max;
    std::string want;
  };
  // Four euro signs take 12 bytes. A limit of 10 falls inside the fourth sign and backs up to 9,
  // and a limit of 8 backs up to 6. A four-byte character cut at 3 leaves nothing, so an empty
  // result is possible for a line that is not empty. That literal is written in two pieces because
  // a hex escape would otherwise swallow the "b" as a further digit.
  for (const Case& c : std::vector<Case>{
           {"abc", 3, "abc"},
           {"abcd", 3, "abc"},
           {euro + euro + euro + euro, 10, euro + euro + euro},
           {euro + euro + euro + euro, 9, euro + euro + euro},
           {euro + euro + euro + euro, 8, euro + euro},
           {"a" + euro, 2, "a"},
           {"\xF0\x9F\x98\x80"
            "b",
            3, ""},
           // Not UTF-8: bytes are cut where they stand.
           {"\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80"},
       }) {
    EXPECT_EQ(CutLine(c.line, c.max), c.want) << c.line << " " << c.max;
  }
}

TEST(ExampleConfig, IsAStreamingTaskOfLogFiles) {
  // The example is checked as text, indentation and comment marks included, so re-indenting it or
  // enabling one of its commented settings means changing the strings below.
  const std::string y = exampleConfig();
  EXPECT_TRUE(y.starts_with("---\nversion: 2\n")) << y;
  for (const char* want :
       {"  type: streaming\n", "  - plugin_name: log-files\n", "        - /var/log/syslog\n",
        "        - /var/log/messages\n", "        # - /var/log/*.log\n",
        ".*self-skip-logs-collector.*", "      # new_file_check_interval: 30s\n",
        "\"|log-files|[file]|string_line\"", "|log-files|[file=/tmp/application.log]|string_line",
        "      - plugin_name: travik-http-bulk\n", "tol-logs-http-bulk"}) {
    EXPECT_NE(y.find(want), std::string::npos) << want;
  }
}

// One collected metric as the daemon receives it.
using zelk::testing::v2inprocess::Got;

// Names of this process's threads.
std::multiset<std::string> ThreadNames() {
  // A multiset, since several threads may carry the same name and each must be counted.
  std::multiset<std::string> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    // A thread can end between the listing and the opening of its comm file; the read then fails
    // and the thread is left out, which is right for one that is gone.
    if (std::getline(comm, name)) out.insert(name);
  }
  ::closedir(d);
  return out;
}

// The threads a task of log-files starts, by their names.
int TaskThreads() {
  int n = 0;
  for (const std::string& name : ThreadNames()) {
    // Names are matched by prefix where a thread's name may go on after it, and in full elsewhere.
    // Threads of the test itself or of the runner must not match, or the wait for zero after an
    // unload would never succeed.
    if (name.starts_with("log-files") || name == "file-follower" || name == "follower-events" ||
        name == "fswatch" || name.starts_with("multiline")) {
      ++n;
    }
  }
  return n;
}

// Calls the predicate on the calling thread about every 10ms until it holds or the time is up. It
// may run many times, so it must not change what it tests.
template <typename F>
bool Eventually(F pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline: the condition may have come true during the final sleep, or
  // the thread may have been held up past the deadline.
  return pred();
}

void Append(const std::string& path, const std::string& text) {
  // The path is opened anew on each call and closed on return, so the text has reached the file by
  // then and goes to whichever file bears the name now. After a rename this creates the new file.
  // Append mode writes at the current end, which also holds after a truncation.
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

int Shell(const std::string& cmd) {
  // Gives the command's exit status, or -1 when it was ended by a signal or could not be started,
  // so comparing with 0 covers every kind of failure.
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The collector, telling when its collect calls return.
class Observed final : public plugin::StreamingCollector,
                       public plugin::DefinableCollector,
                       public plugin::LoadableCollector,
                       public plugin::UnloadableCollector {
 public:
  explicit Observed(ServerOptions options) : c_(std::move(options)) {}
  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override {
    return c_.PluginDefinition(def);
  }
  Result<void> Load(plugin::Context& ctx) override { return c_.Load(ctx); }
  Result<void> StreamingCollect(plugin::CollectContext& ctx) override {
    auto r = c_.StreamingCollect(ctx);
    // Counted after the inner call has come back, whether it succeeded or failed. A test can thus
    // tell a collect call that has really ended from an unload that was merely accepted.
    ++returned;
    return r;
  }
  Result<void> Unload(plugin::Context& ctx) override { return c_.Unload(ctx); }

  // Atomic because the collect call runs on another thread while the test polls the count.
  std::atomic<int> returned = 0;

 private:
  Collector c_;
};

// Common ground of the end-to-end tests. The usual order is to write the files, then Start, Load,
// Collect and WaitForwarded, and only then to append: a file present at the start is read from its
// end, so a line added before its follower is positioned could be missed.
class LogFilesTest : public ::testing::Test, public zelk::testing::v2inprocess::StreamingTasks {
 protected:
  // The collector adds its namespaces with "|" between the elements.
  LogFilesTest() : StreamingTasks('|') {}
  // The log is captured before the collector exists, since WaitForwarded and many checks read its
  // messages from this sink.
  void SetUp() override { sink_ = pkg::log::CaptureForTest(); }
  void TearDown() override { EXPECT_TRUE(Stop()); }
  void Start(ServerOptions options = {}) {
    // Counts the followers that have taken their start position, so that a test writes only
    // once a follower is where it starts reading.
    options.following = [positioned = positioned_](const std::string&) {
      positioned->fetch_add(1);
    };
    // Any `following` callback passed in by a test has been replaced by now. The callback holds
    // its own reference to the counter, so it does not depend on the fixture's member.
    observed_ = std::make_shared<Observed>(std::move(options));
    ASSERT_TRUE(
        StreamingTasks::Start(std::static_pointer_cast<plugin::StreamingCollector>(observed_),
                              kPluginName, kPluginVersion));
  }
  std::vector<std::string> Values() {
    std::vector<std::string> out;
    for (const Got& g : GotSoFar()) out.push_back(g.value);
    return out;
  }
  bool WaitValues(size_t n, std::chrono::milliseconds timeout = 10s) {
    // At least `n`, not exactly: a test that must rule out surplus lines checks the count or the
    // full list afterwards.
    return Eventually([&] { return Values().size() >= n; }, timeout);
  }
  // Waits until `path` was taken up by a tailing thread (its follower is positioned then).
  // The path is forwarded `times` times and every follower started so far is positioned.
  bool WaitForwarded(const std::string& path, size_t times = 1) {
    // The counter does not say which file was positioned, so it must catch up with all the
    // forwarding messages logged so far. With two files forwarded and one positioned, 1 >= 2 fails
    // and the wait goes on, even if the file asked for was the one that is ready.
    return Eventually([&] {
      return Forwarded(path) >= times &&
             positioned_->load() >= sink_->WithMessage("Forwarding logfile").size();
    });
  }
  size_t Forwarded(const std::string& path) {
    size_t n = 0;
    for (const auto& r : sink_->WithMessage("Forwarding logfile")) {
      // Counts how often a follower was started for exactly this path, over all tasks of the test,
      // which is how tests detect a file taken up twice or again.
      if (r.fields.contains("file") && r.fields.at("file").AsString() == path) ++n;
    }
    return n;
  }
  std::string Config(const std::vector<std::string>& paths, const std::string& extra = "") {
    std::string out = R"({"new_file_check_interval": "1s", "file_paths": [)";
    // Paths go into the JSON without escaping, so they must hold no quotes or backslashes. `extra`
    // follows the closed list directly and therefore has to begin with a comma.
    for (size_t i = 0; i < paths.size(); ++i) out += (i ? ",\"" : "\"") + paths[i] + "\"";
    return out + "]" + extra + "}";
  }

  // Declared ahead of the other members and so destroyed after them, which keeps the folder in
  // place until they are gone.
  TempDir dir_;
  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::shared_ptr<Observed> observed_;
  std::shared_ptr<std::atomic<size_t>> positioned_ = std::make_shared<std::atomic<size_t>>(0);
};

TEST_F(LogFilesTest, PresentContentIsSkippedALaterFileComesFromItsFirstLine) {
  const std::string a = dir_.Write("a.log", "old 1\nold 2\n");
  Start();
  // Two patterns on one file tail it once.
  ASSERT_TRUE(Load(Config({dir_.path() + "/*.log", a})));
  Collect();
  ASSERT_TRUE(WaitForwarded(a));
  Append(a, "x\n");
  ASSERT_TRUE(WaitValues(1));
  const std::string b = dir_.Write("b.log", "b 1\nb 2\n");
  // Both lines were in the file before any pass could see it, so their arrival shows reading from
  // the first line. Waiting at each step also fixes the order across the two files, which the
  // indexes below depend on.
  ASSERT_TRUE(WaitValues(3));
  Append(b, "b 3\n");
  ASSERT_TRUE(WaitValues(4));
  const auto got = GotSoFar();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].value, "x");
  EXPECT_EQ(got[0].ns, "|log-files|[file=" + a + "]|string_line");
  EXPECT_EQ(got[0].tags.at("source"), "a.log");
  EXPECT_EQ(got[0].description, "file log line");
  EXPECT_EQ(got[1].value, "b 1");
  EXPECT_EQ(got[2].value, "b 2");
  EXPECT_EQ(got[3].value, "b 3");
  EXPECT_EQ(got[3].ns, "|log-files|[file=" + b + "]|string_line");
  EXPECT_EQ(got[3].tags.at("source"), "b.log");
  EXPECT_EQ(Forwarded(a), 1u);
  EXPECT_TRUE(sink_->Contains("Skipping logfile because it is already processed"));
}

TEST_F(LogFilesTest, LongLinesAreCutBeforeTheExclusionTest) {
  const std::string a = dir_.Write("a.log", "");
  const std::string b = dir_.Write("b.log", "");
  const std::string euro = "\xE2\x82\xAC";
  Start();
  ASSERT_TRUE(
      Load(Config({a}, R"(, "max_line_length": 0, "exclude_lines_patterns": ["DROP"])"), "whole"));
  ASSERT_TRUE(
      Load(Config({b}, R"(, "max_line_length": 10, "exclude_lines_patterns": ["DROP"])"), "cut"));
  Collect("whole");
  Collect("cut");
  ASSERT_TRUE(WaitForwarded(a));
  ASSERT_TRUE(WaitForwarded(b));
  // The first line fits the limit of 65535 exactly and stays whole; the second loses 4465 of its
  // 70000 bytes. "DROP me" is excluded, leaving three lines.
  Append(a, std::string(65535, 'a') + "\n" + std::string(70000, 'b') + "\nDROP me\nlast\n");
  // The 12 bytes of euro signs are cut to 9, not 10. "0123456789DROP" is cut to its ten digits
  // before the pattern is tried, so it passes, while the bare "DROP" does not. Again three lines
  // remain, six with the other file.
  Append(b, euro + euro + euro + euro + "\n" + "0123456789DROP\n" + "DROP\n" + "end\n");
  ASSERT_TRUE(WaitValues(6));
  // Two tasks run side by side and their lines may interleave, so order is only checked within
  // each file.
  std::map<std::string, std::vector<std::string>> by_file;
  for (const Got& g : GotSoFar()) by_file[g.tags.at("source")].push_back(g.value);
  ASSERT_EQ(by_file["a.log"].size(), 3u);
  EXPECT_EQ(by_file["a.log"][0], std::string(65535, 'a'));
  EXPECT_EQ(by_file["a.log"][1], std::string(65535, 'b'));
  EXPECT_EQ(by_file["a.log"][2], "last");
  // A match only past the cut does not exclude.
  EXPECT_EQ(by_file["b.log"], (std::vector<std::string>{euro + euro + euro, "0123456789", "end"}));
}

TEST_F(LogFilesTest, NulBytesAheadOfALineAreSkippedAndCounted) {
  const std::string a = dir_.Write("a.log", "");
  Start();
  ASSERT_TRUE(Load(Config({a})));
  Collect();
  ASSERT_TRUE(WaitForwarded(a));
  // The length is given because a string built from the literal alone would stop at its first NUL:
  // 3 NUL bytes, 5 for "zero" and 5 for "next", newlines included, make 13.
  Append(a, std::string("\0\0\0zero\nnext\n", 13));
  ASSERT_TRUE(WaitValues(2));
  EXPECT_EQ(Values(), (std::vector<std::string>{"zero", "next"}));
  auto discarded = sink_->WithMessage("Discarded NULL bytes");
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0].fields.at("discarded").AsInt(), 3);
  EXPECT_EQ(discarded[0].fields.at("file").AsString(), a);
}

TEST_F(LogFilesTest, PatternsThatMatchNothingOrAreMalformedAreLogged) {
  const std::string a = dir_.Write("a.log", "");
  dir_.Write("skip.log", "");
  Start();
  ASSERT_TRUE(Load(Config({dir_.path() + "/none-*.log", dir_.path() + "/[", dir_.path() + "/*.log"},
                          R"(, "exclude_files_patterns": ["skip\\.log$"])")));
  Collect();
  ASSERT_TRUE(WaitForwarded(a));
  // Two more passes.
  ASSERT_TRUE(
      Eventually([&] { return sink_->WithMessage("Evaluating logfile globs").size() >= 3; }));
  auto missing = sink_->WithMessage("Cannot forward path, it may not exist");
  // Three passes have begun but the message came once: a pattern without matches is not reported
  // again on every pass.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].fields.at("path").AsString(), dir_.path() + "/none-*.log");
  auto failed = sink_->WithMessage("Failed to glob path");
  // A malformed pattern, in contrast, is logged on each pass. The bound is 2 rather than 3 because
  // the third pass may still be under way.
  ASSERT_GE(failed.size(), 2u);
  EXPECT_EQ(failed[0].fields.at("path").AsString(), dir_.path() + "/[");
  EXPECT_EQ(failed[0].level, pkg::log::Level::kError);
  EXPECT_TRUE(sink_->Contains("Skipping logfile because it is excluded by regular expression"));
  EXPECT_EQ(Forwarded(dir_.File("skip.log")), 0u);
  // The missing file shows up: it is read from its start.
  const std::string n = dir_.Write("none-1.log", "first\n");
  ASSERT_TRUE(WaitValues(1));
  // The new file matches both "none-*.log" and "*.log", yet its line arrives once.
  EXPECT_EQ(Values(), std::vector<std::string>{"first"});
  EXPECT_EQ(sink_->WithMessage("Cannot forward path, it may not exist").size(), 1u);
}

TEST_F(LogFilesTest, AnEmptyListWarnsAndLoads) {
  Start();
  // An empty list is a warning, not an error: the task loads.
  ASSERT_TRUE(Load(R"({"file_paths": []})"));
  EXPECT_TRUE(sink_->Contains("no log file configured"));
  auto bad = Load(R"({"new_file_check_interval": "500ms"})", "bad");
  ASSERT_FALSE(bad);
  // Searched for rather than compared whole, so text put around the collector's error on its way
  // through the runner does not matter.
  EXPECT_NE(bad.error().Text().find("check file interval is too short: 500ms"), std::string::npos)
      << bad.error().Text();
}

TEST_F(LogFilesTest, FilesOfOneNameInTwoFoldersAreJoinedApart) {
  ASSERT_EQ(::mkdir(dir_.File("x").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.File("y").c_str(), 0755), 0);
  const std::string x = dir_.Write("x/app.log", "");
  const std::string y = dir_.Write("y/app.log", "");
  Start();
  ASSERT_TRUE(Load(Config({dir_.path() + "/*/app.log"},
                          R"(, "multiline": {"match": "nonfirst", "flush_after": "1s"})")));
  Collect();
  ASSERT_TRUE(WaitForwarded(x));
  ASSERT_TRUE(WaitForwarded(y));
  // The line for the other file is written between the two that belong together. Were lines joined
  // by base name, which is "app.log" for both, " y tail" could end up under "x head"; alone in its
  // own file it has nothing to join and comes out by itself.
  Append(x, "x head\n");
  Append(y, " y tail\n");
  Append(x, " x tail\n");
  // No later line arrives to complete either entry, so both depend on the one-second flush.
  ASSERT_TRUE(WaitValues(2));
  std::map<std::string, std::string> by_ns;
  for (const Got& g : GotSoFar()) {
    by_ns[g.ns] = g.value;
    EXPECT_EQ(g.tags.at("source"), "app.log");
  }
  EXPECT_EQ(by_ns["|log-files|[file=" + x + "]|string_line"], "x head\n x tail");
  EXPECT_EQ(by_ns["|log-files|[file=" + y + "]|string_line"], " y tail");
}

TEST_F(LogFilesTest, UnloadWhileLinesPourInEndsEveryThread) {
  const std::string a = dir_.Write("a.log", "");
  const std::string b = dir_.Write("b.log", "");
  Start();
  // The default pause between passes: the unload must not wait for its end.
  ASSERT_TRUE(Load(R"({"file_paths": [")" + dir_.path() +
                   R"(/*.log"], "multiline": {"match": "first", "patterns": ["^line"]}})"));
  Collect();
  ASSERT_TRUE(WaitForwarded(a));
  ASSERT_TRUE(WaitForwarded(b));
  // A thread names itself once it runs, which a loaded machine may put off a while.
  EXPECT_TRUE(Eventually([] { return TaskThreads() > 0; }));
  std::atomic<bool> stop = false;
  std::jthread writer([&] {
    for (int i = 0; !stop; ++i) {
      Append(i % 2 ? a : b, "line " + std::to_string(i) + "\n");
      if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  // Declared after the writer and so destroyed before it. When an assertion returns early, the
  // flag is set first and the writer's destructor can join; the other way round it would wait for
  // a loop that never ends.
  struct StopWriter {
    std::atomic<bool>& stop;
    ~StopWriter() { stop = true; }
  } stop_writer{stop};
  ASSERT_TRUE(WaitValues(50));
  const auto unloaded = std::chrono::steady_clock::now();
  ASSERT_TRUE(Unload());
  ASSERT_TRUE(Eventually([&] { return observed_->returned == 1; }, 5s));
  // Far less than the default pause of 30s between passes, so the unload must have cut the pause
  // short. The clock starts before the call, which makes its own duration count too.
  EXPECT_LT(std::chrono::steady_clock::now() - unloaded, 1500ms);
  ASSERT_TRUE(Eventually([&] { return Ended(); }, 5s));
  stop = true;
  // Assigning an empty thread joins the old one. From here on nothing is written, so the files'
  // ends are settled before the next task takes its positions.
  writer = {};
  EXPECT_TRUE(Eventually([] { return TaskThreads() == 0; }, 5s))
      << "threads left: " << TaskThreads();
  EXPECT_TRUE(sink_->Contains("Shutting down rsyslog server..."));

  // A new start reads the present files from their end.
  const size_t before = Values().size();
  ASSERT_TRUE(Load(Config({a}), "t2"));
  Collect("t2");
  // Twice, because the first task's forwarding of the same path is still in the log and would
  // satisfy a wait for one at once.
  ASSERT_TRUE(WaitForwarded(a, 2));
  Append(a, "after\n");
  ASSERT_TRUE(WaitValues(before + 1));
  const auto values = Values();
  // Exactly one more value: what the writer added after the unload lies before the new start
  // position and is not delivered.
  EXPECT_EQ(values.size(), before + 1);
  EXPECT_EQ(values.back(), "after");
}

// Numbered lines from `from` to `to`.
std::string Burst(int from, int to) {
  std::string out;
  // Both ends are included, as in Numbered, which gives the same lines as separate values without
  // newlines; the two must change together.
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

std::vector<std::string> Numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

// Some descriptor of this process has `path` open at position 0.
bool ReadsFromItsStart(const std::string& path) {
  // The collector runs inside the test process, so its followers' descriptors appear in this
  // folder next to the test's own.
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // The link names the file as it is called now. A descriptor still open on the rotated file
    // reads as app.log.1 and does not match, so only the file currently at `path` counts. readlink
    // adds no terminator, hence the explicit length.
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) continue;
    std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
    std::string key, value;
    // Each line read here starts with a key and its value, separated by white space; the "pos:"
    // entry holds the descriptor's offset.
    while (info >> key >> value) {
      if (key == "pos:" && value == "0") found = true;
    }
  }
  ::closedir(d);
  return found;
}

class LogRotateTest : public LogFilesTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(LogRotateTest, EveryLineArrivesOnceAcrossARotation) {
  const std::string app = dir_.Write("app.log", "");
  const std::string conf =
      dir_.Write("rotate.conf", app + " {\n  rotate 3\n  " + GetParam() + "\n  missingok\n}\n");
  Start();
  // The pattern does not match app.log.1. Under copytruncate that file is a fresh copy, and
  // following it would deliver the first 500 lines a second time.
  ASSERT_TRUE(Load(Config({dir_.path() + "/*.log"})));
  Collect();
  ASSERT_TRUE(WaitForwarded(app));
  Append(app, Burst(1, 500));
  // Everything is read before rotating: copytruncate empties the file in place, so lines not yet
  // read by then would be gone from it.
  ASSERT_TRUE(WaitValues(500));
  // Forced, since no size or age makes the rotation due, and with a state file of its own so that
  // the system's is left alone.
  ASSERT_EQ(Shell("logrotate -f -s " + dir_.File("state") + " " + conf), 0);
  ASSERT_TRUE(Eventually([&] { return ::access(dir_.File("app.log.1").c_str(), F_OK) == 0; }));
  // Written only once the follower reads the path from its start again (the new file, or the
  // truncated one): a truncation is noticed by the size falling below what was read, which a
  // burst larger than the first could hide.
  ASSERT_TRUE(Eventually([&] { return ReadsFromItsStart(app); }));
  Append(app, Burst(501, 1000));
  ASSERT_TRUE(WaitValues(1000, 20s));
  // Nothing more comes: each line once, in order.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Values(), Numbered(1, 1000));
}

// The two modes reach the follower differently: create renames the file and puts a new one at the
// path, copytruncate copies it and shortens the same file to nothing.
INSTANTIATE_TEST_SUITE_P(Modes, LogRotateTest, ::testing::Values("create", "copytruncate"));

class LaggingRotationTest : public LogFilesTest, public ::testing::WithParamInterface<int> {};

TEST_P(LaggingRotationTest, EveryLineOnceUnderEveryNameTheFileTakes) {
  // Real logrotate renames the files several times before the follower of app.log hears of the
  // first rename (its rename events are held back): the rotated files are found under their new
  // names by the passes, the one the follower still reads is left to it, and the late events
  // find the path already moved on.
  const int rotations = GetParam();
  auto control = std::make_shared<zelk::testing::fswatch::WatchControl>();
  const std::string app = dir_.Write("app.log", "");
  const std::string conf =
      dir_.Write("rotate.conf", app + " {\n  rotate 9\n  create\n  missingok\n}\n");
  Start(ServerOptions{.follower = {.new_watcher = control->Factory()}});
  // The pattern takes in the rotated names on purpose, so the passes come across the files again
  // while the follower of app.log still reads one of them.
  ASSERT_TRUE(Load(Config({dir_.path() + "/app.log*"})));
  Collect();
  ASSERT_TRUE(WaitForwarded(app));
  // Held back only once the follower is in place, so that it stays unaware of every rename that
  // follows.
  control->HoldBack(pkg::fswatch::kRename);
  constexpr int kBurst = 5000;
  int next = 1;
  // One burst more than there are rotations. With 2 rotations, 15000 lines are written: the first
  // 5000 end up in app.log.2, the next in app.log.1 and the last in app.log.
  for (int r = 0; r <= rotations; ++r) {
    Append(app, Burst(next, next + kBurst - 1));
    next += kBurst;
    if (r < rotations) {
      ASSERT_EQ(Shell("logrotate -f -s " + dir_.File("state") + " " + conf), 0);
    }
  }
  const int total = next - 1;
  const std::string oldest = app + "." + std::to_string(rotations);
  // This file was never open under app.log's follower, which still reads the oldest one, so a pass
  // has to start a follower for it.
  ASSERT_TRUE(WaitForwarded(app + ".1"));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r :
         sink_->WithMessage("Skipping logfile because it is followed under another name")) {
      if (r.fields.contains("file") && r.fields.at("file").AsString() == oldest) return true;
    }
    return false;
  }));
  // Released only after a pass has met the oldest file under its new name and left it alone;
  // earlier, the follower could move on before that case arises.
  control->Release();
  // A last line in every file, read once the follower of its name has read all before it.
  std::vector<std::string> names = {app};
  for (int k = 1; k <= rotations; ++k) names.push_back(app + "." + std::to_string(k));
  for (const auto& name : names) Append(name, "marker " + name + "\n");
  ASSERT_TRUE(Eventually(
      [&] {
        const auto values = Values();
        return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
          return std::find(values.begin(), values.end(), "marker " + name) != values.end();
        });
      },
      60s));
  std::map<std::string, int> seen;
  for (const auto& v : Values()) ++seen[v];
  for (int i = 1; i <= total; ++i) {
    // Stops at the first line lost or doubled instead of reporting thousands of them.
    ASSERT_EQ(seen["line " + std::to_string(i)], 1) << "line " << i;
  }
  for (const auto& name : names) EXPECT_EQ(seen["marker " + name], 1) << name;
  // The total rules out values that are neither a numbered line nor a marker, such as a fragment
  // of a split line.
  EXPECT_EQ(Values().size(), static_cast<size_t>(total) + names.size());
}

INSTANTIATE_TEST_SUITE_P(RotationsBehind, LaggingRotationTest, ::testing::Values(2, 3));

TEST_F(LogFilesTest, LinesWrittenIntoTheRenamedFileComeBeforeTheNewFiles) {
  auto control = std::make_shared<zelk::testing::fswatch::WatchControl>();
  control->HoldBack(pkg::fswatch::kRename);
  const std::string app = dir_.Write("app.log", "");
  // With a poll of ten minutes only the watcher can tell the follower about the rename within the
  // test, and that event is held until Release.
  Start(ServerOptions{.follower = {.poll = 10min, .new_watcher = control->Factory()}});
  ASSERT_TRUE(Load(Config({app})));
  Collect();
  ASSERT_TRUE(WaitForwarded(app));
  Append(app, Burst(1, 3));
  ASSERT_TRUE(WaitValues(3));
  ASSERT_EQ(::rename(app.c_str(), dir_.File("app.log.1").c_str()), 0);
  ASSERT_TRUE(Eventually([&] { return control->Held() >= 1; }));
  Append(dir_.File("app.log.1"), Burst(4, 6));
  Append(app, Burst(7, 9));
  ASSERT_TRUE(WaitValues(6));
  control->Release();
  ASSERT_TRUE(WaitValues(9));
  EXPECT_EQ(Values(), Numbered(1, 9));
}

TEST_F(LogFilesTest, ARenameWithoutANewFileEndsTheFollowerAndTheNextPassReadsTheNewOne) {
  const std::string app = dir_.Write("app.log", "");
  Start();
  ASSERT_TRUE(Load(Config({app})));
  Collect();
  ASSERT_TRUE(WaitForwarded(app));
  Append(app, Burst(1, 2));
  ASSERT_TRUE(WaitValues(2));
  ASSERT_EQ(::rename(app.c_str(), dir_.File("app.log.1").c_str()), 0);
  // Nothing is at the path any more, so the follower gives up with an error that names it. The new
  // file must not be written before that, or this would become an ordinary rotation.
  ASSERT_TRUE(sink_->WaitForMessage("follower error", 15s));
  const auto err = sink_->WithMessage("follower error");
  EXPECT_NE(err[0].fields.at("error").AsString().find(app), std::string::npos);
  // While the path is registered a pass skips it as already processed; once it is removed, the
  // next pass can start a second follower.
  ASSERT_TRUE(Eventually([&] { return sink_->Contains("Removing worker from registry"); }));
  Append(app, Burst(3, 4));
  ASSERT_TRUE(WaitValues(4));
  // The new file is read from its first line although its name was there when the task started,
  // since what counts is when the file itself appeared.
  EXPECT_EQ(Values(), Numbered(1, 4));
  EXPECT_EQ(Forwarded(app), 2u);
}

}  // namespace
}  // namespace zelk::plugins::logs::logfiles
