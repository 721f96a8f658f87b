#include <sstream>

#include <nlohmann/json.hpp>

#include "core/task_manifest/manifest.h"
#include "mgmt/rest/api/config.h"
#include "mgmt/rest/server/v2/api_v2.h"
#include "mgmt/rest/server/v2/shared.h"
#include "mgmt/rest/server/v2/write.h"
#include "pkg/json/json.h"

namespace zelk::mgmt::rest::server::v2 {

ConfigOutcome ConfigRoute(api::Config& config, ConfigAction action, api::Request& r,
                          const api::Params& ps) {
  ConfigOutcome out;
  const std::string_view type_text = ps.ByName("type");
  if (action == ConfigAction::kGet && type_text.empty()) {
    out.node = config.GetPluginConfigDataNodeAll();
    return out;
  }
  core::plugin::PluginType type = core::plugin::PluginType::kInvalid;
  if (!type_text.empty()) {
    auto t = core::plugin::AsPluginType(type_text);
    if (!t) {
      out.refusal = t.error().Text();
      return out;
    }
    type = *t;
  }
  pkg::semverutil::Version version = pkg::semverutil::LowestVersion();
  if (const std::string_view v = ps.ByName("version"); !v.empty()) {
    auto parsed = pkg::semverutil::FromString(v);
    if (!parsed) {
      out.refusal = parsed.error().Text();
      return out;
    }
    version = *parsed;
  }
  const std::string name(ps.ByName("name"));
  if (action == ConfigAction::kGet) {
    out.node = config.GetPluginConfigDataNode(type, name, version);
    return out;
  }

  auto body = r.ReadAllBody();
  if (!body) {
    out.refusal = body.error().Text();
    return out;
  }
  std::istringstream in(*body);
  if (action == ConfigAction::kMerge) {
    auto node = core::cdata::ConfigDataNode::New();
    auto read = core::task_manifest::UnmarshalBody(
        [&node](std::string_view json) { return node->UnmarshalJSON(json); }, in);
    if (read.error) {
      out.refusal = read.error->Text();
      return out;
    }
    out.node = type_text.empty() ? config.MergePluginConfigDataNodeAll(*node)
                                 : config.MergePluginConfigDataNode(type, name, version, *node);
    return out;
  }
  std::vector<std::string> keys;
  auto read = core::task_manifest::UnmarshalBody(
      [&keys](std::string_view json) -> Result<void> {
        auto doc = pkg::json::Parse(json);
        if (!doc) return std::unexpected(doc.error());
        if (doc->is_null()) return {};
        if (!doc->is_array()) {
          return std::unexpected(zelk::Error(fmt::format(
              "json: cannot unmarshal {} into Go value of type []string", doc->type_name())));
        }
        for (const auto& k : *doc) {
          if (!k.is_string()) {
            return std::unexpected(zelk::Error(fmt::format(
                "json: cannot unmarshal {} into Go value of type string", k.type_name())));
          }
          keys.push_back(k.get<std::string>());
        }
        return {};
      },
      in);
  if (read.error) {
    out.refusal = read.error->Text();
    return out;
  }
  out.node = type_text.empty() ? config.DeletePluginConfigDataNodeFieldAll(keys)
                               : config.DeletePluginConfigDataNodeField(type, name, version, keys);
  return out;
}

namespace {

// The node itself as the answer.
struct PluginConfigItem {
  std::shared_ptr<core::cdata::ConfigDataNode> node;

  void WriteJson(pkg::json::Writer& w) const {
    if (node == nullptr) {
      w.Null();
    } else {
      node->WriteJson(w);
    }
  }
};

void ServeConfig(api::Config* config, ConfigAction action, api::ResponseWriter& w, api::Request& r,
                 const api::Params& ps) {
  if (config == nullptr) {
    Write(500, Error{.ErrorMessage = "no plugin configuration", .Fields = {}}, w);
    return;
  }
  ConfigOutcome out = ConfigRoute(*config, action, r, ps);
  if (out.refusal) {
    Write(400, Error{.ErrorMessage = *out.refusal, .Fields = {}}, w);
    return;
  }
  Write(200, PluginConfigItem{out.node}, w);
}

}  // namespace

void apiV2::getPluginConfigItem(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  ServeConfig(configManager_.get(), ConfigAction::kGet, w, r, ps);
}

void apiV2::setPluginConfigItem(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  ServeConfig(configManager_.get(), ConfigAction::kMerge, w, r, ps);
}

void apiV2::deletePluginConfigItem(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  ServeConfig(configManager_.get(), ConfigAction::kDelete, w, r, ps);
}

}  // namespace zelk::mgmt::rest::server::v2
