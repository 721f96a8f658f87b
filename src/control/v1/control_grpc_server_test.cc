// The metric-manager service of plugin control v1 on loopback, called by the control proxy another
// daemon's scheduler uses and by a bare client of the protocol, with the real plugin programs of
// testing/plugins behind it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "control/v1/control.h"
#include "grpc/controlproxy/control_proxy.h"
#include "grpc/controlproxy/rpc/control.grpc.pb.h"
#include "pkg/netutil/netutil.h"
#include "testing/controlv1/control_fixture.h"

namespace zelk::control::v1 {
namespace {

using namespace ::zelk::testing::controlv1;  // NOLINT
using ::zelk::testing::plugins::FilePublisherPath;
using ::zelk::testing::plugins::MockCollectorPath;

// Holds a running plugin control with one collector and one publisher loaded, plus a bare stub on
// its listen address. Tests that want the proxy build it from port_.
class ControlGRPCServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.LoadProgram("mock", MockCollectorPath(), MockEnv("{}")));
    ASSERT_TRUE(f_.LoadProgram("file", FilePublisherPath(), PublisherEnv("{}")));
    // The address is asked from the running control, so the tests follow whatever port it listens
    // on. The proxy takes the port as a number, the stub takes the whole address.
    auto hp = pkg::netutil::SplitHostPort(f_.control->ListenAddress());
    ASSERT_TRUE(hp);
    port_ = std::stoi(hp->port);
    stub_ = ::rpc::MetricManager::NewStub(
        ::grpc::CreateChannel(f_.control->ListenAddress(), ::grpc::InsecureChannelCredentials()));
  }

  // Declared before the stub, so it is destroyed after it: the client side goes away while the
  // service still exists.
  ControlFixture f_;
  int port_ = 0;
  std::unique_ptr<::rpc::MetricManager::Stub> stub_;
};

// Walks through one task's whole life over the wire: validate, attach, collect, publish, detach.
// The order matters, since collecting needs the subscription that attaching creates, and
// publishing sends on the metrics just collected.
TEST_F(ControlGRPCServerTest, AProxyAttachesCollectsPublishesAndDetaches) {
  auto client = grpc::controlproxy::New("127.0.0.1", port_);
  ASSERT_TRUE(client) << client.error().Text();
  grpc::controlproxy::ControlProxy proxy(*client);
  const std::string out = f_.dir.File("published.jsonl");
  const std::string config = R"({"file":")" + out + R"(","task-id":"task-1"})";

  EXPECT_TRUE(proxy
                  .Validate(Requested({"/zelk/mock/foo"}), {Publisher("mock-file", V("1.0.0"))},
                            EmptyTree(), {})
                  .empty());
  // Comparing the texts with an empty list, where a plain emptiness check would do, makes a
  // failure print the errors that came back.
  ASSERT_EQ(Texts(proxy.AttachPlugins("task-1", Requested({"/zelk/mock/foo"}, V("1.0.0")),
                                      {Publisher("mock-file", V("1.0.0"), config)}, EmptyTree())),
            std::vector<std::string>{});
  // Attaching through the proxy starts the plugins on the serving side, one instance for each of
  // the two subscribed plugins.
  EXPECT_EQ(f_.Instances("collector/mock/1.0.0"), 1);
  EXPECT_EQ(f_.Instances("publisher/mock-file/1.0.0"), 1);

  // The tag is given for the prefix /zelk and is expected on /zelk/mock/foo, which shows that the
  // tag table survives the trip and applies to metrics below its namespace.
  auto collected = proxy.CollectMetrics("task-1", {{"/zelk", {{"via", "proxy"}}}});
  ASSERT_TRUE(collected.errors.empty()) << Texts(collected.errors)[0];
  ASSERT_EQ(collected.metrics.size(), 1u);
  EXPECT_EQ(collected.metrics[0]->Namespace().String(), "/zelk/mock/foo");
  EXPECT_EQ(collected.metrics[0]->Tags()["via"], "proxy");

  // The proxy sends the major version alone: 1 reaches mock-file 1.0.0.
  auto errs = proxy.PublishMetrics(collected.metrics, Node(config)->TableCopy(), "task-1",
                                   "mock-file", V("1.0.0"));
  ASSERT_TRUE(errs.empty()) << errs[0].Text();
  // The publisher's output file is read back, so this proves that the metric reached the plugin
  // and not merely that the call returned no error.
  auto lines = PublishedLines(out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["metrics"][0]["namespace"], "/zelk/mock/foo");

  EXPECT_TRUE(proxy.DetachPlugins("task-1").empty());
  // The first detach removed the subscription, so the same call now reports that it is gone. The
  // error text crosses the wire unchanged.
  EXPECT_EQ(Texts(proxy.DetachPlugins("task-1")),
            std::vector<std::string>{"subscription does not exist"});
}

