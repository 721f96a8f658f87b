#include "plugins/zelk-plugin-collector-cri/collector.h"

#include <cxxabi.h>
#include <chrono>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/json/bind.h"
#include "pkg/json/json.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/sync/wait_group.h"
#include "plugins/zelk-plugin-collector-cri/client/client.h"
#include "plugins/zelk-plugin-collector-cri/cri/config/config.h"
#include "plugins/zelk-plugin-publisher-nuvalto/convert/rules.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::cri {
namespace {

namespace maps = nvutils::maps;

const std::vector<std::string> kPrefix = {"", "cri", "container"};

// "|cri|container|" followed by `name`.
std::string MetricName(std::string_view name) {
  std::string ns;
  for (const std::string& element : kPrefix) {
    ns += element;
    ns += '|';
  }
  ns += name;
  return ns;
}

// What every worker of one collect shares: read only, except the count of running workers.
struct Collection {
  std::shared_ptr<api::Client> cli;
  plugin::TagMap version_tags;
  std::shared_ptr<const maps::JSONFlattener> flattener;
  plugin::CollectContext* ctx = nullptr;
  pkg::sync::WaitGroup running;
};

class Worker {
 public:
  Worker(const Collection& c, std::string id)
      : c_(c), id_(std::move(id)), lg_(pkg::log::Entry().With("container-id", id_)) {}

  const pkg::log::Entry& log() const { return lg_; }

  void Run() {
    auto info = c_.cli->ContainerInfo(id_);
    if (!info) {
      lg_.WithError(info.error()).Warn("Failed to read container info");
      return;
    }
    tags_ = Tags(**info);
    const auto& i = **info;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch() -
                                      std::chrono::nanoseconds(i.GetCreatedAt()))
            .count();
    const std::pair<std::string_view, double> lifecycle[] = {
        {"uptime", now},
        {"created_at", static_cast<double>(i.GetCreatedAt())},
        {"started_at", static_cast<double>(i.GetStartedAt())},
        {"finished_at", static_cast<double>(i.GetFinishedAt())},
        {"exit_code", static_cast<double>(i.GetExitCode())},
    };
    for (const auto& [name, value] : lifecycle) {
      if (!Add(MetricName(name), value)) return;
    }
    auto stats = c_.cli->ContainerStats(id_);
    if (!stats) {
      lg_.WithError(stats.error()).Info("Failed to parse container stats as JSON");
      return;
    }
    auto table = c_.flattener->FlattenJSON(*stats, kPrefix);
    if (!table) {
      lg_.WithError(table.error()).Warn("Failed to read container stats to a map");
      return;
    }
    for (const auto& [ns, value] : *table) {
      if (auto number = Number(value)) {
        if (!Add(ns, *number)) return;
      } else if (lg_.Enabled(pkg::log::Level::kTrace)) {
        lg_.With("namespace", ns).With("value", Text(value)).Trace("Skipping non-numeric metric");
      }
    }
  }

 private:
  // The runtime's version, then the labels, the annotations, and the container's own state,
  // id and image, a later name replacing an earlier one.
  std::shared_ptr<const plugin::TagMap> Tags(const api::ContainerInfo& info) const {
    auto tags = std::make_shared<plugin::TagMap>(c_.version_tags);
    for (const auto& group : {info.GetLabels(), info.GetAnnotations()}) {
      for (const auto& [k, v] : group) tags->insert_or_assign(k, v);
    }
    tags->insert_or_assign("state", info.GetState());
    tags->insert_or_assign("id", id_);
    tags->insert_or_assign("image", info.GetImageRef());
    return tags;
  }

  // A value's plain text form read as a number: numbers as they are, texts that read as one;
  // booleans and null never do.
  static std::optional<double> Number(const maps::FlatValue& value) {
    if (const double* d = std::get_if<double>(&value)) return *d;
    if (const std::string* s = std::get_if<std::string>(&value)) {
      auto parsed = nuvalto::convert::ParseFloat(*s);
      if (parsed) return *parsed;
    }
    return std::nullopt;
  }
  static std::string Text(const maps::FlatValue& value) {
    if (const std::string* s = std::get_if<std::string>(&value)) return *s;
    if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
    return "<nil>";
  }

  bool Add(const std::string& ns, double value) {
    auto added = c_.ctx->AddMetric(ns, value, {plugin::MetricTags(tags_)});
    if (added) return true;
    lg_.WithError(added.error()).Warn("Failed to add metric");
    return false;
  }

  const Collection& c_;
  std::string id_;
  pkg::log::Entry lg_;
  std::shared_ptr<const plugin::TagMap> tags_;
};

// One container's worker under its guard: counted done first, then its crash, if any, logged.
void Work(const std::shared_ptr<Collection>& collection, const std::string& id) {
  Worker worker(*collection, id);
  std::exception_ptr crash;
  try {
    worker.Run();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    crash = std::current_exception();
  }
  // The collect may end as soon as the count reaches zero: nothing of its context is touched
  // after this.
  collection->running.Done();
  if (crash) {
    worker.log().Warn(pkg::recovery::StackTrace());
    worker.log()
        .With("error", pkg::recovery::CrashText(crash))
        .Warn("panic from container processing");
  }
}

