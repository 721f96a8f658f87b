#include "pkg/log/log.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace zelk::pkg::log {
namespace {

TEST(LogTest, FieldsLevelsAndLayout) {
  auto logger = std::make_shared<Logger>();
  auto sink = CaptureForTest(logger);
  logger->SetLevel(Level::kInfo);
  Entry lg = Entry(logger).With("_module", "tolzelkd").With("block", "main");
  lg.Debug("hidden");
  lg.Infof("module {}", "started");
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "module started");
  EXPECT_EQ(value::Sprint(records[0].fields.at("_module")), "tolzelkd");
  std::string line = sink->Lines()[0];
  EXPECT_TRUE(line.starts_with("INFO[")) << line;
  EXPECT_NE(
      line.find("] module started" + std::string(44 - 14, ' ') + "  _module=tolzelkd block=main\n"),
      std::string::npos)
      << line;
}

TEST(LogTest, FloatFieldsOfBothWidthsPrintTheirShortestText) {
  auto logger = std::make_shared<Logger>();
  auto sink = CaptureForTest(logger);
  Entry(logger).With("f32", 1.1f).With("f64", 1.1).Error("floats");
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_TRUE(sink->Lines()[0].ends_with(" f32=1.1 f64=1.1\n")) << sink->Lines()[0];
}

TEST(LogTest, FatalCallsExitAndPanicThrows) {
  auto logger = std::make_shared<Logger>();
  auto sink = CaptureForTest(logger);
  int code = -1;
  logger->SetExitFunc([&](int c) { code = c; });
  Entry(logger).Fatal("bye");
  EXPECT_EQ(code, 1);
  EXPECT_THROW(Entry(logger).Panic("boom"), PanicError);
  EXPECT_TRUE(sink->Contains("boom"));
}

TEST(LogTest, ParseLevel) {
  EXPECT_EQ(ParseLevel("WARN").value(), Level::kWarning);
  EXPECT_EQ(ParseLevel("trace").value(), Level::kTrace);
  EXPECT_EQ(ParseLevel("loud").error().Text(), "not a valid log Level: \"loud\"");
  EXPECT_EQ(LevelName(static_cast<Level>(9)), "unknown");
}

TEST(LogTest, WaitForSeesEntryFromAnotherThread) {
  auto logger = std::make_shared<Logger>();
  auto sink = CaptureForTest(logger);
  std::jthread t([&] { Entry(logger).Info("late"); });
  EXPECT_TRUE(sink->WaitForMessage("late", std::chrono::seconds(10)));
}

// 2021-03-04T05:06:07.5Z
Record At(Level level, std::string message, Fields fields = {}) {
  Record r;
  r.time = TimePoint(std::chrono::nanoseconds(1614834367500000000));
  r.level = level;
  r.message = std::move(message);
  r.fields = std::move(fields);
  r.function = "f";
  r.file = "x.cc";
  r.line = 3;
  return r;
}

TEST(KeyValueLayoutTest, EntriesReadAsTimeLevelMessageAndFields) {
  const KeyValueLayout layout(timefmt::Zone::kUTC);
  struct Case {
    Record record;
    std::string line;
  };
  const std::vector<Case> cases = {
      {At(Level::kDebug, "Heartbeat received", {{"timestamp", "2021-03-04T05:06:07.5Z"}}),
       R"(time="2021-03-04T05:06:07Z" level=debug msg="Heartbeat received" )"
       R"(timestamp="2021-03-04T05:06:07.5Z")"},
      // Every level by its name; no caller fields at debug and trace.
      {At(Level::kTrace, "t"), R"(time="2021-03-04T05:06:07Z" level=trace msg=t)"},
      {At(Level::kInfo, "i"), R"(time="2021-03-04T05:06:07Z" level=info msg=i)"},
      {At(Level::kWarning, "w"), R"(time="2021-03-04T05:06:07Z" level=warning msg=w)"},
      {At(Level::kError, "e"), R"(time="2021-03-04T05:06:07Z" level=error msg=e)"},
      {At(Level::kFatal, "f"), R"(time="2021-03-04T05:06:07Z" level=fatal msg=f)"},
      {At(Level::kPanic, "p"), R"(time="2021-03-04T05:06:07Z" level=panic msg=p)"},
      // No message, no "msg"; fields in key order, bare when they hold only "-._/@^+" besides
      // letters and digits, empty ones too.
      {At(Level::kInfo, "",
          {{"layer", "lib"},
           {"module", "plugin-rpc"},
           {"path", "/a/b_c@d^e+f.g"},
           {"empty", ""},
           {"n", int64_t{-3}},
           {"ok", true},
           {"f", 1.5}}),
       R"(time="2021-03-04T05:06:07Z" level=info empty= f=1.5 layer=lib module=plugin-rpc n=-3 )"
       R"(ok=true path=/a/b_c@d^e+f.g)"},
      // Anything else is quoted, so that an entry stays one line.
      {At(Level::kWarning, "two\nlines",
          {{"error", value::Value(::zelk::Error("dial tcp: refused"))},
           {"q", "say \"hi\"\t\\"},
           {"eq", "a=b"},
           {"none", value::Value()}}),
       R"(time="2021-03-04T05:06:07Z" level=warning msg="two\nlines" eq="a=b" )"
       R"(error="dial tcp: refused" none="<nil>" q="say \"hi\"\t\\")"},
      // Fields named like the entry's own keys move aside.
      {At(Level::kInfo, "m", {{"level", "error"}, {"msg", "x"}, {"time", "y"}, {"a", "z"}}),
       R"(time="2021-03-04T05:06:07Z" level=info msg=m a=z fields.level=error fields.msg=x )"
       R"(fields.time=y)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout.Format(c.record), c.line + "\n");
  }
}

TEST(KeyValueLayoutTest, ZoneOffsetOfLocalTime) {
  const std::string line = KeyValueLayout().Format(At(Level::kInfo, "m"));
  EXPECT_TRUE(line.starts_with("time=\"" + timefmt::FormatRFC3339(At(Level::kInfo, "").time) +
                               "\" level=info msg=m\n"))
      << line;
}

TEST(StandardLayoutTest, PlainOnATerminalKeyValueOnAPipeOrFile) {
  const Record r = At(Level::kDebug, "Heartbeat received");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  char file_name[] = "/tmp/zelk-log-test-XXXXXX";
  const int file = ::mkstemp(file_name);
  ASSERT_GE(file, 0);
  ::unlink(file_name);
  for (int fd : {pipe_fds[1], file}) {
    EXPECT_FALSE(IsTerminal(fd));
    EXPECT_TRUE(StandardLayout(fd)->Format(r).starts_with("time=\"")) << fd;
    EXPECT_NE(StandardLayout(fd)->Format(r).find(" level=debug msg=\"Heartbeat received\""),
              std::string::npos);
  }
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(IsTerminal(slave));
  EXPECT_EQ(StandardLayout(slave)->Format(r), PlainLayout().Format(r));
  for (int fd : {pipe_fds[0], pipe_fds[1], file, master, slave}) ::close(fd);
}

TEST(LogTest, LayoutReadsBackWhatWasSet) {
  auto logger = std::make_shared<Logger>();
  auto layout = std::make_shared<KeyValueLayout>();
  logger->SetLayout(layout);
  EXPECT_EQ(logger->layout(), layout);
}

}  // namespace
}  // namespace zelk::pkg::log
