/*
 * Plays a plugin that a test can both script and inspect. Hooks decide how operations end, while
 * the Load calls, the collector's Unload and the default Publish store what they receive under
 * mu_. The getters return copies taken under the same lock, so a test may read them while calls
 * are running. Kill closes `killed`, on which the program's main waits before it shuts the server
 * down.
 */
#include "testing/pluginrpcfake/scripted_plugin.h"

#include <fmt/core.h>

#include <utility>

#include "grpchan/status.h"

namespace zelk::testing::pluginrpcfake {

// Turns a hook's bare result into a reply: an error passes through, and success becomes an empty
// T. Hooks without a message to return can then stay simple.
template <typename T>
static rpc::Reply<T> Answer(const Result<>& r) {
  if (!r) return Fail(r.error());
  return std::make_unique<T>();
}

rpc::Reply<rpc::KillResponse> ScriptedPlugin::Kill(const Ctx& ctx, const rpc::KillRequest&) {
  kills.fetch_add(1);
  Result<> r = on_kill ? on_kill(ctx) : Result<>();
  // Closed after the hook has returned, so a waiter does not shut the server down under a running
  // hook, and closed even when the hook failed.
  killed.Close();
  return Answer<rpc::KillResponse>(r);
}

rpc::Reply<rpc::PingResponse> ScriptedPlugin::Ping(const Ctx& ctx, const rpc::PingRequest&) {
  pings.fetch_add(1);
  return Answer<rpc::PingResponse>(on_ping ? on_ping(ctx) : Result<>());
}

Result<> ScriptedPlugin::Collect(const rpc::CollectRequest& req,
                                 rpc::Collector_CollectServer& stream) {
  collects.fetch_add(1);
  if (on_collect) return on_collect(req, stream);
  for (const auto& chunk : chunks) {
    // A failed Send ends the call at once, and its error becomes the result of the stream.
    if (auto sent = stream.Send(chunk); !sent) return sent;
  }
  return {};
}

rpc::Reply<rpc::InfoResponse> ScriptedPlugin::Info(const Ctx&, const rpc::InfoRequest& req) {
  if (on_info) return on_info(req);
  auto out = std::make_unique<rpc::InfoResponse>();
  out->set_info(req.task_id());
  return out;
}

rpc::Reply<rpc::LoadCollectorResponse> ScriptedPlugin::Load(const Ctx&,
                                                            const rpc::LoadCollectorRequest& req) {
  {
    // The lock ends with this block, before the hook runs, so a hook may call the getters without
    // a deadlock. The request is stored first, so a load the hook refuses is listed too.
    std::lock_guard lock(mu_);
    collector_loads_.push_back(req);
  }
  return Answer<rpc::LoadCollectorResponse>(on_collector_load ? on_collector_load(req)
                                                              : Result<>());
}

rpc::Reply<rpc::UnloadCollectorResponse> ScriptedPlugin::Unload(
    const Ctx&, const rpc::UnloadCollectorRequest& req) {
  {
    std::lock_guard lock(mu_);
    collector_unloads_.push_back(req.task_id());
  }
  return Answer<rpc::UnloadCollectorResponse>(on_collector_unload ? on_collector_unload(req)
                                                                  : Result<>());
}

rpc::Reply<rpc::LoadPublisherResponse> ScriptedPlugin::Load(const Ctx&,
                                                            const rpc::LoadPublisherRequest& req) {
  {
    std::lock_guard lock(mu_);
    publisher_loads_.push_back(req);
  }
  return Answer<rpc::LoadPublisherResponse>(on_publisher_load ? on_publisher_load(req)
                                                              : Result<>());
}

rpc::Reply<rpc::UnloadPublisherResponse> ScriptedPlugin::Unload(
    const Ctx&, const rpc::UnloadPublisherRequest& req) {
  // Unlike the collector's Unload, this stores nothing; a test sees the request only through the
  // hook.
  return Answer<rpc::UnloadPublisherResponse>(on_publisher_unload ? on_publisher_unload(req)
                                                                  : Result<>());
}

Result<> ScriptedPlugin::Publish(rpc::Publisher_PublishServer& stream) {
  // A hook takes over the whole stream, reading included, so nothing is added to Published() or
  // PublishChunkSizes().
  if (on_publish) return on_publish(stream);
  int metrics = 0;
  int chunks_read = 0;
  for (;;) {
    auto chunk = stream.Recv();
    if (!chunk) {
      if (!chunk.error().Is(grpchan::Eof())) return Fail(chunk.error());
      break;
    }
    ++chunks_read;
    metrics += chunk->metric_set_size();
    // Locked for each chunk and not across Recv, so getters do not wait on a slow sender and can
    // show progress in mid-stream. Two streams at once may interleave their chunks in the shared
    // lists.
    std::lock_guard lock(mu_);
    publish_chunk_sizes_.push_back(chunk->metric_set_size());
    // The chunk is dropped after this pass, so its metrics are moved out instead of copied.
    for (auto& m : *chunk->mutable_metric_set()) published_.push_back(std::move(m));
  }
  // Chunks of 100, 100 and 50 metrics give "250 metrics in 3 chunks". The counts are local to this
  // call, while the stored lists grow over all calls.
  rpc::PublishResponse out;
  *out.add_warnings() =
      MakeWarning(fmt::format("{} metrics in {} chunks", metrics, chunks_read), 1'700'000'000);
  return stream.SendAndClose(out);
}

std::vector<rpc::LoadCollectorRequest> ScriptedPlugin::CollectorLoads() const {
  std::lock_guard lock(mu_);
  return collector_loads_;
}

std::vector<std::string> ScriptedPlugin::CollectorUnloads() const {
  std::lock_guard lock(mu_);
  return collector_unloads_;
}

std::vector<rpc::LoadPublisherRequest> ScriptedPlugin::PublisherLoads() const {
  std::lock_guard lock(mu_);
  return publisher_loads_;
}

std::vector<int> ScriptedPlugin::PublishChunkSizes() const {
  std::lock_guard lock(mu_);
  return publish_chunk_sizes_;
}

std::vector<rpc::Metric> ScriptedPlugin::Published() const {
  std::lock_guard lock(mu_);
  return published_;
}

rpc::Warning MakeWarning(std::string message, int64_t sec, int64_t nsec) {
  rpc::Warning w;
  w.set_message(std::move(message));
  w.mutable_timestamp()->set_sec(sec);
  w.mutable_timestamp()->set_nsec(nsec);
  return w;
}

}  // namespace zelk::testing::pluginrpcfake
