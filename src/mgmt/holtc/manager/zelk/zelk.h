// holtc's handler of records of kind "main", which configure the daemon itself. The daemon takes
// no configuration this way yet: both operations accept everything and change nothing.
//
//   std::shared_ptr<ZelkManager> zm = NewZelkManager();
//   zm->CleanupZelk();           // before a sync result marked full is applied
//   zm->ConfigureZelk(payload);  // for each "main" record
#pragma once

#include <memory>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::mgmt::holtc::manager::zelk {

class ZelkManager {
 public:
  virtual ~ZelkManager() = default;
  virtual Result<void> CleanupZelk() = 0;
  virtual Result<void> ConfigureZelk(std::string_view payload) = 0;
};

// The stateless handler holtc uses.
class zelkManager final : public ZelkManager {
 public:
  Result<void> CleanupZelk() override { return {}; }
  Result<void> ConfigureZelk(std::string_view) override { return {}; }
};

std::shared_ptr<ZelkManager> NewZelkManager();

}  // namespace zelk::mgmt::holtc::manager::zelk
