/*
 * Checks the metric-manager proxy over real loopback connections: a fake daemon records the
 * requests it receives and plays back scripted replies, so a test sees both what was sent and how
 * the answer becomes metrics and errors. Fixture tests script a reply, call the proxy, then read
 * the recorded requests, which accumulate while the server lives. The remaining tests build their
 * own clients to cover shared ownership, a port without a listener, address checks, IPv6 and the
 * route through the scheduler's workflow walk. Where logging is part of the behaviour, the default
 * logger is captured before the calls under test.
 */
#include "grpc/controlproxy/control_proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "grpc/common/common_conversions.h"
#include "pkg/log/log.h"
#include "scheduler/plugin/walk.h"
#include "scheduler/workflow/workflow.h"
#include "testing/metricmanager/metric_manager.h"

namespace zelk::grpc::controlproxy {
namespace {

namespace ctypes = core::ctypes;
namespace log = pkg::log;
using testing::metricmanager::FakeMetricManager;

// The name becomes the second namespace element, so "c" gives /zelk/c. The fixed version 1.2.3 is
// what later checks see on the wire as the single number 1.
std::shared_ptr<common::metric> MakeMetric(std::string name, pkg::value::Value data) {
  return std::make_shared<common::metric>(
      core::metric::Namespace().AddStaticElements({"zelk", name}), *pkg::semverutil::Parse("1.2.3"),
      nullptr, pkg::timefmt::kZeroTime,
      pkg::timefmt::TimePoint(std::chrono::seconds(1'700'000'000)), std::move(data),
      core::metric::Tags{{"host", "h1"}}, "", "");
}

// Holds a double, an int64 and a string in a fixed order. Tests depend on the count of 3 and on
// index 2 being /zelk/c with the value "three".
common::MetricMessages ThreeMetricMessages() {
  return common::NewMetrics(
      {MakeMetric("a", 1.5), MakeMetric("b", int64_t{2}), MakeMetric("c", "three")});
}

// Reduces errors to their texts so that a whole list, order included, is compared in one
// expectation. An empty list gives an empty result.
std::vector<std::string> Texts(const std::vector<Error>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.Text());
  return out;
}

// Gives each test its own daemon and a proxy connected to it. GoogleTest builds a new fixture
// object per test, so recorded calls and scripted replies do not carry over.
class ControlProxyTest : public ::testing::Test {
 protected:
  // The server has to start first, because its port is needed to make the client. A fatal failure
  // here makes GoogleTest skip the test body, so the bodies use both members without null checks.
  void SetUp() override {
    auto server = FakeMetricManager::Start();
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    auto client = New("127.0.0.1", server_->Port());
    ASSERT_TRUE(client) << client.error().Text();
    proxy_ = std::make_unique<ControlProxy>(*client);
  }

  // Declared before the proxy because members are destroyed in reverse order: the proxy goes
  // first, while the server object still exists.
  std::unique_ptr<FakeMetricManager> server_;
  std::unique_ptr<ControlProxy> proxy_;
};

// Follows one publish in both directions: the two scripted errors must come back in their order,
// and the recorded request must carry the plugin, task, configuration and metrics in wire form.
TEST_F(ControlProxyTest, PublishSendsMajorVersionTypedConfigurationAndReturnsReplyErrors) {
  rpc::ErrorReply reply;
  reply.add_errors("a");
  reply.add_errors("b");
  server_->SetPublishReply(reply);
  // One entry for each outcome of the conversion: the int lands in intmap, the string in
  // stringmap, and the array under "o" in none of the four maps, which is why their expected sizes
  // are 1, 1, 0 and 0.
  const ctypes::ConfigTable config{
      {"a", ctypes::ConfigValueInt{1}},
      {"s", ctypes::ConfigValueStr{"x"}},
      {"o", ctypes::ConfigValue::Interface(nlohmann::json::array({1}))},
  };
  const std::vector<Error> errors =
      proxy_->PublishMetrics({MakeMetric("a", 1.5), MakeMetric("b", true)}, config, "task-1",
                             "file", *pkg::semverutil::Parse("2.3.4"));
  // The outer parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(Texts(errors), (std::vector<std::string>{"a", "b"}));

  const auto got = server_->Received().publish;
  ASSERT_EQ(got.size(), 1u);
  // Refers into the local vector, which must therefore outlive it. The assertion above guards the
  // index.
  const rpc::PubProcMetricsRequest& req = got[0];
  EXPECT_EQ(req.pluginname(), "file");
  // Only the major part of 2.3.4 travels.
  EXPECT_EQ(req.pluginversion(), 2);
  EXPECT_EQ(req.taskid(), "task-1");
  ASSERT_EQ(req.config().intmap().size(), 1u);
  EXPECT_EQ(req.config().intmap().at("a"), 1);
  ASSERT_EQ(req.config().stringmap().size(), 1u);
  EXPECT_EQ(req.config().stringmap().at("s"), "x");
  EXPECT_TRUE(req.config().floatmap().empty());
  EXPECT_TRUE(req.config().boolmap().empty());
  ASSERT_EQ(req.metrics_size(), 2);
  // Exact comparison is sound here because 1.5 has an exact binary representation.
  EXPECT_EQ(req.metrics(0).float64_data(), 1.5);
  EXPECT_EQ(req.metrics(1).bool_data(), true);
  EXPECT_EQ(req.metrics(0).version(), 1);

  // No errors in the reply: success. An empty table still sends a present ConfigMap.
  server_->SetPublishReply(rpc::ErrorReply());
  EXPECT_TRUE(proxy_->PublishMetrics({}, {}, "task-1", "file", {}).empty());
  const auto again = server_->Received().publish;
  // Requests add up across calls, so index 0 is still the first publish and index 1 is the one
  // just made.
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(again[1].has_config());
  EXPECT_EQ(again[1].metrics_size(), 0);
}

// Both replies are given the same three metrics and the same error, so the different outcomes come
// from the proxy: collect returns 0 metrics and 1 error, process returns 3 metrics and 1 error.
TEST_F(ControlProxyTest, CollectDropsMetricsOfAReplyWithErrorsWhileProcessKeepsBoth) {
  rpc::CollectMetricsResponse collect;
  *collect.mutable_metrics() = ThreeMetricMessages();
  collect.add_errors("plugin x failed");
  server_->SetCollectReply(collect);
  rpc::ProcessMetricsReply process;
  *process.mutable_metrics() = ThreeMetricMessages();
  process.add_errors("plugin x failed");
  server_->SetProcessReply(process);

  // Two tag sets, one of them empty. The checks at the end show that /other is still sent as a key
  // with 0 entries and is not left out.
  auto [collected, collect_errors] =
      proxy_->CollectMetrics("task-1", {{"/zelk", {{"dc", "x"}, {"rack", "7"}}}, {"/other", {}}});
  EXPECT_TRUE(collected.empty());
  EXPECT_EQ(Texts(collect_errors), std::vector<std::string>{"plugin x failed"});

  auto [processed, process_errors] =
      proxy_->ProcessMetrics({MakeMetric("a", 1.0)}, {}, "task-1", "pass", {});
  ASSERT_EQ(processed.size(), 3u);
  EXPECT_EQ(processed[2]->Namespace().String(), "/zelk/c");
  EXPECT_EQ(pkg::value::Sprint(processed[2]->Data()), "three");
  EXPECT_EQ(Texts(process_errors), std::vector<std::string>{"plugin x failed"});

  // Without errors, collect returns the metrics.
  collect.clear_errors();
  server_->SetCollectReply(collect);
  // A second call with no tags at all, which must arrive as an empty map.
  auto [ok_metrics, ok_errors] = proxy_->CollectMetrics("task-2", {});
  EXPECT_EQ(ok_metrics.size(), 3u);
  EXPECT_TRUE(ok_errors.empty());

  const auto got = server_->Received().collect;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].taskid(), "task-1");
  ASSERT_EQ(got[0].alltags().size(), 2u);
  const rpc::Map& tags = got[0].alltags().at("/zelk");
  ASSERT_EQ(tags.entries_size(), 2);
  // "dc" before "rack" is both the order given and the sorted order, so these lines do not settle
  // which of the two the conversion follows.
  EXPECT_EQ(tags.entries(0).key(), "dc");
  EXPECT_EQ(tags.entries(0).value(), "x");
  EXPECT_EQ(tags.entries(1).key(), "rack");
  EXPECT_EQ(got[0].alltags().at("/other").entries_size(), 0);
  EXPECT_TRUE(got[1].alltags().empty());
}

// Runs validate, attach and detach against one set of inputs. The configuration tree holds a
// marker string that must be absent from the serialized requests, while the plugin's own
// configuration must arrive.
TEST_F(ControlProxyTest, DependencyCallsSendRequestedMetricsAndPluginsButNoTree) {
  rpc::ValidateDepsReply validate;
  *validate.mutable_errors() = common::NewErrors(
      {core::serror::New(Error("metric not found"), core::serror::Fields{{"name", "/zelk/a"}})});
  server_->SetValidateReply(validate);

  // The marker is stored under /zelk/a, the namespace of the requested metric, so it is the entry
  // that would match if the tree were applied to the request.
  auto tree = std::make_shared<core::cdata::ConfigDataTree>();
  (void)tree->Add({"zelk", "a"}, core::cdata::ConfigDataNode::New(
                                     {{"secret", ctypes::ConfigValueStr{"must-not-travel"}}}));
  const RequestedMetrics requested{MakeMetric("a", pkg::value::Value())};
  const core::SubscribedPlugins plugins{std::make_shared<common::SubPlugin>(
      "publisher", "file", *pkg::semverutil::Parse("3.1.0"),
      core::cdata::ConfigDataNode::New({{"path", ctypes::ConfigValueStr{"/tmp/out"}}}))};
  // Set by the assertion callback passed to Validate. It has to stay false, which shows that the
  // proxy returned the daemon's error without running the callback.
  bool asserted = false;
  const core::serror::ZelkErrors errors =
      proxy_->Validate(requested, plugins, tree, {[&](const core::SubscribedPlugins&) {
                         asserted = true;
                         return core::serror::ZelkErrorPtr();
                       }});
  ASSERT_EQ(errors.size(), 1u);
  // The expected text holds the details twice. A change that prints them once, whether in the
  // conversion or in Error(), breaks this comparison.
  EXPECT_EQ(errors[0]->Error(),
            "metric not found, details: map[name:/zelk/a], details: map[name:/zelk/a]");
  EXPECT_FALSE(asserted);

  // No reply is scripted for attach or detach, so these two calls also show that the fake's
  // default answer counts as success.
  EXPECT_TRUE(proxy_->AttachPlugins("task-1", requested, plugins, tree).empty());
  EXPECT_TRUE(proxy_->DetachPlugins("task-1").empty());

  const auto got = server_->Received();
  ASSERT_EQ(got.validate.size(), 1u);
  const rpc::ValidateDepsRequest& v = got.validate[0];
  ASSERT_EQ(v.metrics_size(), 1);
  EXPECT_EQ(v.metrics(0).version(), 1);
  // Presence and content are checked apart: the config message is set on the metric, yet it
  // serializes to zero bytes.
  EXPECT_TRUE(v.metrics(0).has_config());
  EXPECT_EQ(v.metrics(0).config().ByteSizeLong(), 0u);  // nothing of the tree
  ASSERT_EQ(v.plugins_size(), 1);
  EXPECT_EQ(v.plugins(0).typename_(), "publisher");
  EXPECT_EQ(v.plugins(0).version(), 3);
  EXPECT_EQ(v.plugins(0).config().stringmap().at("path"), "/tmp/out");
  // Protobuf writes string fields as their raw bytes, so a plain search of the serialized request
  // finds the marker in whichever field it might sit.
  EXPECT_EQ(v.SerializeAsString().find("must-not-travel"), std::string::npos);

  ASSERT_EQ(got.subscribe.size(), 1u);
  EXPECT_EQ(got.subscribe[0].taskid(), "task-1");
  EXPECT_EQ(got.subscribe[0].requested_size(), 1);
  EXPECT_EQ(got.subscribe[0].plugins_size(), 1);
  EXPECT_EQ(got.subscribe[0].SerializeAsString().find("must-not-travel"), std::string::npos);
  ASSERT_EQ(got.unsubscribe.size(), 1u);
  EXPECT_EQ(got.unsubscribe[0].taskid(), "task-1");
}

// The server waits 30 s and the proxy allows 300 ms. Finishing in under 20 s shows that the
// deadline ended the call and not the reply, with ample slack for a slow machine.
TEST_F(ControlProxyTest, ASlowPeerFailsTheCallAtTheDeadlineAndTheContextIsCancelled) {
  auto sink = log::CaptureForTest(log::Default());
  server_->SetDelay(std::chrono::seconds(30));
  // Shares the fixture's client and differs in its timeout, so the time limit belongs to the proxy
  // and not to the connection.
  ControlProxy quick(proxy_->Client, std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Error> errors = quick.PublishMetrics({}, {}, "task-1", "file", {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_EQ(errors.size(), 1u);
  // Only the prefix is compared, which leaves the description after "desc = " free to vary.
  EXPECT_TRUE(errors[0].Text().starts_with("rpc error: code = DeadlineExceeded desc = "))
      << errors[0].Text();
  const auto cancelling = sink->WithMessage("Cancelling context");
  ASSERT_EQ(cancelling.size(), 1u);
  EXPECT_EQ(cancelling[0].level, log::Level::kDebug);

  // The dependency calls wrap the same failure in one error without fields.
  const auto zerrs = quick.DetachPlugins("task-1");
  ASSERT_EQ(zerrs.size(), 1u);
  EXPECT_TRUE(zerrs[0]->Error().starts_with("rpc error: code = DeadlineExceeded desc = "));
  EXPECT_TRUE(zerrs[0]->Fields().empty());
  // The sink was not cleared, so the count is cumulative: one record from the publish and one from
  // the detach.
  EXPECT_EQ(sink->WithMessage("Cancelling context").size(), 2u);
}

// Eight threads make 5 calls each through the same proxy. Every call returns 3 metrics, so each
// thread counts 5 * 3 = 15 and the server sees 8 * 5 = 40 calls.
TEST_F(ControlProxyTest, ConcurrentCallsShareOneProxy) {
  rpc::CollectMetricsResponse collect;
  *collect.mutable_metrics() = ThreeMetricMessages();
  server_->SetCollectReply(collect);
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so references to its elements stay valid.
  // Each thread writes only its own element, hence no lock.
  std::vector<size_t> counts(8);
  for (size_t i = 0; i < counts.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is captured by reference and outlives them.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) counts[i] += proxy_->CollectMetrics("t", {}).metrics.size();
    });
  }
  // Joining comes before the counts are read, which orders the threads' writes before the checks.
  for (auto& t : threads) t.join();
  for (size_t c : counts) EXPECT_EQ(c, 15u);
  EXPECT_EQ(server_->Calls(), 40);
}

// Follows the client's lifetime through a weak pointer: it survives the first proxy's destruction
// and ends with the second.
TEST(ControlProxyCopies, ShareOneClientFreedWithTheLast) {
  auto client = New("127.0.0.1", 21414);
  ASSERT_TRUE(client) << client.error().Text();
  std::weak_ptr<MetricManagerClient> weak = *client;
  // The client is moved out of the result. A copy would leave a third owner in `client`, and the
  // weak pointer could not expire at the end of the test.
  auto proxy = std::make_unique<ControlProxy>(std::move(*client));
  auto copy = std::make_unique<ControlProxy>(*proxy);
  EXPECT_EQ(copy->Client, proxy->Client);
  proxy.reset();
  EXPECT_FALSE(weak.expired());
  copy.reset();
  EXPECT_TRUE(weak.expired());
}

// A TCP port on 127.0.0.1 that is bound but never listened on: connections to it are refused,
// and no one else can take it while the socket is open.
class RefusingPort {
 public:
  // The zeroed address has port 0, which asks the kernel for a free port; getsockname then reads
  // back the one chosen. If a step fails, port_ stays 0, the value the test checks for.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      // The kernel reports the port in network byte order, while callers need the host's.
      port_ = ntohs(addr.sin_port);
    }
  }
  // Closing gives the port up, so the object has to live as long as calls to it are expected to be
  // refused.
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Divides the proxy's methods by whether they need the daemon. Loading, reattaching, task details
// and streaming answer locally, while validating and collecting fail with Unavailable.
TEST(ControlProxyNothingListening, LocalAnswersSucceedAndCallsFailUnavailable) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  auto client = New("127.0.0.1", refusing.port());
  ASSERT_TRUE(client) << client.error().Text();
  ControlProxy proxy(*client);

  EXPECT_TRUE(proxy
                  .LoadPlugin("t", "file", "file", core::plugin::PluginType::kPublisher,
                              core::plugin::RuntimeKind::kLocal, {})
                  .has_value());
  EXPECT_TRUE(proxy.ReattachPlugins("t", {}, {}, nullptr, {}).empty());
  auto details = proxy.GetTaskDetails("t");
  ASSERT_TRUE(details.has_value());
  EXPECT_TRUE((*details)->Plugins().empty());
  // The history pointer is null here, not an empty history, so a caller has to test it before use.
  EXPECT_EQ((*details)->ActionsHistory(), nullptr);
  // The refusal comes back inside the returned stream, in setup_errors, so a caller must look
  // there before using the queues.
  scheduler::plugin::MetricsStream stream =
      proxy.StreamMetrics("t", {}, std::chrono::seconds(10), 100);
  EXPECT_EQ(Texts(stream.setup_errors),
            std::vector<std::string>{"Streaming not supported in distributed workflows"});
  EXPECT_FALSE(stream.metrics.Close());  // nil queues: closing them does nothing
  EXPECT_FALSE(stream.errors.Close());

  // A null tree and an empty callback list are accepted; the only error is that of the failed
  // call.
  const core::serror::ZelkErrors errors = proxy.Validate({}, {}, nullptr, {});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]->Error().starts_with("rpc error: code = Unavailable desc = "))
      << errors[0]->Error();
  EXPECT_TRUE(errors[0]->Fields().empty());

  const auto [metrics, collect_errors] = proxy.CollectMetrics("t", {});
  EXPECT_TRUE(metrics.empty());
  ASSERT_EQ(collect_errors.size(), 1u);
  EXPECT_TRUE(collect_errors[0].Text().starts_with("rpc error: code = Unavailable desc = "));
}

