// The influx line protocol reader:
//
//   cpu,host=a usage=1.5,n=2i,up=true,state="ok" 1700000000000000000
//
// measurement, optional tags, one or more fields (floats, integers with "i", unsigned integers
// with "u", booleans, quoted texts) and an optional time in nanoseconds since 1970 (now when
// absent). Backslashes escape commas, spaces and equal signs in names, keys and tag values, and
// quotes and backslashes inside texts. Empty lines and lines that begin with "#" are skipped.
#pragma once

#include "plugins/zelk-plugin-collector-bridge/inputs/input.h"

namespace zelk::plugins::bridge::inputs {

class InfluxParser final : public Parser {
 public:
  Result<std::vector<Metric>> Parse(std::string_view buffer) override;
  Result<Metric> ParseLine(std::string_view line) override;
  void SetDefaultTags(Tags tags) override { default_tags_ = std::move(tags); }

 private:
  Tags default_tags_;
};

}  // namespace zelk::plugins::bridge::inputs
