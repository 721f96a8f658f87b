/*
 * Serves the controller, collector and publisher operations from memory: an operation whose hook
 * is set hands over to it, and the others give a plain default answer. MakeMetric and MakeChunks
 * build repeatable data for Collect to stream from `chunks`. StartInProcess and PluginChannel both
 * put such a plugin on an in-process channel, the first following the start order of a compiled-in
 * plugin. Hooks and `chunks` are read without a lock, so a test sets them before calls can arrive.
 */
#include "testing/pluginrpc/fake_plugin.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <utility>

#include "grpchan/status.h"

namespace zelk::testing::pluginrpc {

rpc::Reply<rpc::KillResponse> FakePlugin::Kill(const Ctx& ctx, const rpc::KillRequest& req) {
  if (on_kill) return on_kill(ctx, req);
  return std::make_unique<rpc::KillResponse>();
}

rpc::Reply<rpc::PingResponse> FakePlugin::Ping(const Ctx& ctx, const rpc::PingRequest& req) {
  // Counted before the hook is looked at, so replaced pings count too. Relaxed order is enough for
  // a bare count; it publishes no other data.
  pings.fetch_add(1, std::memory_order_relaxed);
  if (on_ping) return on_ping(ctx, req);
  return std::make_unique<rpc::PingResponse>();
}

Result<> FakePlugin::Collect(const rpc::CollectRequest& req, rpc::Collector_CollectServer& stream) {
  collects.fetch_add(1, std::memory_order_relaxed);
  if (on_collect) return on_collect(req, stream);
  // The list is only read, so a second Collect sends the same chunks again. The first failed Send
  // ends the stream with its error.
  for (const auto& chunk : chunks) {
    if (auto sent = stream.Send(chunk); !sent) return sent;
  }
  return {};
}

rpc::Reply<rpc::InfoResponse> FakePlugin::Info(const Ctx& ctx, const rpc::InfoRequest& req) {
  if (on_info) return on_info(ctx, req);
  auto out = std::make_unique<rpc::InfoResponse>();
  out->set_info(req.task_id());
  return out;
}

rpc::Reply<rpc::LoadCollectorResponse> FakePlugin::Load(const Ctx&,
                                                        const rpc::LoadCollectorRequest&) {
  return std::make_unique<rpc::LoadCollectorResponse>();
}

rpc::Reply<rpc::UnloadCollectorResponse> FakePlugin::Unload(const Ctx&,
                                                            const rpc::UnloadCollectorRequest&) {
  return std::make_unique<rpc::UnloadCollectorResponse>();
}

rpc::Reply<rpc::LoadPublisherResponse> FakePlugin::Load(const Ctx&,
                                                        const rpc::LoadPublisherRequest&) {
  return std::make_unique<rpc::LoadPublisherResponse>();
}

Result<> FakePlugin::Publish(rpc::Publisher_PublishServer& stream) {
  if (on_publish) return on_publish(stream);
  int metrics = 0;
  int chunks_read = 0;
  for (;;) {
    auto chunk = stream.Recv();
    if (!chunk) {
      // Eof is the normal end of the caller's stream and leads to the summary; another error is
      // passed back and no response is sent.
      if (!chunk.error().Is(grpchan::Eof())) return Fail(chunk.error());
      break;
    }
    ++chunks_read;
    metrics += chunk->metric_set_size();
  }
  rpc::PublishResponse out;
  out.add_warnings()->set_message(fmt::format("{} metrics in {} chunks", metrics, chunks_read));
  return stream.SendAndClose(out);
}

rpc::Reply<rpc::UnloadPublisherResponse> FakePlugin::Unload(const Ctx&,
                                                            const rpc::UnloadPublisherRequest&) {
  return std::make_unique<rpc::UnloadPublisherResponse>();
}

rpc::Metric MakeMetric(int i) {
  rpc::Metric m;
  for (const char* part : {"zelk", "host", "cpu"}) m.add_namespace_()->set_value(part);
  auto* dynamic = m.add_namespace_();
  dynamic->set_name("core");
  // The core repeats every 16 metrics: 3 and 19 share the namespace ending in "3", "usage" and
  // differ in value (1.5 and 9.5) and timestamp.
  dynamic->set_value(std::to_string(i % 16));
  dynamic->set_description("cpu core");
  m.add_namespace_()->set_value("usage");
  m.mutable_value()->set_v_double(i * 0.5);
  (*m.mutable_tags())["host"] = "node-1";
  (*m.mutable_tags())["region"] = "eu-west";
  (*m.mutable_tags())["plugin"] = "fake";
  m.mutable_timestamp()->set_sec(1'700'000'000 + i);
  m.mutable_timestamp()->set_nsec(123'456'789);
  m.set_unit("percent");
  m.set_description("cpu usage of one core");
  m.set_type(::pluginrpc::GAUGE);
  return m;
}

std::vector<rpc::CollectResponse> MakeChunks(int total, int per_chunk) {
  std::vector<rpc::CollectResponse> out;
  for (int i = 0; i < total; ++i) {
    // i = 0 opens the first chunk, so back() is valid from the start. MakeChunks(250, 100) gives
    // chunks of 100, 100 and 50; a total of 0 gives none. per_chunk must not be 0, as it is the
    // divisor.
    if (i % per_chunk == 0) out.emplace_back();
    *out.back().add_metric_set() = MakeMetric(i);
  }
  return out;
}

void StartInProcess(std::shared_ptr<FakePlugin> plugin, bool publisher, std::string handshake,
                    pkg::sync::Channel<std::string> handshake_queue,
                    pkg::sync::Channel<std::shared_ptr<grpchan::inprocgrpc::Channel>> channels,
                    const std::function<void()>& before_register) {
  auto ch = std::make_shared<grpchan::inprocgrpc::Channel>();
  // Must match the registrations below: the publisher or the collector, then the controller, which
  // makes two.
  ch->SetHandlersExpectations(2);
  handshake_queue.Send(std::move(handshake));
  handshake_queue.Close();
  // The receiver can hold the channel before a service is registered on it; `before_register` lets
  // a test stretch that moment and make calls within it.
  channels.Send(ch);
  if (before_register) before_register();
  if (publisher) {
    (void)rpc::RegisterHandlerPublisher(*ch, plugin);
  } else {
    (void)rpc::RegisterHandlerCollector(*ch, plugin);
  }
  (void)rpc::RegisterHandlerController(*ch, plugin);
}

PluginChannel& PluginChannel::RegisterControllerAndCollector() {
  // EXPECT_TRUE marks the test failed but carries on, so the next registration is still tried.
  EXPECT_TRUE(rpc::RegisterHandlerController(*ch, plugin));
  EXPECT_TRUE(rpc::RegisterHandlerCollector(*ch, plugin));
  return *this;
}

PluginChannel& PluginChannel::Register() {
  RegisterControllerAndCollector();
  EXPECT_TRUE(rpc::RegisterHandlerPublisher(*ch, plugin));
  return *this;
}

}  // namespace zelk::testing::pluginrpc
