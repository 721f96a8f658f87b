// The debug lines around every call of the library's protocol services.
#pragma once

#include <string_view>
#include <utility>

#include "pkg/log/log.h"

namespace zelk::plugin_lib::v2::internal::service {

// Logs "GRPC <call>() received" when made and "GRPC <call>() completed" when it goes, at debug
// level, so that every way out of a call is logged.
class CallLog {
 public:
  CallLog(pkg::log::Entry lg, std::string_view call) : lg_(std::move(lg)), call_(call) {
    if (lg_.Enabled(pkg::log::Level::kDebug)) lg_.Debugf("GRPC {}() received", call_);
  }
  ~CallLog() {
    if (lg_.Enabled(pkg::log::Level::kDebug)) lg_.Debugf("GRPC {}() completed", call_);
  }
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  const pkg::log::Entry& lg() const { return lg_; }

 private:
  pkg::log::Entry lg_;
  std::string_view call_;
};

}  // namespace zelk::plugin_lib::v2::internal::service
