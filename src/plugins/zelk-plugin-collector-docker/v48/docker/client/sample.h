// The reader of the Engine's container statistics document: one JSON text in, the API sample
// (`statistics::StatsJSON`) out, read in one pass without building a document tree, since
// streamed statistics bring one such text per container and second.
//
//   Result<statistics::StatsJSON> s = client::DecodeSample(body);
//
// Keys the sample does not hold are skipped whatever they contain; a JSON null leaves its field
// as it was. A number that does not fit its field (negative, with a fraction, too large) or a
// value of the wrong kind fails the whole text.
#pragma once

#include <string_view>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/options.h"

namespace zelk::plugins::docker::client {

Result<collector::statistics::StatsJSON> DecodeSample(std::string_view text);

}  // namespace zelk::plugins::docker::client
