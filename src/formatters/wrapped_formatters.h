// The logging library's own layouts, selected by log_format "logfmt" and "json", each followed by
// the redaction filter of pkg/redact after fields whose key names a secret were masked.
//
// WrappedTextFormatter, uncoloured (every pair followed by a blank, timestamps with nanoseconds):
//   time="2021-03-04T05:06:07.5Z" level=info msg="module started" _module=tolzelkd block=main
// A value is quoted when it is empty or holds anything but letters, digits and "-._/@^+". At
// debug and trace level "func" and "file" follow "msg". Fields named "time", "level" or "msg"
// (and "func" or "file" at debug and trace) are written as "fields.<key>". Coloured, for a
// terminal: <colour>INFO<reset>[<time>] <message padded to 44>  <colour>key<reset>=value ...
//
// WrappedJSONFormatter: pkg/log's JSON layout, one object per entry, on one line or indented.
#pragma once

#include <string>

#include "pkg/log/json_layout.h"
#include "pkg/log/log.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::formatters {

class WrappedTextFormatter : public pkg::log::Layout {
 public:
  struct Options {
    // The terminal form with colours: the log output is a terminal and log_colors is on.
    bool colored = false;
    pkg::timefmt::Zone zone = pkg::timefmt::Zone::kLocal;
  };

  explicit WrappedTextFormatter(Options options) : options_(options) {}

  std::string Format(const pkg::log::Record& record) const override;

 private:
  Options options_;
};

class WrappedJSONFormatter : public pkg::log::Layout {
 public:
  struct Options {
    // Several lines, two blanks per level: the daemon's choice when log_colors is off.
    bool indent = false;
    pkg::timefmt::Zone zone = pkg::timefmt::Zone::kLocal;
  };

  explicit WrappedJSONFormatter(Options options)
      : json_(pkg::log::JSONLayout::Options{.indent = options.indent, .zone = options.zone}) {}

  std::string Format(const pkg::log::Record& record) const override;

 private:
  pkg::log::JSONLayout json_;
};

}  // namespace zelk::formatters
