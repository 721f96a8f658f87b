// The launch argument of a plugin of API v1: the JSON object the daemon appends as the last
// command-line argument of every plugin program it starts.
//
//   Arg arg{.LogLevel = 4, .PingTimeoutDuration = std::chrono::seconds(6)};
//   arg = arg.SetCertPath(cert).SetKeyPath(key).SetTLSEnabled(true);
//   args.push_back(arg.ToJSON());
#pragma once

#include <chrono>
#include <string>

namespace zelk::control::v1::plugin::execution {

struct Arg {
  // The daemon's log level: 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace.
  int LogLevel = 0;
  std::chrono::nanoseconds PingTimeoutDuration{0};
  bool NoDaemon = false;
  bool Pprof = false;
  std::string CertPath{};
  std::string KeyPath{};
  // CA certificate paths joined by ":"; written under the key "RootCertPaths".
  std::string CACertPaths{};
  bool TLSEnabled = false;

  // Every key, always, in this order: {"LogLevel":4,"PingTimeoutDuration":6000000000,
  // "NoDaemon":false,"Pprof":false,"CertPath":"","KeyPath":"","RootCertPaths":"",
  // "TLSEnabled":false}. Should writing fail, the error is logged and the text is empty.
  std::string ToJSON() const;

  // Copies of the argument with one field changed.
  Arg SetCertPath(std::string path) const;
  Arg SetKeyPath(std::string path) const;
  Arg SetCACertPaths(std::string paths) const;
  Arg SetTLSEnabled(bool enabled) const;
};

}  // namespace zelk::control::v1::plugin::execution
