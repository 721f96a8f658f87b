// The JSON reading of a configuration duration for the plugins' record readers (pkg/json's
// bind.h): a duration text or a number of seconds, the parser's error as it is.
//
//   .Field("timeout", &Config::Timeout, nvutils::time::DurationCodec())
#pragma once

#include "pkg/json/bind.h"
#include "zelk-nvutils/time/duration.h"

namespace zelk::nvutils::time {

pkg::json::Codec<Duration> DurationCodec();

}  // namespace zelk::nvutils::time
