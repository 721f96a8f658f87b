#include "zelk-plugin-lib/v1/plugin/stream_proxy.h"

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "testing/pluginlibv1/scripted_stream.h"

namespace zelk::plugin_lib::v1::plugin {
namespace {

namespace sync = pkg::sync;
using std::chrono::seconds;
using ::zelk::testing::pluginlibv1::Metrics;
using ::zelk::testing::pluginlibv1::ScriptedStream;
using ::zelk::testing::pluginlibv1::StreamSide;

class StreamProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = pkg::log::CaptureForTest();
    plugin_ = std::make_shared<ScriptedStream>();
    proxy_ = std::make_unique<StreamProxy>(std::make_shared<PluginProxy>(plugin_), plugin_, 0,
                                           seconds(10));
    ::grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(proxy_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = rpc::StreamCollector::NewStub(::grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    plugin_->end.Close();
    server_->Shutdown();
    proxy_.reset();
  }

  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::shared_ptr<ScriptedStream> plugin_;
  std::unique_ptr<StreamProxy> proxy_;
  std::unique_ptr<::grpc::Server> server_;
  std::unique_ptr<rpc::StreamCollector::Stub> stub_;
};

TEST_F(StreamProxyTest, RequestsRepliesAndErrorsFlowBothWays) {
  ::grpc::ClientContext ctx;
  ctx.AddMetadata("task-id", "task-7");
  auto stream = stub_->StreamMetrics(&ctx);
  rpc::CollectArg arg;
  arg.mutable_metrics_arg()->add_metrics()->add_namespace_()->set_value("a");
  arg.set_maxmetricsbuffer(2);
  ASSERT_TRUE(stream->Write(arg));
  auto side = plugin_->sessions.Recv();
  ASSERT_TRUE(side);
  auto req = side->requests.Recv();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->size(), 1u);
  EXPECT_EQ(proxy_->settings().max_metrics_buffer.load(), 2);

  ASSERT_TRUE(side->metrics.Send(Metrics(2)));
  rpc::CollectReply reply;
  ASSERT_TRUE(stream->Read(&reply));
  EXPECT_EQ(reply.metrics_reply().metrics_size(), 2);
  ASSERT_TRUE(side->errors.Send("disk full"));
  ASSERT_TRUE(stream->Read(&reply));
  EXPECT_FALSE(reply.has_metrics_reply());
  EXPECT_EQ(reply.error().error(), "disk full");

  // The task id came from the call's metadata.
  auto started = sink_->WithMessage("starting routine for sending metrics");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].fields.at("task-id").AsString(), "task-7");

  // Closing the daemon's side tells the plugin that no request will come.
  stream->WritesDone();
  EXPECT_FALSE(side->requests.Recv());
  plugin_->end.Close();
  EXPECT_FALSE(stream->Read(&reply));
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(StreamProxyTest, PluginFailureIsTheCallStatusAndCancelEndsThePlugin) {
  plugin_->body = [](const StreamSide& s) -> Result<void> {
    // A request makes the plugin fail; the end of the call ends it without error.
    std::optional<std::vector<Metric>> r;
    sync::Select().Recv(s.requests, &r).Done(s.ctx).Run();
    if (r) return Fail("collector gave up");
    return {};
  };
  {
    ::grpc::ClientContext ctx;
    auto stream = stub_->StreamMetrics(&ctx);
    rpc::CollectArg arg;
    arg.mutable_metrics_arg();
    ASSERT_TRUE(stream->Write(arg));
    rpc::CollectReply reply;
    EXPECT_FALSE(stream->Read(&reply));
    ::grpc::Status st = stream->Finish();
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "collector gave up");
  }
  ::grpc::ClientContext ctx;
  auto stream = stub_->StreamMetrics(&ctx);
  ASSERT_TRUE(plugin_->sessions.Recv());  // the first
  auto side = plugin_->sessions.Recv();
  ASSERT_TRUE(side);
  ctx.TryCancel();
  EXPECT_TRUE(side->ctx.WaitFor(seconds(10)));
  EXPECT_EQ(stream->Finish().error_code(), ::grpc::StatusCode::CANCELLED);
}

TEST_F(StreamProxyTest, TwoStreamsAtOnceKeepTheirMetricsApart) {
  ::grpc::ClientContext ctx_a, ctx_b;
  auto a = stub_->StreamMetrics(&ctx_a);
  auto side_a = plugin_->sessions.Recv();
  auto b = stub_->StreamMetrics(&ctx_b);
  auto side_b = plugin_->sessions.Recv();
  ASSERT_TRUE(side_a && side_b);
  ASSERT_TRUE(side_b->metrics.Send(Metrics(3)));
  ASSERT_TRUE(side_a->metrics.Send(Metrics(1)));
  rpc::CollectReply ra, rb;
  ASSERT_TRUE(a->Read(&ra));
  ASSERT_TRUE(b->Read(&rb));
  EXPECT_EQ(ra.metrics_reply().metrics_size(), 1);
  EXPECT_EQ(rb.metrics_reply().metrics_size(), 3);
  plugin_->end.Close();
  EXPECT_TRUE(a->Finish().ok());
  EXPECT_TRUE(b->Finish().ok());
}

TEST_F(StreamProxyTest, MetricTypesWithAnUnsupportedValueFail) {
  class Types final : public StreamCollector {
   public:
    Result<ConfigPolicy> GetConfigPolicy() override { return ConfigPolicy(); }
    Result<std::vector<Metric>> GetMetricTypes(Config) override {
      std::vector<Metric> out(1);
      out[0].Data = int16_t{3};
      return out;
    }
    Result<void> StreamMetrics(const sync::Context&, sync::Channel<std::vector<Metric>>,
                               sync::Channel<std::vector<Metric>>,
                               sync::Channel<std::string>) override {
      return {};
    }
  };
  auto plugin = std::make_shared<Types>();
  StreamProxy proxy(std::make_shared<PluginProxy>(plugin), plugin, 0, seconds(10));
  ::grpc::ServerContext ctx;
  rpc::MetricsReply reply;
  rpc::GetMetricTypesArg arg;
  ::grpc::Status st = proxy.GetMetricTypes(&ctx, &arg, &reply);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "unsupported type: 3 given in metric data");
}

}  // namespace
}  // namespace zelk::plugin_lib::v1::plugin
