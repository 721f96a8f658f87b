// The daemon's own text layout, the default of `log_format` ("text").
//
//   auto layout = std::make_shared<TextFormatter>(TextFormatter::Options{
//       .ForceFormat = "text", .DisableColors = !log_colors});
//   logger->SetLayout(layout);
//
// Terminal form, written when standard error was a terminal at start or ForceFormat is "text":
//   <colour>INFO<reset>[2021-03-04T05:06:07Z] module started<padded to 44>
//   <colour>_module<reset>=tolzelkd
// with colours only when standard error was a terminal at start and DisableColors is off, and
// field values unquoted in their %+v form. Otherwise the key=value form:
//   time="2021-03-04T05:06:07Z" level=info msg="module started" _module=tolzelkd block=main
// each pair followed by a blank. Fields come in key order. Every entry ends with a newline, has
// fields whose key names a secret masked, and passes the redaction filter of pkg/redact; the
// layout keeps no state between entries, so any thread may format at any time.
#pragma once

#include <string>

#include "formatters/terminal.h"
#include "pkg/log/log.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::formatters {

class TextFormatter : public pkg::log::Layout {
 public:
  struct Options {
    // The configured log_format; "text" always gives the terminal form.
    std::string ForceFormat;
    // The opposite of log_colors.
    bool DisableColors = false;
    // Whether standard error was a terminal at start; tests set it.
    bool terminal = TerminalAtStart();
    // The zone of the timestamps, which are always written in full (RFC 3339, whole seconds).
    pkg::timefmt::Zone zone = pkg::timefmt::Zone::kLocal;
  };

  explicit TextFormatter(Options options) : options_(std::move(options)) {}

  std::string Format(const pkg::log::Record& record) const override;

 private:
  Options options_;
};

}  // namespace zelk::formatters
