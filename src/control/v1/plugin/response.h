// What a plugin of API v1 tells the daemon when it starts: the handshake response (one JSON
// line on its standard output, or the answer to a GET of a remote plugin's URI) with the plugin's
// metadata, the number sets they use, and MetricType, the plain metric record the v1 machinery
// hands on.
//
//   Response response;
//   if (auto r = UnmarshalJSON(line, response); !r) ...   // keys matched without regard to case
//   response.Meta.Version;                                // 2 announced as a number reads 2.0.0
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/metric/metric.h"
#include "core/metric/namespace.h"
#include "core/plugin/types.h"
#include "pkg/errors/errors.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"

namespace zelk::pkg::json {
class Writer;
}  // namespace zelk::pkg::json

namespace zelk::control::v1::plugin {

// How a pool of instances picks the instance that serves a call.
enum class RoutingStrategyType : int {
  kLeastRecentlyUsed = 0,
  kSticky = 1,
};

// "least-recently-used", "sticky"; the empty text for any other value.
std::string_view String(RoutingStrategyType t);

// How the daemon calls a plugin.
enum class rpcType : int {
  kGRPC = 2,
  kGRPCStream = 3,
};

// "gRPC", "gRPC-stream"; "unknown RPC type" for any other value.
std::string_view String(rpcType t);

// 0 is success; every other value means the plugin failed to start.
enum class PluginResponseState : int {
  kPluginSuccess = 0,
  kPluginFailure = 1,
};

// The plugin's metadata, the "Meta" of the handshake response.
struct PluginMeta {
  std::string Name{};
  pkg::semverutil::Version Version{};
  pkg::semverutil::Version RPCVersion{};
  core::plugin::PluginType Type = core::plugin::PluginType::kCollector;
  rpcType RPCType = rpcType{0};
  std::vector<std::string> AcceptedContentTypes{};
  std::vector<std::string> ReturnedContentTypes{};
  int ConcurrencyCount = 0;
  bool Exclusive = false;
  bool Unsecure = false;
  std::chrono::nanoseconds CacheTTL{0};
  RoutingStrategyType RoutingStrategy = RoutingStrategyType::kLeastRecentlyUsed;
  bool TLSEnabled = false;
};

// Replaces `meta` with the metadata of one JSON object (keys matched without regard to case,
// unknown keys ignored, absent ones zero). "Version" and "RPCVersion" may be numbers or texts: a
// number is read in its shortest form (2 as "2", 1000000 as "1e+06"), an absent or null value as
// "<nil>", and the text goes through the tolerant version reader. Fails with "cannot unmarshal
// json: <reader error>", "cannot parse plugin version semver: <error>" or "cannot parse RPC
// version semver: <error>".
Result<> UnmarshalJSON(std::string_view text, PluginMeta& meta);

// The handshake response.
struct Response {
  // Empty (version 0.0.0, every number 0) when the response has no "Meta".
  PluginMeta Meta{};
  // "host:port" of the plugin's RPC server.
  std::string ListenAddress{};
  // The plugin's profiling port, "0" when profiling is off.
  std::string PprofAddress{};
  // Read and kept; nothing acts on it. A secret: never log it.
  std::string Token{};
  core::plugin::PluginType Type = core::plugin::PluginType::kCollector;
  PluginResponseState State = PluginResponseState::kPluginSuccess;
  // Why the plugin failed, when State is not 0.
  std::string ErrorMessage{};
  // The RSA public key object as its JSON text (empty when absent or null); accepted, not used.
  std::string PublicKey{};
};

// Reads one JSON value into `response` over its current fields (keys matched without regard to
// case, unknown keys ignored). A value of the wrong type fails with the reader's text ("json:
// cannot unmarshal string into Go struct field Response.ListenAddress of type string"); "Meta"
// fails as UnmarshalJSON of PluginMeta does.
Result<> UnmarshalJSON(std::string_view text, Response& response);

// A plain metric record. Plugin control v1 uses it to hand on a copy of a metric with a new tag
// table.
class MetricType final : public core::metric::Metric {
 public:
  core::metric::Namespace Namespace_;
  pkg::timefmt::TimePoint LastAdvertisedTime_ = pkg::timefmt::kZeroTime;
  pkg::semverutil::Version Version_;
  std::shared_ptr<core::cdata::ConfigDataNode> Config_;
  pkg::value::Value Data_;
  core::metric::Tags Tags_;
  std::string Unit_{};
  std::string Description_{};
  pkg::timefmt::TimePoint Timestamp_ = pkg::timefmt::kZeroTime;

  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return Config_; }
  pkg::value::Value Data() const override { return Data_; }
  std::string Description() const override { return Description_; }
  pkg::timefmt::TimePoint LastAdvertisedTime() const override { return LastAdvertisedTime_; }
  core::metric::Namespace Namespace() const override { return Namespace_; }
  core::metric::Tags Tags() const override { return Tags_; }
  pkg::timefmt::TimePoint Timestamp() const override { return Timestamp_; }
  std::string Unit() const override { return Unit_; }
  pkg::semverutil::Version Version() const override { return Version_; }

  // Replaces the data.
  void AddData(pkg::value::Value data) { Data_ = std::move(data); }

  // {"namespace":[{"Value":..,"Description":..,"Name":..},...],"last_advertised_time":<RFC 3339
  // with nanoseconds>,"version":"1.0.0","config":<node or null>,"data":<value>,"tags":{...},
  // "Unit_":..,"description":..,"timestamp":..}. An empty namespace or tag table is null; bytes
  // data is written in base64. Fails when the data or the configuration holds a NaN or infinity.
  Result<std::string> MarshalJSON() const;
};

// Writes a metric's data as JSON: numbers, texts, booleans and null as such, bytes in base64,
// lists as arrays and maps and records as objects.
void WriteDataJson(pkg::json::Writer& w, const pkg::value::Value& data);

}  // namespace zelk::control::v1::plugin
