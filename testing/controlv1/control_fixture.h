// Helpers for the tests of plugin control v1 as a module: a control section for tests (listener on
// a free loopback port, folders inside the test's temporary folder), launcher scripts that run the
// test plugin programs of testing/plugins with chosen settings, the requested metrics and workflow
// nodes a version-1 task hands the control, the publisher's output file, and a publish/subscribe
// channel that records what it is given.
//
//   ControlFixture f;                         // a started control, trust level 0
//   auto lp = f.LoadProgram("mock", MockCollectorPath(), MockEnv(R"({"version":2})"));
//   auto errs = f.control->SubscribeDeps("task-1", Requested({"/zelk/mock/foo"}), {}, EmptyTree());
//   ...                                       // the destructor stops the control
//
// For tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/v1/control.h"
#include "control/v1/plugin/available_plugins.h"
#include "core/cdata/node.h"
#include "core/cdata/tree.h"
#include "core/control/config.h"
#include "core/events/pubsub_channel.h"
#include "core/requested_plugin.h"
#include "pkg/log/log.h"
#include "scheduler/workflow/metric.h"
#include "scheduler/workflow/node.h"
#include "testing/controlv1/manager_fixtures.h"
#include "testing/plugins/plugin_process.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::testing::controlv1 {

using ::zelk::control::v1::pluginControl;

inline std::string MockEnv(std::string_view json) {
  return "ZELK_MOCK_COLLECTOR=" + std::string(json);
}
inline std::string StreamEnv(std::string_view json) {
  return "ZELK_MOCK_STREAM_COLLECTOR=" + std::string(json);
}
inline std::string ProcessorEnv(std::string_view json) {
  return "ZELK_PASSTHROUGH_PROCESSOR=" + std::string(json);
}
inline std::string PublisherEnv(std::string_view json) {
  return "ZELK_FILE_PUBLISHER=" + std::string(json);
}

inline pkg::semverutil::Version V(std::string_view text) {
  return pkg::semverutil::FromString(text).value();
}

// The control section tests use: listener on 127.0.0.1 and a port the system picks, temporary
// copies and uploads inside `dir`, trust level 0, a 20 s load time-out.
inline std::shared_ptr<core::control::Config> TestConfig(const std::string& dir) {
  auto cfg = std::make_shared<core::control::Config>(core::control::GetDefaultConfig());
  cfg->ListenAddr = "127.0.0.1";
  cfg->ListenPort = 0;
  cfg->TempDirPath = dir;
  cfg->PluginUploadPath = dir + "/uploaded";
  cfg->PluginTrust = 0;
  cfg->PluginLoadTimeout = std::chrono::seconds(20);
  cfg->MaxPluginRestarts = -1;
  return cfg;
}

// Requested metrics of a task: namespace texts, all at `version` (none: the newest).
inline scheduler::plugin::RequestedMetrics Requested(
    const std::vector<std::string>& namespaces,
    pkg::semverutil::Version version = pkg::semverutil::Version{}) {
  scheduler::plugin::RequestedMetrics out;
  for (const auto& text : namespaces) {
    out.push_back(std::make_shared<scheduler::workflow::metric>(
        scheduler::workflow::NamespaceFromText(text), version));
  }
  return out;
}

// A configuration node from a JSON object.
inline std::shared_ptr<core::cdata::ConfigDataNode> Node(std::string_view json) {
  auto node = core::cdata::ConfigDataNode::New();
  if (auto r = node->UnmarshalJSON(json); !r) ADD_FAILURE() << r.error().Text();
  return node;
}

inline std::shared_ptr<scheduler::workflow::PublishNode> Publisher(std::string name,
                                                                   pkg::semverutil::Version version,
                                                                   std::string_view config = "{}") {
  return std::make_shared<scheduler::workflow::PublishNode>(
      std::move(name), "", core::plugin::RuntimeKind::kLocal, std::move(version), Node(config), "");
}

