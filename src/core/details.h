// The start record of a plugin: where its program comes from and how to reach and secure it.
// RequestedPlugin::Details makes it; plugin control v1 and v2 fill the rest and share it by
// reference (std::shared_ptr) between the loaded plugin and its running instances.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/aci/manifest.h"
#include "pkg/log/log.h"
#include "pkg/netutil/url.h"

namespace zelk::core {

// A SHA-256 digest.
using CheckSum = std::array<uint8_t, 32>;

// The lower-case hexadecimal text of a digest (64 digits).
std::string HexCheckSum(const CheckSum& sum);

struct Details {
  // Filled from the request.
  core::CheckSum CheckSum{};  // of the plugin file (a package's file, not its unpacked program)
  bool Signed = false;        // the signature was verified (set by the plugin controls)
  std::string Signature;      // the detached signature's bytes
  std::string CertPath;
  std::string KeyPath;
  std::string CACertPaths;
  bool TLSEnabled = false;
  bool IsPackage = false;                           // Path is a ".aci" package
  std::optional<pkg::aci::ImageManifest> Manifest;  // packages only
  // The command: the file's base name, or the package's exec list (empty when its manifest has
  // no app). Each part is joined to ExecPath.
  std::vector<std::string> Exec;
  // The folder of the command: the file's folder, or the unpacked package's "rootfs" folder.
  std::string ExecPath;
  std::string Path;
  std::optional<pkg::netutil::Url> Uri;  // a remote plugin's address

  // Filled by plugin control v2.
  std::chrono::nanoseconds LoadTimeout{0};
  bool InProcess = false;  // compiled into the daemon
  pkg::log::Level LogLevel = pkg::log::Level::kPanic;
  bool ProfilingEnabled = false;
  bool StatsEnabled = false;
  int64_t CollectChunkSize = 0;  // 100 in records made from a request
  std::chrono::nanoseconds PluginsHealthCheckTimeout{0};
  int64_t PluginsHealthCheckMaxTotalFailures = 0;
  int64_t PluginsHealthCheckMaxConsecutiveFailures = 0;
};

}  // namespace zelk::core