// Uses the captured log as the observable result: a loopback host must leave it empty, any other
// host in the table must leave exactly one warning naming host and port.
TEST(ControlProxyNew, WarnsOfPlaintextBeyondLoopbackAndRefusesBadPorts) {
  auto sink = log::CaptureForTest(log::Default());
  struct Case {
    const char* host;
    bool warns;
  };
  const Case cases[] = {{"127.0.0.1", false}, {"127.3.4.5", false}, {"localhost", false},
                        {"::1", false},       {"10.1.1.1", true},   {"daemon.example", true},
                        {"fe80::1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Cleared per case so that the record count belongs to this host alone.
    sink->Clear();
    ASSERT_TRUE(New(c.host, 21414).has_value());  // nothing is contacted
    const auto records = sink->Records();
    if (!c.warns) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::kWarning);
    // For fe80::1 the text searched for is "fe80::1:21414", so the message must show the host
    // without brackets.
    EXPECT_NE(records[0].message.find(std::string(c.host) + ":21414"), std::string::npos)
        << records[0].message;
  }
  // 0 and 65536 lie just outside the valid range 1 to 65535. 1 << 40 has 32 zero low bits, so
  // narrowing it to 32 bits would turn it into 0, and the error text below would no longer match.
  for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{1} << 40}) {
    auto bad = New("127.0.0.1", port);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), "invalid port " + std::to_string(port) + " for 127.0.0.1");
  }
}

