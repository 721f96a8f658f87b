// The local kind of plugin instance: a plugin program of API v2 (or the program inside an
// unpacked ".aci" package) started as a child process of the daemon with "--plugin-api-v2" and
// its options, reached over TCP at the address its handshake line names.
//
//   auto p = local::NewPlugin("cpu", PluginType::kCollector, version, details, nullptr);
//   p->Verify(1, signing);   // checksum taken at load, then the signature by trust level
//   p->Run();                // start, handshake, connection, client set, one ping
//   p->Kill();               // stops the process; removes a package this instance unpacked
//
// Run waits at most the details' load time-out. A start that finishes after Run gave up (or after
// Kill) stops the process it started, so no program outlives a failed start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/v2/plugin/management/instance.h"
#include "core/plugin/executable_plugin.h"

namespace zelk::control::v2::plugin::management::local {

// The optional command-line options of a plugin program of API v2.
struct arguments {
  bool EnableProfiling = false;
  bool EnableStats = false;
  bool EnableStatsServer = false;
  std::optional<uint64_t> GRPCPingMaxMissed{};
  std::optional<std::chrono::nanoseconds> GRPCPingTimeout{};
  std::optional<std::string> LogLevel{};
  std::optional<std::string> PluginIP{};
  std::optional<std::string> ProfilingOptions{};
  bool TLS = false;
  std::string CertPath{};
  std::string KeyPath{};
  std::string RootCertPaths{};
  std::optional<int64_t> CollectChunkSize{};

  // "--plugin-api-v2", then each option that is on or present, in the order above; values follow
  // their flag as separate elements; the three paths only when not empty.
  std::vector<std::string> Strings() const;
};

// The extra environment entries of a plugin program.
struct environment {
  std::optional<int64_t> CollectChunkSize{};
  std::optional<std::string> CrashReport{};

  // "ZELK_PLUGIN_OPT_COLLECT_CHUNK_SIZE=<n>", then the crash-report entry, each when present.
  std::vector<std::string> Strings() const;
};

class Plugin final : public Instance {
 public:
  explicit Plugin(data::PluginBase base);

  // Unpacks a package (again on every run), starts the program with the daemon's environment
  // plus the chunk size and crash-report entries, and waits for the start thread: "error starting
  // plugin due to timeout" after the load time-out, else its first error.
  Result<> Run() override;
  // The file's SHA-256 digest against the one taken at load ("Current plugin checksum (<x>) does
  // not match checksum when plugin was first loaded (<x>)."), then, unless the trust level is 0,
  // the signature: refused at level 1, logged "Loading unsigned plugin" above.
  Result<> Verify(int trust_level, const pkg::psigning::SigningManager& signing) override;
  void Kill() override;
  // True exactly when no process is held (before Run, after a failed preparation, after Kill).
  bool IsDead() const override;
  core::plugin::RuntimeKind RuntimeKind() const override {
    return core::plugin::RuntimeKind::kLocal;
  }

 private:
  // The start thread's work; Finish()es `hand` and undoes a start nobody waits for any more.
  void Start(std::shared_ptr<core::plugin::ExecutablePlugin> exec,
             std::shared_ptr<startHandOver> hand, std::chrono::nanoseconds timeout);

  mutable std::mutex mu_;
  std::shared_ptr<core::plugin::ExecutablePlugin> executable_;
  // The temporary folders this instance's runs unpacked packages into; Kill removes them.
  std::vector<std::string> unpacked_;
};

std::shared_ptr<management::Plugin> NewPlugin(std::string name, core::plugin::PluginType type,
                                              pkg::semverutil::Version version,
                                              std::shared_ptr<core::Details> details,
                                              std::shared_ptr<const data::Response> response);

}  // namespace zelk::control::v2::plugin::management::local
