/*
 * Gives tests the path held in ZELK_PLUGINRPC_FAKE_PATH as a string.
 */
#include "testing/pluginrpcfake/serve.h"

namespace zelk::testing::pluginrpcfake {

std::string FakeProgramPath() { return ZELK_PLUGINRPC_FAKE_PATH; }

}  // namespace zelk::testing::pluginrpcfake
