// What plugin control v2 tells the REST API about a plugin of API v2: one record per running
// instance when plugins are listed, one record without instances when a plugin file is uploaded.
// The REST API writes the record's JSON unchanged and reads it through the catalog and
// running-plugin views.
//
//   auto record = FromMetadata(*metadata);    // one instance entry
//   Result<std::string> json = record->MarshalJSON();
//   {"name":"mock","version":"1.0.0","type":"collector","runtime":"local","state":"running",
//    "binary":{"path":"/opt/...","check_sum":"<64 hex>"},"constraints":{...},
//    "load_timeout":30000000000,"ping_timeout_duration":6000000000,"log_level":"info",
//    "instances":[{"started_at":"...","grpc":{...},"profiling":{...},"stats":{...},
//                  "healthcheck":{...},"tasks":[{"task_id":"t1",...}]}]}
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/v2/registry/registry.h"
#include "core/plugin_views.h"
#include "mgmt/rest/api/plugins.h"
#include "pkg/json/writer.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::control::v2 {

struct pluginDetailsConstraintsType {
  int64_t InstancesLimit = 0;
  int64_t TasksLimit = 0;
};

struct pluginDetailsBinaryType {
  bool IsPackage = false;
  std::string Path;
  std::string CheckSum;  // 64 lower-case hexadecimal digits
  bool Signed = false;
  std::string Signature;  // lower-case hexadecimal, two digits per byte
};

struct pluginDetailsGRPCType {
  std::string RPCVersion;
  std::string IP;
  int64_t Port = 0;
  std::string CertPath, KeyPath, CACertPaths;
  bool TLSEnabled = false;
};

struct pluginDetailsProfilingType {
  bool Enabled = false;
  std::string Location;
};

struct pluginDetailsStatsType {
  bool Enabled = false;
  std::string IP;
  int64_t Port = 0;
};

struct pluginDetailsActionStatusType {
  std::string Action;
  std::string Status;
  std::string Error;
  std::chrono::nanoseconds ExecutionDuration{0};  // written as a duration text ("1.5ms")
  pkg::timefmt::TimePoint StartedAt = pkg::timefmt::kZeroTime;
  double SuccessRate = 0;
};

struct pluginDetailsHealthCheckType {
  uint64_t RestartCount = 0;
  std::optional<pluginDetailsActionStatusType> LastSuccess;
  std::optional<pluginDetailsActionStatusType> LastFailure;
};

struct pluginDetailsTaskType {
  std::string TaskID;
  pkg::timefmt::TimePoint StartedAt = pkg::timefmt::kZeroTime;
  // Never filled here, always written.
  pkg::timefmt::TimePoint RestartedAt = pkg::timefmt::kZeroTime;
  int64_t ReloadedCount = 0;
  std::string State, Href, MasterTaskID, MasterTaskHref;
  std::optional<pluginDetailsActionStatusType> LastSuccess;
  std::vector<pluginDetailsActionStatusType> LastFailures;
};

struct pluginDetailsInstanceType {
  pkg::timefmt::TimePoint StartedAt = pkg::timefmt::kZeroTime;
  std::optional<pluginDetailsGRPCType> GRPC;
  std::optional<pluginDetailsProfilingType> Profiling;
  std::optional<pluginDetailsStatsType> Stats;
  pluginDetailsHealthCheckType HealthCheck;
  std::vector<pluginDetailsTaskType> Tasks;
};

class pluginDetailsResponseType final : public core::CatalogedPluginV2,
                                        public core::AvailablePlugin,
                                        public mgmt::rest::api::PluginRecord {
 public:
  std::string Name_;
  pkg::semverutil::Version Version_;
  core::plugin::PluginType Type = core::plugin::PluginType::kCollector;
  core::plugin::RuntimeKind Runtime = core::plugin::RuntimeKind::kLocal;
  core::plugin::PluginState State = core::plugin::PluginState::kInvalid;
  std::optional<pluginDetailsBinaryType> Binary;
  std::string Uri;
  pluginDetailsConstraintsType Constraints;
  std::chrono::nanoseconds LoadTimeout{0};
  std::chrono::nanoseconds PingTimeoutDuration{0};
  std::string LogLevel;
  std::vector<pluginDetailsInstanceType> Instances;  // written as null when empty

  // The record as REST API v3 answers it for a version-2 plugin.
  void WriteJson(pkg::json::Writer& w) const override;
  Result<std::string> MarshalJSON() const;

  // The views.
  std::string Name() const override { return Name_; }
  std::string TypeName() const override;
  pkg::semverutil::Version Version() const override { return Version_; }
  bool IsSigned() const override { return Binary && Binary->Signed; }
  std::optional<pkg::timefmt::TimePoint> LoadedTimestamp() const override;
  std::string PluginPath() const override { return Binary ? Binary->Path : std::string(); }
  std::shared_ptr<const core::cpolicy::ConfigPolicy> Policy() const override { return nullptr; }
  std::string Status() const override;
  int64_t HitCount() const override { return 0; }
  std::optional<pkg::timefmt::TimePoint> LastHitTimestamp() const override;
  core::plugin::RuntimeKind RuntimeKind() const override { return Runtime; }
  uint32_t ID() const override { return 0; }
  bool IsRemote() const override { return !Uri.empty(); }
  pkg::timefmt::TimePoint LastHit() const override { return pkg::timefmt::kZeroTime; }
  std::string PProfPort() const override { return {}; }
};

// Lower-case hexadecimal, two digits per byte.
std::string Hex(std::string_view bytes);

// The record of one running instance, with exactly one instance entry.
std::shared_ptr<pluginDetailsResponseType> FromMetadata(const registry::PluginMetadata& m);

}  // namespace zelk::control::v2