inline std::shared_ptr<scheduler::workflow::ProcessNode> Processor(std::string name,
                                                                   pkg::semverutil::Version version,
                                                                   std::string_view config = "{}") {
  return std::make_shared<scheduler::workflow::ProcessNode>(
      std::move(name), "", core::plugin::RuntimeKind::kLocal, std::move(version), Node(config), "");
}

inline scheduler::plugin::ConfigTree EmptyTree() {
  return std::make_shared<const core::cdata::ConfigDataTree>();
}

// The error texts of a list of field-carrying errors.
inline std::vector<std::string> Texts(const core::serror::ZelkErrors& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e ? e->Error() : "<nil>");
  return out;
}
inline std::vector<std::string> Texts(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Text());
  return out;
}

// The JSON lines the file publisher wrote to `path` so far.
inline std::vector<nlohmann::json> PublishedLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

// A publish/subscribe channel that keeps every publication.
class CapturingChannel final : public core::events::PubSubChannel {
 public:
  Result<void> Close() override { return {}; }
  void Publish(std::string_view topic, const core::events::Messageable& m) override {
    std::lock_guard lock(mu_);
    published_.emplace_back(topic, m.ToMessages().size());
  }
  pkg::sync::Channel<core::events::ChannelMessage> Subscribe(std::string_view) override {
    return pkg::sync::Channel<core::events::ChannelMessage>(1);
  }
  // (topic, number of messages) per publication.
  std::vector<std::pair<std::string, size_t>> Published() const {
    std::lock_guard lock(mu_);
    return published_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, size_t>> published_;
};

// A control built from TestConfig (changed by `change` first), started unless asked otherwise,
// with a log sink; the destructor stops it and checks that no plugin process is left.
class ControlFixture {
 public:
  explicit ControlFixture(const std::function<void(core::control::Config&)>& change = {},
                          bool start = true)
      : sink(pkg::log::CaptureForTest()), config(TestConfig(dir.path())) {
    if (change) change(*config);
    control = control::v1::New(config);
    control->BindEventsChannel(channel);
    if (start) {
      auto r = control->Start();
      EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    }
  }
  ~ControlFixture() {
    control->Stop();
    EXPECT_TRUE(Eventually([] { return ChildPids().empty(); })) << "a plugin process was left";
  }
  ControlFixture(const ControlFixture&) = delete;
  ControlFixture& operator=(const ControlFixture&) = delete;

  // A launcher script `name` in the test's folder that runs `program` with `env`.
  std::string Launcher(const std::string& name, const std::string& program,
                       const std::string& env) const {
    WriteLauncher(dir.path(), name, program, env);
    return dir.File(name);
  }

  // Loads the file at `path` (with its signature file, when there is one) as Autoload would.
  control::v1::PluginResult LoadFile(const std::string& path) {
    auto rp = core::NewRequestedPlugin(path, "", std::nullopt, false);
    if (!rp) {
      ADD_FAILURE() << rp.error().Text();
      return std::unexpected(core::serror::New(rp.error()));
    }
    if (auto r = rp->ReadSignatureFile(); !r) ADD_FAILURE() << r.error().Text();
    return control->Load(std::move(*rp));
  }

  // Writes a launcher and loads it; a failure fails the test.
  std::shared_ptr<core::CatalogedPlugin> LoadProgram(const std::string& name,
                                                     const std::string& program,
                                                     const std::string& env) {
    auto lp = LoadFile(Launcher(name, program, env));
    if (!lp) {
      ADD_FAILURE() << "loading " << name << ": " << lp.error()->Error();
      return nullptr;
    }
    return *lp;
  }

  // The running instances of a plugin key.
  int Instances(const std::string& key) const {
    auto [pool, err] = control->PluginRunner().AvailablePlugins()->getPool(key);
    return pool ? pool->Count() : 0;
  }

  TempDir dir;
  std::shared_ptr<pkg::log::MemorySink> sink;
  std::shared_ptr<core::control::Config> config;
  std::shared_ptr<CapturingChannel> channel = std::make_shared<CapturingChannel>();
  std::shared_ptr<pluginControl> control;
};

}  // namespace zelk::testing::controlv1
