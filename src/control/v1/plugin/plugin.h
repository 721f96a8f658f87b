// Plugin: the one-operation view of anything that can report a plugin's configuration policy.
#pragma once

#include <memory>

#include "core/cpolicy/policy.h"
#include "pkg/errors/errors.h"

namespace zelk::control::v1::plugin {

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual Result<std::shared_ptr<core::cpolicy::ConfigPolicy>> GetConfigPolicy() = 0;
};

}  // namespace zelk::control::v1::plugin
