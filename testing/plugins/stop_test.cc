// How a plugin program on plugin library v1 ends while plugin code never returns: the halt (a Kill
// or the heartbeat giving up) stops the server by force after the real 10 s grace, so these tests
// take that long.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "testing/plugins/plugin_process.h"
#include "testing/support/eventually.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.grpc.pb.h"

namespace zelk::testing::plugins {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr char kWarning[] =
    "GRPC server couldn't have been stopped gracefully. Some metrics might have been lost";
constexpr auto kGrace = seconds(10);
// Room for a loaded machine and a sanitizer build on top of the grace.
constexpr auto kMargin = seconds(8);

// A mock collector whose collect, once called, waits for ever.
struct StuckCollector {
  PluginProcess process;
  std::unique_ptr<rpc::Collector::Stub> stub;
  ::grpc::ClientContext collect_ctx;
  ::grpc::Status collect_status;
  std::jthread collect;

  ~StuckCollector() {
    collect_ctx.TryCancel();
    collect = std::jthread();
  }
};

std::unique_ptr<StuckCollector> StartStuck(const std::string& env) {
  auto p = PluginProcess::Start(MockCollectorPath(), {R"({"LogLevel":4})"}, {env});
  if (!p) {
    ADD_FAILURE() << p.error().Text();
    return nullptr;
  }
  auto line = p->ReadLine(seconds(30));
  if (!line) {
    ADD_FAILURE() << "no handshake: " << p->Stderr();
    return nullptr;
  }
  const auto address = nlohmann::json::parse(*line)["ListenAddress"].get<std::string>();
  auto s = std::unique_ptr<StuckCollector>(new StuckCollector{std::move(*p), nullptr, {}, {}, {}});
  s->stub =
      rpc::Collector::NewStub(::grpc::CreateChannel(address, ::grpc::InsecureChannelCredentials()));
  s->collect_ctx.set_deadline(std::chrono::system_clock::now() + seconds(120));
  s->collect = std::jthread([raw = s.get()] {
    rpc::MetricsArg arg;
    rpc::Metric* m = arg.add_metrics();
    for (const char* e : {"zelk", "mock", "foo"}) m->add_namespace_()->set_value(e);
    (*m->mutable_config()->mutable_stringmap())["delay"] = "1000h";
    rpc::MetricsReply reply;
    raw->collect_status = raw->stub->CollectMetrics(&raw->collect_ctx, arg, &reply);
  });
  const bool delaying = support::Eventually(
      [&] { return s->process.Stderr().find("Delaying the answer") != std::string::npos; });
  if (!delaying) {
    ADD_FAILURE() << "the collect did not begin: " << s->process.Stderr();
    return nullptr;
  }
  return s;
}

TEST(ForcedStopTest, AHaltWithACollectThatNeverEndsExitsZeroAfterTheGrace) {
  struct Case {
    const char* halt;
    std::string env;
  };
  const Case cases[] = {
      {"Kill", "ZELK_MOCK_COLLECTOR={}"},
      // No pings at all: the heartbeat gives up after three periods.
      {"heartbeat", R"(ZELK_MOCK_COLLECTOR={"ping_timeout":"200ms"})"},
  };
  // Both run at once, so the test waits for the grace only once.
  std::vector<std::unique_ptr<StuckCollector>> stuck;
  std::vector<Clock::time_point> halted;
  for (const Case& c : cases) {
    stuck.push_back(StartStuck(c.env));
    ASSERT_NE(stuck.back(), nullptr) << c.halt;
    if (std::string(c.halt) == "Kill") {
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + seconds(10));
      rpc::KillArg arg;
      rpc::ErrReply reply;
      ASSERT_TRUE(stuck.back()->stub->Kill(&ctx, arg, &reply).ok());
    }
    halted.push_back(Clock::now());
  }
  for (size_t i = 0; i < stuck.size(); ++i) {
    StuckCollector& s = *stuck[i];
    const std::optional<int> status = s.process.Wait(kGrace + kMargin + seconds(2));
    const auto took = Clock::now() - halted[i];
    EXPECT_EQ(status, 0) << cases[i].halt << "\n" << s.process.Stderr();
    EXPECT_LT(took, kGrace + kMargin) << cases[i].halt;
    EXPECT_NE(s.process.Stderr().find(kWarning), std::string::npos) << cases[i].halt << "\n"
                                                                    << s.process.Stderr();
    // The collect ended with the process, not with its own deadline.
    s.collect = std::jthread();
    EXPECT_FALSE(s.collect_status.ok()) << cases[i].halt;
    EXPECT_NE(s.collect_status.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED)
        << cases[i].halt;
  }
}

TEST(ForcedStopTest, SigtermEndsAPluginWhoseCallHangsAndWhoseClientIsGone) {
  auto s = StartStuck("ZELK_MOCK_COLLECTOR={}");
  ASSERT_NE(s, nullptr);
  s->collect_ctx.TryCancel();
  s->collect = std::jthread();
  s->stub.reset();
  s->process.Signal(SIGTERM);
  EXPECT_EQ(s->process.Wait(seconds(10)), 128 + SIGTERM) << s->process.Stderr();
}

}  // namespace
}  // namespace zelk::testing::plugins
