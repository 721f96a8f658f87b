// The RPC framework's own diagnostics written through the daemon logger: each one becomes a
// debug entry with the fields "module" = "grpc-internal" and "grpc-internal-level" = the
// framework's level ("debug", "info" or "error"), and the source place the framework reports.
//
//   setup.SetLevel(cfg.LogLevel);                      // formatters::LogSetup
//   grpclog::Install(pkg::log::Entry(logger));         // again whenever the level changes
//
// Below debug level nothing of the framework is written, and the framework is told to hand over
// only its errors, so its chatter costs nothing. The adapter never ends the process. (The
// framework itself has no fatal log level: its failed internal assertions abort in the framework,
// after their message was logged here.)
#pragma once

#include <string_view>

#include "pkg/log/log.h"

namespace zelk::formatters::grpclog {

class grpcLogger {
 public:
  // Writes through `base` with "module" = "grpc-internal".
  explicit grpcLogger(const pkg::log::Entry& base);

  // One diagnostic of the framework at its `level`; dropped unless the daemon logs at debug or
  // trace. `file` may be null.
  void Write(std::string_view level, std::string_view message, const char* file, int line) const;

  // True exactly when the daemon logs at debug or trace level, whatever verbosity is asked.
  bool V(int verbosity) const;

 private:
  pkg::log::Entry logF;
};

// Makes a grpcLogger over `base` the framework's process-wide logger and sets the framework's
// verbosity from the current level of `base`'s logger. Safe to call again at any time.
void Install(const pkg::log::Entry& base);

}  // namespace zelk::formatters::grpclog
