#include "mgmt/rest/server/api_v3.h"

namespace zelk::mgmt::rest::server {

v3::Config V3ConfigFrom(const Config& config) {
  return v3::Config{.UploadedFileSizeLimit = config.MaxUploadedFileSize,
                    .UploadedFileTempDir = config.UploadedFileTempDir,
                    .PluginLoadTimeout = config.PluginLoadTimeout,
                    .PluginLoadLocalWhitelist = config.PluginLoadLocalWhitelist};
}

std::shared_ptr<api::API> NewAPIv3(const APIContext& ctx, v3::Tuning tuning) {
  return v3::New(ctx.wg, ctx.kill, V3ConfigFrom(ctx.config), tuning);
}

}  // namespace zelk::mgmt::rest::server
