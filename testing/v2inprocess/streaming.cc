#include "testing/v2inprocess/streaming.h"

#include <chrono>

namespace zelk::testing::v2inprocess {

namespace rpc = plugin_lib::v2::pluginrpc;
using namespace std::chrono_literals;

bool StreamingTasks::Stop() {
  for (const std::string& task : std::vector<std::string>(running_)) (void)Unload(task);
  for (auto& t : collects_) t.join();
  collects_.clear();
  if (!run_) return true;
  auto controller = rpc::NewControllerChannelClient(run_->Channel());
  const bool killed = controller->Kill(Deadline(), {}, {}).has_value();
  const bool ended = run_->Wait(20s) == std::optional<int>(0);
  run_.reset();
  return killed && ended;
}

pkg::sync::Context StreamingTasks::Deadline() {
  // The cancel functions stay for the program's life: a test's calls never outlive it.
  static auto* mu = new std::mutex();
  static auto* keep = new std::vector<pkg::sync::CancelFunc>();
  auto [ctx, cancel] = pkg::sync::WithTimeout(pkg::sync::Context(), 120s);
  std::lock_guard lock(*mu);
  keep->push_back(cancel);
  return ctx;
}

Result<void> StreamingTasks::Start(std::shared_ptr<plugin::StreamingCollector> collector,
                                   std::string name, std::string version, DaemonSettings settings) {
  auto run = Run::Start(std::move(collector), std::move(name), std::move(version), settings);
  if (!run) return Unexpected(run.error());
  run_ = std::move(*run);
  client_ = rpc::NewCollectorChannelClient(run_->Channel());
  return {};
}

Result<void> StreamingTasks::Load(const std::string& config, const std::string& task) {
  rpc::LoadCollectorRequest req;
  req.set_task_id(task);
  req.set_json_config(config);
  auto r = client_->Load(Deadline(), req, {});
  if (!r) return Unexpected(r.error());
  return {};
}

Result<void> StreamingTasks::Unload(const std::string& task) {
  rpc::UnloadCollectorRequest req;
  req.set_task_id(task);
  std::erase(running_, task);
  auto r = client_->Unload(Deadline(), req, {});
  if (!r) return Unexpected(r.error());
  return {};
}

void StreamingTasks::Collect(const std::string& task) {
  running_.push_back(task);
  auto stream = std::make_shared<Stream>();
  {
    std::lock_guard lock(mu_);
    streams_[task] = stream;
  }
  collects_.emplace_back([this, task, stream] {
    rpc::CollectRequest req;
    req.set_task_id(task);
    auto opened = client_->Collect(Deadline(), req, {});
    if (!opened) {
      std::lock_guard lock(mu_);
      stream->end = opened.error().Text();
    } else {
      while (true) {
        auto msg = (*opened)->Recv();
        std::lock_guard lock(mu_);
        if (!msg) {
          stream->end = msg.error().Text();
          break;
        }
        for (const auto& m : msg->metric_set()) {
          Got g;
          for (const auto& e : m.namespace_()) {
            g.ns += separator_;
            g.ns += e.name().empty() ? e.value() : "[" + e.name() + "=" + e.value() + "]";
          }
          g.value = m.value().v_string();
          g.tags = {m.tags().begin(), m.tags().end()};
          g.description = m.description();
          got_.push_back(std::move(g));
        }
      }
    }
    stream->ended.store(true);
  });
}

bool StreamingTasks::Ended(const std::string& task) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(task);
  return it != streams_.end() && it->second->ended.load();
}

std::string StreamingTasks::End(const std::string& task) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(task);
  return it == streams_.end() ? "" : it->second->end;
}

std::vector<Got> StreamingTasks::GotSoFar() {
  std::lock_guard lock(mu_);
  return got_;
}

}  // namespace zelk::testing::v2inprocess
