// What the plugin library's runner gets for a plugin compiled into the daemon: the plugin object
// in a wrapper of its kind that also carries the in-process hooks (the options, the logger for the
// whole run and the two queues on which the runner hands back the handshake and its in-process
// channel). The runner takes the plugin's own optional contracts (definitions, load, unload) from
// Unwrap.
//
//   auto data = std::make_shared<inprocData>(inprocData{options, channels, metas, logger});
//   auto w = std::make_shared<collector>(object, "mock", "1.0.0", data);
//   runner::StartCollector(w, w->Name(), "1.0.0");   // on a thread of its own
#pragma once

#include <memory>
#include <string>

#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"
#include "zelk-plugin-lib/v2/plugin/publisher.h"
#include "zelk-plugin-lib/v2/runner/runner.h"

namespace zelk::control::v2::plugin::inprocess {

namespace runner = plugin_lib::v2::runner;
namespace lib = plugin_lib::v2::plugin;

// The in-process data of one run.
struct inprocData {
  runner::Options opt;
  // Send ends of the two unbuffered hand-back queues.
  pkg::sync::Channel<runner::InProcessChannel> grpcChan{0};
  pkg::sync::Channel<std::string> metaCh{0};
  pkg::log::Entry logF;

  const runner::Options& Options() const { return opt; }
  const pkg::sync::Channel<runner::InProcessChannel>& GRPCChannel() const { return grpcChan; }
  const pkg::sync::Channel<std::string>& MetaChannel() const { return metaCh; }
  const pkg::log::Entry& Logger() const { return logF; }
};

// The part the three wrappers share: the plugin's name and version and the in-process data.
template <typename Held>
class wrapped : public runner::inProcessPlugin {
 public:
  wrapped(std::shared_ptr<Held> held, std::string name, std::string version,
          std::shared_ptr<const inprocData> data)
      : held_(std::move(held)),
        name_(std::move(name)),
        version_(std::move(version)),
        data_(std::move(data)) {}

  pkg::sync::Channel<runner::InProcessChannel> GRPCChannel() override {
    return data_->GRPCChannel();
  }
  pkg::log::Entry Logger() override { return data_->Logger(); }
  pkg::sync::Channel<std::string> MetaChannel() override { return data_->MetaChannel(); }
  std::string Name() override { return name_; }
  runner::Options Options() override { return data_->Options(); }
  runner::PluginObject Unwrap() override { return held_; }
  std::string Version() override { return version_; }

 protected:
  std::shared_ptr<Held> held_;

 private:
  std::string name_, version_;
  std::shared_ptr<const inprocData> data_;
};

class collector final : public lib::Collector, public wrapped<lib::Collector> {
 public:
  using wrapped::wrapped;
  Result<void> Collect(lib::CollectContext& ctx) override { return held_->Collect(ctx); }
};

class streamer final : public lib::StreamingCollector, public wrapped<lib::StreamingCollector> {
 public:
  using wrapped::wrapped;
  Result<void> StreamingCollect(lib::CollectContext& ctx) override {
    return held_->StreamingCollect(ctx);
  }
};

class publisher final : public lib::Publisher, public wrapped<lib::Publisher> {
 public:
  using wrapped::wrapped;
  Result<void> Publish(lib::PublishContext& ctx) override { return held_->Publish(ctx); }
};

}  // namespace zelk::control::v2::plugin::inprocess
