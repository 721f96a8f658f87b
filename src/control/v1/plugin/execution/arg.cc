/*
 * Turns the launch settings of a plugin into one JSON text and derives changed copies of them. The
 * setters work on a copy and leave the object they are called on as it was, so calls can be
 * chained from a constant base and ToJSON called on the result.
 */
#include "control/v1/plugin/execution/arg.h"

#include <utility>

#include "pkg/json/writer.h"
#include "pkg/log/log.h"

namespace zelk::control::v1::plugin::execution {

std::string Arg::ToJSON() const {
  pkg::json::Writer w;
  w.BeginObject()
      .Field("LogLevel", LogLevel)
      .Field("PingTimeoutDuration", static_cast<int64_t>(PingTimeoutDuration.count()))
      .Field("NoDaemon", NoDaemon)
      .Field("Pprof", Pprof)
      .Field("CertPath", CertPath)
      .Field("KeyPath", KeyPath)
      .Field("RootCertPaths", CACertPaths)
      .Field("TLSEnabled", TLSEnabled)
      .EndObject();
  auto text = std::move(w).Finish();
  // The caller can tell a failure only by the empty text, since a successful one holds at least
  // the braces.
  if (!text) {
    pkg::log::Entry().WithError(text.error()).Error("error encoding plugin launch arguments");
    return "";
  }
  return std::move(*text);
}

Arg Arg::SetCertPath(std::string path) const {
  Arg a = *this;
  a.CertPath = std::move(path);
  return a;
}

Arg Arg::SetKeyPath(std::string path) const {
  Arg a = *this;
  a.KeyPath = std::move(path);
  return a;
}

Arg Arg::SetCACertPaths(std::string paths) const {
  Arg a = *this;
  a.CACertPaths = std::move(paths);
  return a;
}

Arg Arg::SetTLSEnabled(bool enabled) const {
  Arg a = *this;
  a.TLSEnabled = enabled;
  return a;
}

}  // namespace zelk::control::v1::plugin::execution
