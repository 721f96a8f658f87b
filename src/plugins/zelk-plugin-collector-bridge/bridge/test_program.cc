// A bridge program over the test inputs, for the tests that run the bridge as a process.
#include <cstring>

#include "plugins/zelk-plugin-collector-bridge/bridge/entry.h"
#include "plugins/zelk-plugin-collector-bridge/bridge/test_input.h"

int main(int argc, char** argv) {
  zelk::plugins::bridge::testinput::Register();
  const char* input = std::getenv("ZELK_BRIDGE_TEST_INPUT");
  return zelk::plugins::bridge::RunProgram(argc, argv, input && *input ? input : "counter");
}
