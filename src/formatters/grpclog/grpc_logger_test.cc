/*
 * Sends messages through the real gRPC logging functions and checks what reaches a memory sink
 * behind the daemon's logger. The callback and verbosity belong to the whole process, so each test
 * installs its own logger and the fixture replaces it afterwards. The tests set the level before
 * Install, because Install derives the framework's verbosity from it.
 */
#include "formatters/grpclog/grpc_logger.h"

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/server_builder.h>

#include <string>

#include <gtest/gtest.h>

#include "formatters/wrapped_formatters.h"

namespace zelk::formatters::grpclog {
namespace {

using pkg::log::Entry;
using pkg::log::Level;
using pkg::log::Logger;
namespace v = pkg::value;

// The sink is made from logger_, so logger_ has to be declared first: members are initialised in
// order of declaration.
class GrpcLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { grpc_init(); }
  void TearDown() override {
    // Nothing of the framework reaches this test's sink after it ended.
    Install(Entry(std::make_shared<Logger>()));
    grpc_shutdown();
  }

  std::shared_ptr<Logger> logger_ = std::make_shared<Logger>();
  std::shared_ptr<pkg::log::MemorySink> sink_ = pkg::log::CaptureForTest(logger_);
};

TEST_F(GrpcLoggerTest, DiagnosticsBecomeDebugEntries) {
  logger_->SetLevel(Level::kDebug);
  Install(Entry(logger_).With("_module", "tolzelkd"));
  struct Case {
    gpr_log_severity severity;
    const char* level;
  } cases[] = {
      {GPR_LOG_SEVERITY_DEBUG, "debug"},
      {GPR_LOG_SEVERITY_INFO, "info"},
      {GPR_LOG_SEVERITY_ERROR, "error"},
  };
  for (const auto& c : cases) {
    // Drops what the previous round left, so that exactly one record is expected each time.
    sink_->Clear();
    int line = __LINE__ + 1;
    // File, line and severity are passed one by one because the severity varies; macros such as
    // GPR_INFO stand for all three with a fixed severity.
    gpr_log(__FILE__, line, c.severity, "subchannel %d: %s", 7, "connecting");
    auto records = sink_->Records();
    ASSERT_EQ(records.size(), 1u) << c.level;
    const auto& r = records[0];
    EXPECT_EQ(r.level, Level::kDebug);
    EXPECT_EQ(r.message, "subchannel 7: connecting");
    EXPECT_EQ(v::Sprint(r.fields.at("module")), "grpc-internal");
    EXPECT_EQ(v::Sprint(r.fields.at("grpc-internal-level")), c.level);
    EXPECT_EQ(v::Sprint(r.fields.at("_module")), "tolzelkd");
    EXPECT_EQ(r.file, __FILE__);
    EXPECT_EQ(r.line, line);
  }
}

TEST_F(GrpcLoggerTest, NothingBelowDebug) {
  for (Level level : {Level::kInfo, Level::kWarning, Level::kError}) {
    logger_->SetLevel(level);
    Install(Entry(logger_));
    // An error passes the framework's own filter even at its strictest setting here, so it is the
    // adapter that must drop it. The info message below is already held back by the framework.
    gpr_log(GPR_ERROR, "assertion failed: %s", "x");
    gpr_log(GPR_INFO, "info");
    EXPECT_FALSE(gpr_should_log(GPR_LOG_SEVERITY_INFO));
    EXPECT_FALSE(grpcLogger(Entry(logger_)).V(0));
  }
  EXPECT_TRUE(sink_->Records().empty());
  logger_->SetLevel(Level::kTrace);
  // Raising the logger's level alone would leave the framework at errors only; installing again
  // lifts its verbosity to debug.
  Install(Entry(logger_));
  EXPECT_TRUE(gpr_should_log(GPR_LOG_SEVERITY_DEBUG));
  EXPECT_TRUE(grpcLogger(Entry(logger_)).V(2));
  gpr_log(GPR_DEBUG, "at trace");
  EXPECT_TRUE(sink_->Contains("at trace"));
}

TEST_F(GrpcLoggerTest, WrittenInTheDaemonsLayoutRedacted) {
  logger_->SetLevel(Level::kDebug);
  logger_->SetLayout(std::make_shared<WrappedTextFormatter>(WrappedTextFormatter::Options{}));
  Install(Entry(logger_));
  gpr_log(GPR_INFO, "connect to http://user:pw@127.0.0.1:1 failed");
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The default options leave the zone local, so the check starts after the time. The credentials
  // are gone although they came from the framework's message and not from a field.
  EXPECT_NE(lines[0].find(" level=debug msg=\"connect to http://<redacted>@127.0.0.1:1 failed\""),
            std::string::npos)
      << lines[0];
  // Fields are sorted, so "grpc-internal-level" comes before "module", and the line ends with the
  // blank that follows the last pair.
  EXPECT_NE(lines[0].find(" grpc-internal-level=info module=grpc-internal \n"), std::string::npos)
      << lines[0];
}

TEST_F(GrpcLoggerTest, TheFrameworksOwnComplaints) {
  logger_->SetLevel(Level::kDebug);
  Install(Entry(logger_));
  grpc::ServerBuilder builder;
  // The address has a scheme the framework does not know, so the server cannot start and the
  // framework logs the reason itself.
  builder.AddListeningPort("no-such-scheme:///x", grpc::InsecureServerCredentials());
  EXPECT_EQ(builder.BuildAndStart(), nullptr);
  // The framework tells why the server did not start, at its error level, as a debug entry.
  int errors = 0;
  for (const auto& r : sink_->Records()) {
    EXPECT_EQ(r.level, Level::kDebug) << r.message;
    EXPECT_EQ(v::Sprint(r.fields.at("module")), "grpc-internal") << r.message;
    errors += v::Sprint(r.fields.at("grpc-internal-level")) == "error" ? 1 : 0;
  }
  // A lower bound, since how many messages the framework writes for one failure is its own affair.
  EXPECT_GE(errors, 1);
}

}  // namespace
}  // namespace zelk::formatters::grpclog
