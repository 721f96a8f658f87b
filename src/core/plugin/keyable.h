// Anything that names a plugin well enough to build its key from.
#pragma once

#include <string>

#include "core/plugin/types.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::core::plugin {

class Keyable {
 public:
  virtual ~Keyable() = default;

  virtual std::string Name() const = 0;
  virtual plugin::RuntimeKind RuntimeKind() const = 0;
  // The PluginType word.
  virtual std::string TypeName() const = 0;
  virtual pkg::semverutil::Version Version() const = 0;
};

}  // namespace zelk::core::plugin
