#include "control/v2/plugin/data/response.h"

#include <nlohmann/json.hpp>

#include "pkg/json/bind.h"
#include "pkg/json/json.h"

namespace zelk::control::v2::plugin::data {

namespace json = pkg::json;
using core::plugin::PluginType;

namespace {

json::Codec<PluginType> TypeCodec() {
  json::Codec<int> ints = json::IntCodec<int>().Named("types.PluginType");
  return json::Codec<PluginType>(
      "types.PluginType",
      [ints](const nlohmann::json& v, PluginType& out, json::DecodeState& st, std::string_view) {
        int x = static_cast<int>(out);
        ints.Decode(v, x, st);
        out = static_cast<PluginType>(x);
      });
}

// A version is a JSON text read strictly: major, minor and patch must all be there.
json::Codec<pkg::semverutil::Version> VersionCodec() {
  return json::Custom<pkg::semverutil::Version>(
      "semver.Version", [](const nlohmann::json& v, pkg::semverutil::Version& out) -> Result<> {
        if (v.is_null()) return {};
        if (!v.is_string()) {
          return Failf("json: cannot unmarshal {} into Go value of type string", json::KindName(v));
        }
        auto parsed = pkg::semverutil::Parse(v.get<std::string>());
        if (!parsed) return Fail(parsed.error());
        out = std::move(*parsed);
        return {};
      });
}

const json::Record<Response>& ResponseRecord() {
  using R = Response;
  static const auto* r = new json::Record<R>(
      json::Record<R>("Response")
          .Field("Meta", &R::Meta,
                 json::Record<R::MetaSection>("MetaSection")
                     .Field("RPCVersion", &R::MetaSection::RPCVersion))
          .Field("Plugin", &R::Plugin,
                 json::Record<R::PluginSection>("PluginSection")
                     .Field("Name", &R::PluginSection::Name)
                     .Field("Version", &R::PluginSection::Version, VersionCodec())
                     .Field("Type", &R::PluginSection::Type, TypeCodec()))
          .Field("Constraints", &R::Constraints,
                 json::Record<R::ConstraintsSection>("ConstraintsSection")
                     .Field("InstancesLimit", &R::ConstraintsSection::InstancesLimit)
                     .Field("TasksLimit", &R::ConstraintsSection::TasksLimit))
          .Field("GRPC", &R::GRPC,
                 json::Record<R::GRPCSection>("GRPCSection")
                     .Field("IP", &R::GRPCSection::IP)
                     .Field("Port", &R::GRPCSection::Port))
          .Field("Profiling", &R::Profiling,
                 json::Record<R::ProfilingSection>("ProfilingSection")
                     .Field("Enabled", &R::ProfilingSection::Enabled)
                     .Field("Location", &R::ProfilingSection::Location))
          .Field("Stats", &R::Stats,
                 json::Record<R::StatsSection>("StatsSection")
                     .Field("Enabled", &R::StatsSection::Enabled)
                     .Field("IP", &R::StatsSection::IP)
                     .Field("Port", &R::StatsSection::Port)));
  return *r;
}

}  // namespace

Result<> UnmarshalJSON(std::string_view text, Response& out) {
  return json::Decode(text, out, ResponseRecord());
}

}  // namespace zelk::control::v2::plugin::data