Result<std::shared_ptr<collector>> Stored(const plugin::Context& ctx) {
  std::shared_ptr<collector> c;
  if (auto loaded = ctx.LoadTo(kStoreKey, &c); !loaded) return Unexpected(loaded.error());
  return c;
}

// One block-I/O entry of a statistics document.
struct ioData {
  int64_t Value = 0;
  std::string Op;
  std::string Device;
};

const pkg::json::Record<ioData>& ioDataRecord() {
  static const auto* record = new pkg::json::Record<ioData>(pkg::json::Record<ioData>("ioData")
                                                                .Field("value", &ioData::Value)
                                                                .Field("op", &ioData::Op)
                                                                .Field("device", &ioData::Device));
  return *record;
}

}  // namespace

Result<std::unique_ptr<api::Client>> NewRuntimeClient(std::string_view raw) {
  auto cfg = cri::config::Parse(raw);
  if (!cfg) return Unexpected(cfg.error());
  return client::New(cfg->Address, cfg->Timeout, cfg->Insecure, client::NewConn);
}

collectorPlugin::collectorPlugin(std::string version, ClientMaker make_client)
    : version_(std::move(version)), make_client_(std::move(make_client)) {}

Result<void> collectorPlugin::Load(plugin::Context& ctx) {
  auto cli = make_client_(ctx.RawConfig());
  if (!cli) return Unexpected(cli.error());
  ctx.Store(
      std::string(kStoreKey),
      std::make_shared<collector>(collector{.cli = std::shared_ptr<api::Client>(std::move(*cli))}));
  return {};
}

Result<void> collectorPlugin::Unload(plugin::Context& ctx) {
  auto c = Stored(ctx);
  if (!c) return Unexpected(c.error());
  (void)(*c)->cli->Close();
  return {};
}

Result<void> collectorPlugin::Collect(plugin::CollectContext& ctx) {
  auto c = Stored(ctx);
  if (!c) return Unexpected(c.error());
  const std::shared_ptr<api::Client>& cli = (*c)->cli;
  auto version = cli->Version();
  if (!version) return Unexpected(Wrapf(version.error(), "failed to get version: {}"));
  auto containers = cli->Containers();
  if (!containers) return Unexpected(Wrapf(containers.error(), "failed to get containers: {}"));

  auto flattener = std::shared_ptr<maps::JSONFlattener>(maps::DefaultJSONFlattener());
  flattener->SetSliceHandler(GroupBlockIO);
  // Shared by the workers, which may still hold it for a moment after the wait below ends.
  auto collection = std::make_shared<Collection>();
  collection->cli = cli;
  collection->version_tags = {
      {"version", (*version)->GetVersion()},
      {"runtime", (*version)->GetRuntimeName()},
      {"runtime-version", (*version)->GetRuntimeVersion()},
      {"runtime-api-version", (*version)->GetRuntimeApiVersion()},
  };
  collection->flattener = std::move(flattener);
  collection->ctx = &ctx;
  collection->running.Add(static_cast<int64_t>(containers->size()));
  size_t started = 0;
  try {
    for (const auto& container : *containers) {
      pkg::recovery::GoDetached("cri-container", pkg::log::Entry(),
                                [collection, id = container->GetId()] { Work(collection, id); });
      ++started;
    }
  } catch (...) {
    // No worker may outlive the collect's context: wait for those that started.
    collection->running.Add(-static_cast<int64_t>(containers->size() - started));
    collection->running.Wait();
    throw;
  }
  collection->running.Wait();
  return {};
}

Result<nvutils::maps::RawMembers> GroupBlockIO(std::string_view raw) {
  auto elements = maps::DefaultSliceHandler(raw);
  if (!elements) return Unexpected(elements.error());
  maps::RawMembers out;
  // Devices in the order they first appear, each with its operations.
  std::vector<std::pair<std::string, nlohmann::json>> devices;
  for (maps::RawMember& element : *elements) {
    ioData io;
    if (!pkg::json::Decode(element.text, io, ioDataRecord()) || io.Device.empty() ||
        io.Op.empty()) {
      out.push_back(std::move(element));
      continue;
    }
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const auto& d) { return d.first == io.Device; });
    if (it == devices.end()) {
      devices.emplace_back(io.Device, nlohmann::json::object());
      it = devices.end() - 1;
    }
    it->second[pkg::stringutils::AsciiLower(io.Op)] = io.Value;
  }
  // A device named like the position of an element kept whole shares its path: both are
  // walked, their values side by side under it.
  for (auto& [device, ops] : devices) {
    auto text = pkg::json::Marshal(ops);
    if (!text) {
      pkg::log::Entry().WithError(text.error()).Warn("Processing metrics slice failed");
      continue;
    }
    out.push_back({device, std::move(*text)});
  }
  return out;
}

}  // namespace zelk::plugins::cri