TEST(ControlProxyNew, AnIPv6HostIsDialledInBrackets) {
  auto server = FakeMetricManager::Start("::1");
  // A failed start is taken as a machine without IPv6 loopback, so the test is skipped there and
  // not failed.
  if (!server) GTEST_SKIP() << "no IPv6 loopback: " << server.error().Text();
  auto client = New("::1", (*server)->Port());
  ASSERT_TRUE(client) << client.error().Text();
  ControlProxy proxy(*client);
  // Making a client contacts nothing, so only a completed call shows that the address was put
  // together correctly.
  EXPECT_TRUE(proxy.DetachPlugins("t").empty());
  EXPECT_EQ((*server)->Received().unsubscribe.size(), 1u);
}

// The proxy as the scheduler gets it: walkWorkflow makes one per remote target with
// MakeControlProxy, and the node's calls reach that daemon.
TEST(ControlProxyMaker, WalkWorkflowMakesProxiesThatReachTheRemoteDaemon) {
  auto server = FakeMetricManager::Start();
  ASSERT_TRUE(server) << server.error().Text();
  // The same string is the publish node's target and the key under which the walk files the proxy,
  // so both uses must match exactly.
  const std::string target = "127.0.0.1:" + std::to_string((*server)->Port());
  // The first node has an empty target and stays local; the second names the daemon. Only the
  // second should lead to a proxy.
  scheduler::workflow::PublishNodes publishers{
      std::make_shared<scheduler::workflow::PublishNode>(
          "file", "", core::plugin::RuntimeKind::kLocal, pkg::semverutil::Version{}, nullptr, ""),
      std::make_shared<scheduler::workflow::PublishNode>(
          "file", "", core::plugin::RuntimeKind::kLocal, *pkg::semverutil::Parse("4.0.0"), nullptr,
          target)};
  scheduler::plugin::Controls controls;
  ASSERT_TRUE(scheduler::plugin::walkWorkflow({}, publishers, controls, MakeControlProxy));
  auto remote = controls.Get(target);
  ASSERT_TRUE(remote) << remote.error().Text();
  // Controls hands out an interface pointer; the cast confirms that the object behind it came from
  // MakeControlProxy.
  EXPECT_NE(dynamic_cast<ControlProxy*>(remote->get()), nullptr);
  EXPECT_FALSE(controls.Get("").has_value());  // the local controller is the task's to add

  EXPECT_TRUE((*remote)
                  ->PublishMetrics({MakeMetric("a", 1.0)}, {}, "task-9", "file",
                                   *pkg::semverutil::Parse("4.0.0"))
                  .empty());
  const auto got = (*server)->Received().publish;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].taskid(), "task-9");
  EXPECT_EQ(got[0].pluginversion(), 4);

  // A port refused by New is refused through the maker as well, as an error result and not a null
  // proxy.
  EXPECT_FALSE(MakeControlProxy("127.0.0.1", 0).has_value());
}

}  // namespace
}  // namespace zelk::grpc::controlproxy
