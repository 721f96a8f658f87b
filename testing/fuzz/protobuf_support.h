#pragma once

// What the targets that parse protocol messages share.

#include <google/protobuf/stubs/logging.h>

#include "testing/fuzz/fuzz_support.h"

namespace zelk::testing::fuzz {

// QuietLogs, and protobuf's own warnings about malformed input dropped too (set once).
inline void QuietLogsAndProtobuf() {
  QuietLogs();
  static const bool quiet_protobuf = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet_protobuf;
}

}  // namespace zelk::testing::fuzz
