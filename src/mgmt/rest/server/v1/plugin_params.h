// The route parameters of the v1 plugin routes and the loaded-plugin entry.
#pragma once

#include <string>
#include <string_view>

#include "core/plugin_views.h"
#include "core/serror/serror.h"
#include "mgmt/rest/api/api.h"
#include "mgmt/rest/server/v1/response.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::mgmt::rest::server::v1 {

// ":name", ":type" and ":version" with the fields of their error answers ("plugin-name",
// "plugin-version", "plugin-type"); `refusal` is "invalid version", "missing plugin name" or
// "missing plugin type" (tested in that order), or empty.
struct PluginParams {
  std::string name;
  std::string type;
  pkg::semverutil::Version version;
  core::serror::Fields fields;
  std::string refusal;
};

PluginParams pluginParameters(const api::Params& ps);

LoadedPlugin catalogedPluginToLoaded(std::string_view protocol, std::string_view host,
                                     const core::CatalogedPlugin& p);

}  // namespace zelk::mgmt::rest::server::v1
