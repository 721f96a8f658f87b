/*
 * Runs LogSetup against real files, a pipe in place of standard output, and a memory sink. Since
 * announcements go to the output in use before a switch, the tests look for them in the old target
 * and for later entries in the new one. The last test switches layout and target while other
 * threads write, and counts lines to find lost or torn entries.
 */
#include "formatters/log_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"

namespace zelk::formatters {
namespace {

using pkg::log::Entry;
using pkg::log::Level;
using pkg::log::Logger;
using pkg::log::MemorySink;
using testing::support::TempDir;

std::string ReadFile(const std::string& path) { return testing::support::ReadAll(path); }

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
int CountOf(const std::string& text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The order of the members matters, as each is built from earlier ones.
struct Fixture {
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  std::shared_ptr<MemorySink> sink = pkg::log::CaptureForTest(logger);
  Entry lg = Entry(logger).With("_module", "tolzelkd").With("block", "main");
  LogSetup setup{lg};
};

TEST(LogSetup, FileTargetsAppendTruncateAndFolders) {
  TempDir dir;
  Fixture f;
  const std::string file = dir.Write("daemon.log", "old entry\n");

  f.setup.SetLoggerTarget(file, false);
  auto creating = f.sink->WithMessage("Creating log path");
  ASSERT_EQ(creating.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(creating[0].fields.at("log_path")), file);
  EXPECT_EQ(pkg::value::Sprint(creating[0].fields.at("block")), "main");
  EXPECT_TRUE(f.sink->Contains("Will log to file: " + file));
  f.lg.Info("first");
  std::string text = ReadFile(file);
  // The first new entry follows the old content directly, which shows both that the file was
  // appended to and that the announcements went to the memory sink.
  EXPECT_TRUE(text.starts_with("old entry\nINFO[")) << text;
  EXPECT_NE(text.find("] first"), std::string::npos) << text;
  // Entries after the switch no longer reach the old output.
  EXPECT_FALSE(f.sink->Contains("first"));

  f.setup.SetLoggerTarget(file, true);
  f.lg.Info("second");
  text = ReadFile(file);
  // Truncated on opening: the new file holds what came after (the announcement went before).
  EXPECT_EQ(CountOf(text, "old entry"), 0) << text;
  EXPECT_EQ(CountOf(text, "] first"), 0) << text;
  EXPECT_EQ(CountOf(text, "] second"), 1) << text;

  // A folder gets "<folder>/tolzelkd.log", made with mode 0640.
  const std::string folder = dir.Mkdir("logs");
  // The mask is fixed because it limits the mode of a new file: 022 takes nothing away from 0640,
  // whereas 077 would leave 0600.
  mode_t old_mask = ::umask(022);
  f.setup.SetLoggerTarget(folder, false);
  ::umask(old_mask);
  f.lg.Info("third");
  EXPECT_NE(ReadFile(file).find("Will log to file: " + folder + "/tolzelkd.log"),
            std::string::npos);
  EXPECT_NE(ReadFile(folder + "/tolzelkd.log").find("] third"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/tolzelkd.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(LogSetup, UnopenableTargetKeepsTheOutput) {
  TempDir dir;
  Fixture f;
  // The folder "missing" is never made, and opening a file creates no folders, so the call fails.
  const std::string bad = dir.File("missing/daemon.log");
  f.setup.SetLoggerTarget(bad, false);
  auto errors = f.sink->WithMessage("open " + bad + ": no such file or directory");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, Level::kError);
  f.lg.Info("still here");
  EXPECT_TRUE(f.sink->Contains("still here"));
}

TEST(LogSetup, EmptyPathWritesToStandardOutput) {
  Fixture f;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // Empties the stdio buffer first, or text already waiting there could come out in the pipe.
  std::fflush(stdout);
  int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(pipe_fds[1], 1), 1);
  f.setup.SetLoggerTarget("", false);
  f.lg.Info("to stdout");
  bool terminal = f.setup.OutputIsTerminal();
  ::dup2(saved, 1);
  ::close(saved);
  ::close(pipe_fds[1]);
  std::string got;
  char buf[4096];
  // Reading ends only when no write end is left, so descriptor 1 is restored and the pipe's own
  // write end closed first; otherwise this loop would wait forever.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(pipe_fds[0]);
  EXPECT_TRUE(f.sink->Contains("Will log to the stdout"));
  EXPECT_NE(got.find("] to stdout"), std::string::npos) << got;
  EXPECT_FALSE(terminal);
}

TEST(LogSetup, LayoutAndLevel) {
  Fixture f;
  f.setup.UseEarlyLayout();
  f.lg.Info("early password=hunter2");
  f.setup.SetFormat("json", false);
  f.setup.SetLevel(Level::kWarning);
  f.lg.Info("dropped");
  f.lg.With("token", "abc").Warn("late");
  f.setup.SetFormat(kLibraryFormat, true);
  f.lg.Warn("lib");
  auto lines = f.sink->Lines();
  // Three lines from four calls: "dropped" is an info entry logged after the level went up to
  // warning.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("INFO[")) << lines[0];
  EXPECT_NE(lines[0].find("early password=<redacted>"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("{\n  \"_module\": \"tolzelkd\",\n")) << lines[1];
  EXPECT_NE(lines[1].find("\"token\": \"\\u003credacted\\u003e\""), std::string::npos) << lines[1];
  // The memory sink is no terminal: the library layout writes key=value pairs.
  EXPECT_TRUE(lines[2].starts_with("time=\"")) << lines[2];
  EXPECT_NE(lines[2].find(" level=warning msg=lib _module=tolzelkd block=main \n"),
            std::string::npos)
      << lines[2];
  EXPECT_EQ(f.logger->level(), Level::kWarning);
}

// Entries from several threads while the layout and the target change: every entry arrives
// whole, in exactly one of the files.
TEST(LogSetup, ChangesWhileOtherThreadsLog) {
  TempDir dir;
  Fixture f;
  const std::string a = dir.File("a.log");
  const std::string b = dir.File("b.log");
  f.setup.SetLoggerTarget(a, false);
  constexpr int kThreads = 4;
  constexpr int kEntries = 200;
  std::atomic<int> running{kThreads};
  std::vector<std::jthread> workers;
  for (int t = 0; t < kThreads; t++) {
    // `t` is captured by value because the loop changes it while the threads run.
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEntries; i++) f.lg.With("n", i).Infof("worker-entry {}", t);
      running--;
    });
  }
  const char* formats[] = {"text", kLibraryFormat.data(), "json"};
  for (int i = 0; running > 0 && i < 300; i++) {
    // Colours stay on so that "json" writes one line per entry; the indented form would upset the
    // line count below.
    f.setup.SetFormat(formats[i % 3], true);
    f.setup.SetLoggerTarget(i % 2 ? a : b, false);
  }
  // Destroying the jthreads joins them, so all entries are written before the files are read.
  workers.clear();
  std::string all = ReadFile(a) + ReadFile(b);
  EXPECT_EQ(CountOf(all, "worker-entry"), kThreads * kEntries);
  int lines = CountOf(all, "\n");
  // Announcements are counted from the files instead of worked out, because those of the first
  // switch went to the memory sink. Any torn or extra line would break the sum of 4 * 200 = 800
  // entries plus announcements.
  int announcements = CountOf(all, "Creating log path") + CountOf(all, "Will log to file");
  EXPECT_EQ(lines, kThreads * kEntries + announcements);
}

}  // namespace
}  // namespace zelk::formatters
