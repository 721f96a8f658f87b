// The factory through which plugin control v2 makes every plugin instance: remote when the
// plugin's details name a URI, embedded when the plugin is compiled in, local otherwise.
//
//   DefaultPluginFactory factory;
//   std::shared_ptr<Plugin> p = factory.Create(base);   // never fails
#pragma once

#include <memory>

#include "control/v2/plugin/management/plugin.h"

namespace zelk::control::v2::plugin::management::factory {

class DefaultPluginFactory final : public PluginFactory {
 public:
  // A URI wins over InProcess; each kind gets the base's name, type, version, details and
  // handshake.
  std::shared_ptr<Plugin> Create(const data::PluginBase& base) override;
};

}  // namespace zelk::control::v2::plugin::management::factory
