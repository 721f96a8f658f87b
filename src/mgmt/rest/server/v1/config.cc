#include "mgmt/rest/api/config.h"
#include "mgmt/rest/server/v1/api_v1.h"
#include "mgmt/rest/server/v1/response.h"
#include "mgmt/rest/server/v2/shared.h"

namespace zelk::mgmt::rest::server::v1 {
namespace {

template <typename B>
void ServeConfig(api::Config* config, v2::ConfigAction action, api::ResponseWriter& w,
                 api::Request& r, const api::Params& ps) {
  if (config == nullptr) {
    Write(500, Error("no plugin configuration"), w);
    return;
  }
  v2::ConfigOutcome out = v2::ConfigRoute(*config, action, r, ps);
  if (out.refusal) {
    Write(400, Error(*out.refusal), w);
    return;
  }
  B body;
  body.Node = out.node;
  Write(200, body, w);
}

}  // namespace

void apiV1::getPluginConfigItem(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  ServeConfig<PluginConfigItem>(configManager_.get(), v2::ConfigAction::kGet, w, r, ps);
}

void apiV1::setPluginConfigItem(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  ServeConfig<SetPluginConfigItem>(configManager_.get(), v2::ConfigAction::kMerge, w, r, ps);
}

void apiV1::deletePluginConfigItem(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  ServeConfig<DeletePluginConfigItem>(configManager_.get(), v2::ConfigAction::kDelete, w, r, ps);
}

}  // namespace zelk::mgmt::rest::server::v1