// Uses the bare stub to look at the raw replies. Each block has its own ClientContext because gRPC
// allows a context to serve one call.
TEST_F(ControlGRPCServerTest, FailuresTravelInTheReplies) {
  {
    ::grpc::ClientContext ctx;
    ::rpc::CollectMetricsRequest req;
    req.set_taskid("nope");
    ::rpc::CollectMetricsResponse reply;
    const auto status = stub_->CollectMetrics(&ctx, req, &reply);
    // An unknown task is a failure of plugin control, not of the call, hence OK here and the error
    // in the reply below.
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.metrics_size(), 0);
    ASSERT_EQ(reply.errors_size(), 1);
    EXPECT_EQ(reply.errors(0), "subscription does not exist");
  }
  {
    ::grpc::ClientContext ctx;
    ::rpc::PubProcMetricsRequest req;  // no Config at all
    req.set_pluginname("nope");
    // The number 2 becomes version 2.0.0 on the server, and the publisher type comes from the
    // method called, which together give the key publisher/nope/2.0.0 looked for in the error.
    req.set_pluginversion(2);
    ::rpc::ErrorReply reply;
    ASSERT_TRUE(stub_->PublishMetrics(&ctx, req, &reply).ok());
    ASSERT_EQ(reply.errors_size(), 1);
    EXPECT_NE(reply.errors(0).find("publisher/nope/2.0.0"), std::string::npos) << reply.errors(0);
  }
  {
    ::grpc::ClientContext ctx;
    ::rpc::ValidateDepsRequest req;
    ::rpc::ValidateDepsReply reply;
    // An empty request names no metrics and no plugins, so there is nothing to fail.
    ASSERT_TRUE(stub_->ValidateDeps(&ctx, req, &reply).ok());
    EXPECT_EQ(reply.errors_size(), 0);
  }
  {
    ::grpc::ClientContext ctx;
    ::rpc::UnsubscribeDepsRequest req;
    req.set_taskid("nope");
    ::rpc::UnsubscribeDepsReply reply;
    ASSERT_TRUE(stub_->UnsubscribeDeps(&ctx, req, &reply).ok());
    ASSERT_EQ(reply.errors_size(), 1);
    // This reply carries structured errors, so the text is read from error_string, unlike the
    // plain strings of the collect and publish replies.
    EXPECT_EQ(reply.errors(0).error_string(), "subscription does not exist");
  }
  {
    ::grpc::ClientContext ctx;
    ::common::Empty req;
    ::rpc::GetAutodiscoverPathsReply reply;
    ASSERT_TRUE(stub_->GetAutodiscoverPaths(&ctx, req, &reply).ok());
    EXPECT_EQ(reply.paths_size(), 0);
  }
}

// Builds the request by hand so that one namespace can hold the same key twice, then reads the tag
// back from the collected metric.
TEST_F(ControlGRPCServerTest, TheLaterOfTwoTagsOfOneKeyWins) {
  auto client = grpc::controlproxy::New("127.0.0.1", port_);
  ASSERT_TRUE(client);
  grpc::controlproxy::ControlProxy proxy(*client);
  ASSERT_TRUE(
      proxy.AttachPlugins("task-1", Requested({"/zelk/mock/bar"}), {}, EmptyTree()).empty());

  ::grpc::ClientContext ctx;
  ::rpc::CollectMetricsRequest req;
  req.set_taskid("task-1");
  // Indexing the protobuf map creates the /zelk entry, and the reference stays in use while both
  // entries are added to it.
  auto& map = (*req.mutable_alltags())["/zelk"];
  auto* first = map.add_entries();
  first->set_key("k");
  first->set_value("first");
  auto* second = map.add_entries();
  second->set_key("k");
  second->set_value("second");
  ::rpc::CollectMetricsResponse reply;
  ASSERT_TRUE(stub_->CollectMetrics(&ctx, req, &reply).ok());
  ASSERT_EQ(reply.errors_size(), 0) << reply.errors(0);
  ASSERT_EQ(reply.metrics_size(), 1);
  // The server assigns entries in list order, so "second" overwrites "first" before the tags reach
  // plugin control.
  EXPECT_EQ(reply.metrics(0).tags().at("k"), "second");
  EXPECT_TRUE(proxy.DetachPlugins("task-1").empty());
}

}  // namespace
}  // namespace zelk::control::v1
