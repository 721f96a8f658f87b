/*
 * Returns the test programs' paths from macros defined outside this code, so callers need not
 * search for them.
 */
#include "testing/plugins/v2/paths.h"

namespace zelk::testing::plugins::v2 {

std::string MockCollectorPath() { return ZELK_V2_MOCK_COLLECTOR_PATH; }
std::string MockStreamingCollectorPath() { return ZELK_V2_MOCK_STREAMING_COLLECTOR_PATH; }
std::string FilePublisherPath() { return ZELK_V2_FILE_PUBLISHER_PATH; }

}  // namespace zelk::testing::plugins::v2
