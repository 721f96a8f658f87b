#include "holt-plugin-lib/pkg/routine/routine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/value/value.h"

namespace zelk::holt_plugin_lib::pkg::routine {
namespace {

namespace log = zelk::pkg::log;
using namespace std::chrono_literals;

struct Captured {
  std::shared_ptr<log::Logger> logger = std::make_shared<log::Logger>();
  std::shared_ptr<log::MemorySink> sink = log::CaptureForTest(logger);
  log::Entry entry = log::Entry(logger).With("component", "test");
};

std::string FieldText(const log::Record& r, const std::string& key) {
  auto it = r.fields.find(key);
  return it == r.fields.end() ? "<absent>" : zelk::pkg::value::Sprint(it->second);
}

// Runs `fn` with standard output sent to a file and returns what it wrote there.
template <typename F>
std::string CaptureStdout(F&& fn) {
  char path[] = "/tmp/routine-stdout-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  unlink(path);
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  fn();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST(RoutineTest, CrashInATaskIsLoggedWithNameAndStackAndTheProcessLivesOn) {
  Captured cap;
  std::atomic<int> running{0};
  std::atomic<int> seen_running{-1};
  struct Count {
    std::atomic<int>& n;
    explicit Count(std::atomic<int>& c) : n(c) { ++n; }
    ~Count() { --n; }
  };
  // A third option observes that the task's own clean-up ran before the report.
  OptionFn observe = [&](Options& options) {
    auto logger = options.errorLoggerFn;
    options.errorLoggerFn = [&, logger](const std::exception_ptr& crash, std::string_view m) {
      seen_running = running.load();
      logger(crash, m);
    };
  };
  routine::Run(
      [&] {
        Count count(running);
        throw std::runtime_error("boom");
      },
      {WithFuncName("getMessages"), WithLogger(cap.entry), observe});
  ASSERT_TRUE(cap.sink->WaitFor([](const auto& records) { return records.size() >= 2; }, 10s));
  auto records = cap.sink->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::kError);
  EXPECT_EQ(records[0].message, "Recovered from panic from getMessages");
  EXPECT_EQ(FieldText(records[0], "error"), "boom");
  EXPECT_EQ(FieldText(records[0], "component"), "test");
  EXPECT_EQ(records[1].level, log::Level::kError);
  // The stack of the task's thread, which runs on the crash guard's thread starter. Every build
  // names the functions (a build without debug information has no source files and lines).
  EXPECT_NE(records[1].message.find("routine::internal::ReportCrash"), std::string::npos)
      << records[1].message;
  EXPECT_NE(records[1].message.find("zelk::pkg::recovery::"), std::string::npos)
      << records[1].message;
  EXPECT_EQ(FieldText(records[1], "error"), "<absent>");
  EXPECT_EQ(seen_running.load(), 0);

  // The process and the runner go on: the next task runs.
  std::atomic<bool> ran{false};
  routine::Run([&] { ran = true; }, {WithLogger(cap.entry)});
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran);
}

TEST(RoutineTest, NormalEndLogsNothing) {
  Captured cap;
  bool ran = false;
  std::string out = CaptureStdout([&] {
    Recover([&] { ran = true; }, {WithFuncName("sync"), WithLogger(cap.entry)});
    Recover([] {});
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(cap.sink->Records().empty());
}

TEST(RoutineTest, WithoutALoggerTheReportGoesToStandardOutput) {
  std::string out = CaptureStdout([] { Recover([] { throw std::runtime_error("boom"); }); });
  const std::string first = "Recovered from panic boom\n";
  ASSERT_EQ(out.substr(0, first.size()), first) << out;
  EXPECT_GT(out.size(), first.size());  // the stack follows
  EXPECT_EQ(out.back(), '\n');

  out = CaptureStdout([] { Recover([] { throw 7; }, {WithFuncName("ticker")}); });
  EXPECT_EQ(out.rfind("Recovered from panic from ticker unknown exception\n", 0), 0u) << out;
}

TEST(RoutineTest, LaterOptionsWinAndACrashingLoggerIsReportedThroughItself) {
  std::vector<std::string> reports;
  int calls = 0;
  OptionFn flaky = [&](Options& options) {
    options.errorLoggerFn = [&](const std::exception_ptr&, std::string_view message) {
      reports.emplace_back(message);
      if (++calls == 1) throw std::runtime_error("logger broke");
    };
  };
  Recover([] { throw std::runtime_error("boom"); },
          {WithFuncName("first"), flaky, WithFuncName("second")});
  EXPECT_EQ(reports, (std::vector<std::string>{"Recovered from panic from second",
                                               "Panic while handling panic"}));

  // A logger that fails on the last report too: that crash is not caught here.
  OptionFn broken = [](Options& options) {
    options.errorLoggerFn = [](const std::exception_ptr&, std::string_view) {
      throw std::runtime_error("still broken");
    };
  };
  EXPECT_THROW(Recover([] { throw 1; }, {broken}), std::runtime_error);
}

}  // namespace
}  // namespace zelk::holt_plugin_lib::pkg::routine
