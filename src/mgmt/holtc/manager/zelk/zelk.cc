#include "mgmt/holtc/manager/zelk/zelk.h"

namespace zelk::mgmt::holtc::manager::zelk {

std::shared_ptr<ZelkManager> NewZelkManager() { return std::make_shared<zelkManager>(); }

}  // namespace zelk::mgmt::holtc::manager::zelk
