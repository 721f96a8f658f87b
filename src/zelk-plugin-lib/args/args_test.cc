/*
 * Tests the argument checks with tables of command lines. Each UsePluginAPIv2 case runs through
 * both overloads, the vector one and the argc/argv one, so that the two cannot drift apart.
 */
#include "zelk-plugin-lib/args/args.h"

#include <gtest/gtest.h>

namespace zelk::plugin_lib::args {
namespace {

TEST(UsePluginAPIv2Test, AnyArgumentHoldingTheMarkerSelectsVersion2) {
  // The marker begins with a hyphen, so a bare "plugin-api-v2" does not match, while text before
  // or after the marker does no harm.
  const struct {
    std::vector<std::string> args;
    bool v2;
  } cases[] = {
      {{"/usr/bin/plugin", "--plugin-api-v2"}, true},
      {{"/usr/bin/plugin", "--log-level", "info", "--plugin-api-v2"}, true},
      {{"/usr/bin/plugin", "x--plugin-api-v2=yes"}, true},
      {{"/usr/bin/plugin", "-plugin-api-v2"}, true},
      // The program's own path counts as well.
      {{"/opt/launch-plugin-api-v2"}, true},
      {{"/usr/bin/plugin", "plugin-api-v2"}, false},
      {{"/usr/bin/plugin", R"({"LogLevel":5,"PingTimeoutDuration":6000000000})"}, false},
      {{"/usr/bin/plugin", "--plugin-api-v1"}, false},
      {{"/usr/bin/plugin"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(UsePluginAPIv2(c.args), c.v2) << shown;
    std::vector<const char*> argv;
    // These pointers borrow from the strings in c.args, which outlive argv.
    for (const auto& a : c.args) argv.push_back(a.c_str());
    // For the empty case argc is 0, so data() is never dereferenced, even if it is null.
    EXPECT_EQ(UsePluginAPIv2(static_cast<int>(argv.size()), argv.data()), c.v2) << shown;
  }
}

TEST(HelpAskedTest, TheLibrarysHelpFormsAfterTheProgramPathAskForHelp) {
  // Help options are compared whole: "-hh" and "---help" contain a valid form but do not count.
  const struct {
    std::vector<const char*> argv;
    bool help;
  } cases[] = {
      {{"/usr/bin/plugin", "-h"}, true},
      {{"/usr/bin/plugin", "--h"}, true},
      {{"/usr/bin/plugin", "--log-level", "info", "-help"}, true},
      {{"/usr/bin/plugin", "--plugin-api-v2", "--help"}, true},
      // The program's path is never an option, and neither are look-alikes.
      {{"-h"}, false},
      {{"/usr/bin/plugin", "---help"}, false},
      {{"/usr/bin/plugin", "-hh"}, false},
      {{"/usr/bin/plugin", "help"}, false},
      {{"/usr/bin/plugin", R"({"LogLevel":5})"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const char* a : c.argv) shown += std::string("[") + a + "]";
    // Streaming shown names the failing command line, which the bare true or false would not.
    EXPECT_EQ(HelpAsked(static_cast<int>(c.argv.size()), c.argv.data()), c.help) << shown;
  }
}

}  // namespace
}  // namespace zelk::plugin_lib::args
