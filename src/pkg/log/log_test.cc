#include "pkg/log/log.h"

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

}  // namespace
}  // namespace zelk::pkg::log
