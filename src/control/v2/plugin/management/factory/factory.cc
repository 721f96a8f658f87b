#include "control/v2/plugin/management/factory/factory.h"

#include "control/v2/plugin/management/embedded/embedded.h"
#include "control/v2/plugin/management/local/local.h"
#include "control/v2/plugin/management/remote/remote.h"

namespace zelk::control::v2::plugin::management::factory {

std::shared_ptr<Plugin> DefaultPluginFactory::Create(const data::PluginBase& base) {
  // A copy of the base keeps its requested identity, details and handshake.
  const auto details = base.PluginDetails();
  if (details && details->Uri) return std::make_shared<remote::Plugin>(base);
  if (details && details->InProcess) return std::make_shared<embedded::Plugin>(base);
  return std::make_shared<local::Plugin>(base);
}

}  // namespace zelk::control::v2::plugin::management::factory
