// Paths of the built v2 test plugin programs.
#pragma once

#include <string>

namespace zelk::testing::plugins::v2 {

std::string MockCollectorPath();
std::string MockStreamingCollectorPath();
std::string FilePublisherPath();

}  // namespace zelk::testing::plugins::v2
