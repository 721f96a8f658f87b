// The command-line parser of v1 plugin programs is the shared one (pkg/flags). The daemon writes
// flags with one dash ("-port 5000", "-tls=true") and puts the launch argument after them, so the
// parser takes flags with one or two dashes, a value after "=" or as the next argument (switches
// take a value only after "="), and stops at the first positional argument or at "--".
// "-h"/"--help" and "-v"/"--version" are added.
#pragma once

#include "pkg/flags/flags.h"

namespace zelk::plugin_lib::v1::plugin {

using pkg::flags::FlagSet;
using pkg::flags::FlagSpec;

}  // namespace zelk::plugin_lib::v1::plugin
