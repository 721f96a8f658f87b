// The JSON layout of log entries: one JSON object per entry, keys in ascending order, the entry's
// fields under their keys plus "time" (RFC 3339 with nanoseconds), "level" (the level name) and
// "msg"; at debug and trace level also "func" (the calling function) and "file" ("path:line").
// A field that would collide with one of those keys is written under "fields." and its key. The
// object is written on one line, or indented by two spaces per level, and ends with a newline;
// the whole text passes the secret filter of pkg/redact.
#pragma once

#include <string>

#include "pkg/log/log.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::pkg::log {

class JSONLayout : public Layout {
 public:
  struct Options {
    // Several lines, two spaces per level (the daemon's choice when colours are off).
    bool indent = false;
    // The zone the time is written in.
    timefmt::Zone zone = timefmt::Zone::kLocal;
  };

  JSONLayout() = default;
  explicit JSONLayout(Options options) : options_(options) {}

  std::string Format(const Record& record) const override;

 private:
  Options options_;
};

}  // namespace zelk::pkg::log
