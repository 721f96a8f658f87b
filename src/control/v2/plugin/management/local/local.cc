#include "control/v2/plugin/management/local/local.h"

#include <openssl/evp.h>

#include <filesystem>
#include <utility>

#include <fmt/core.h>

#include "control/v2/plugin/communication/grpc/client_conn.h"
#include "pkg/aci/aci.h"
#include "pkg/duration/duration.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/paths/paths.h"
#include "pkg/recovery/recovery.h"
#include "pkg/stringutils/stringutils.h"

namespace zelk::control::v2::plugin::management::local {

namespace log = pkg::log;
namespace value = pkg::value;
using core::plugin::PluginType;

std::vector<std::string> arguments::Strings() const {
  std::vector<std::string> out{"--plugin-api-v2"};
  auto with = [&out](const char* flag, std::string v) {
    out.emplace_back(flag);
    out.push_back(std::move(v));
  };
  if (EnableProfiling) out.emplace_back("--enable-profiling");
  if (EnableStats) out.emplace_back("--enable-stats");
  if (EnableStatsServer) out.emplace_back("--enable-stats-server");
  if (GRPCPingMaxMissed) with("--grpc-ping-max-missed", std::to_string(*GRPCPingMaxMissed));
  if (GRPCPingTimeout) with("--grpc-ping-timeout", pkg::duration::Format(*GRPCPingTimeout));
  if (LogLevel) with("--log-level", *LogLevel);
  if (PluginIP) with("--plugin-ip", *PluginIP);
  if (ProfilingOptions) with("--profiling-options", *ProfilingOptions);
  if (TLS) out.emplace_back("--tls");
  if (!CertPath.empty()) with("--cert-path", CertPath);
  if (!KeyPath.empty()) with("--key-path", KeyPath);
  if (!RootCertPaths.empty()) with("--root-cert-paths", RootCertPaths);
  if (CollectChunkSize) with("--collect-chunk-size", std::to_string(*CollectChunkSize));
  return out;
}

std::vector<std::string> environment::Strings() const {
  std::vector<std::string> out;
  if (CollectChunkSize) {
    out.push_back(
        fmt::format("{}{}={}", "ZELK_PLUGIN_OPT_", "COLLECT_CHUNK_SIZE", *CollectChunkSize));
  }
  if (CrashReport) {
    out.push_back(fmt::format("{}={}", core::plugin::kCrashReportEnvName, *CrashReport));
  }
  return out;
}

Plugin::Plugin(data::PluginBase base)
    : Instance(std::move(base), core::plugin::RuntimeKind::kLocal, /*with_monitor=*/true) {}

Result<> Plugin::Run() {
  const log::Entry lg = logF_.With("_function", "Run");
  lg.Info("Running plugin");
  const auto details_ptr = base_.Details();
  if (!details_ptr) return Fail("plugin has no details");
  core::Details details = *base_.PluginDetails();

  if (details.IsPackage) {
    auto unpacked = pkg::aci::Extract(details.Path);
    if (!unpacked) return Fail(unpacked.error());
    {
      std::lock_guard lock(mu_);
      unpacked_.push_back(pkg::paths::Dir(unpacked->rootfs));
    }
    details.ExecPath = unpacked->rootfs;
    base_.UpdateDetails([&](core::Details& d) { d.ExecPath = unpacked->rootfs; });
  }

  std::vector<std::string> commands;
  for (const auto& e : details.Exec) commands.push_back(pkg::paths::Join(details.ExecPath, e));
  if (lg.Enabled(log::Level::kDebug)) {
    value::List list;
    for (const auto& c : commands) list.emplace_back(c);
    lg.With("commands", value::Value(std::move(list))).Debug("Prepared commands");
  }

  arguments args;
  args.EnableProfiling = details.ProfilingEnabled;
  args.EnableStats = details.StatsEnabled;
  args.EnableStatsServer = details.StatsEnabled;
  args.GRPCPingTimeout = details.PluginsHealthCheckTimeout;
  args.LogLevel = std::string(log::LevelName(details.LogLevel));
  args.TLS = details.TLSEnabled;
  args.CertPath = details.CertPath;
  args.KeyPath = details.KeyPath;
  args.RootCertPaths = details.CACertPaths;
  std::vector<std::string> cmdline = commands;
  for (auto& a : args.Strings()) cmdline.push_back(std::move(a));
  const environment env{.CollectChunkSize = details.CollectChunkSize,
                        .CrashReport = std::string(core::plugin::kCrashReportEnvValue)};

  auto prepared = core::plugin::NewExecutablePluginWithEnv(std::move(cmdline), env.Strings());
  if (!prepared) {
    {
      std::lock_guard lock(mu_);
      executable_.reset();
    }
    lg.WithError(pkg::stringutils::SanitizeError(prepared.error()))
        .Error("error creating executable plugin");
    return Fail(prepared.error());
  }
  std::shared_ptr<core::plugin::ExecutablePlugin> exec = std::move(*prepared);
  {
    std::lock_guard lock(mu_);
    executable_ = exec;
  }

  auto hand = std::make_shared<startHandOver>();
  const auto timeout = details.LoadTimeout;
  auto self = std::static_pointer_cast<Plugin>(shared_from_this());
  pkg::recovery::GoDetached("local-plugin-start", lg,
                            [self, exec, hand, timeout] { self->Start(exec, hand, timeout); });
  auto outcome = hand->Wait(timeout);
  if (!outcome) return Fail(std::string(kStartTimeout));
  return *outcome;
}

void Plugin::Start(std::shared_ptr<core::plugin::ExecutablePlugin> exec,
                   std::shared_ptr<startHandOver> hand, std::chrono::nanoseconds timeout) {
  const log::Entry lg = logF_.With("_function", "Run");
  std::shared_ptr<communication::grpc::ClientConn> conn;
  // Ends what this start began when nobody takes its outcome any more.
  auto finish = [&](Result<> outcome) {
    bool ours = false;
    {
      std::lock_guard lock(mu_);
      ours = executable_ == exec;
    }
    if (!ours && outcome) outcome = Fail("plugin was stopped while it was starting");
    if (hand->Finish(std::move(outcome)) && ours) return;
    if (conn) (void)conn->Close();
    (void)exec->Kill();
  };

  auto response = std::make_shared<data::Response>();
  if (auto ran = exec->Run(timeout, *response, true); !ran) {
    lg.WithError(pkg::stringutils::SanitizeError(ran.error())).Error("running plugin failed");
    finish(Fail(ran.error()));
    return;
  }
  base_.SetResponse(response);
  auto made = communication::grpc::NewClientConn(nullptr, base_);
  if (!made) {
    finish(Fail(Wrapf(made.error(), "cannot setup client connection: {}")));
    return;
  }
  conn = *made;
  if (auto set = clients_.Setup(Type(), conn); !set) {
    lg.WithError(pkg::stringutils::SanitizeError(set.error()))
        .Error("cannot setup GRPC connection");
    finish(Fail(set.error()));
    return;
  }
  if (auto ping = clients_.Controller()->Ping(); !ping) {
    lg.WithError(pkg::stringutils::SanitizeError(ping.error())).Error("plugin ping failed");
    finish(Fail(ping.error()));
    return;
  }
  finish({});
}

Result<> Plugin::Verify(int trust_level, const pkg::psigning::SigningManager& signing) {
  const log::Entry lg = logF_.With("_function", "Verify");
  lg.Info("Verifying plugin");
  const auto details = base_.PluginDetails();
  if (!details) return Fail("plugin has no details");
  const std::string path = pkg::paths::Clean(details->Path);
  auto contents = pkg::fileutils::ReadFile(path);
  if (!contents) return Fail(contents.error());
  core::CheckSum sum{};
  unsigned int len = 0;
  if (EVP_Digest(contents->data(), contents->size(), sum.data(), &len, EVP_sha256(), nullptr) !=
          1 ||
      len != sum.size()) {
    return Fail("cannot compute the plugin's checksum");
  }
  if (sum != details->CheckSum) {
    return Failf(
        "Current plugin checksum ({}) does not match checksum when plugin was first loaded ({}).",
        core::HexCheckSum(sum), core::HexCheckSum(details->CheckSum));
  }
  if (trust_level == 0) return {};
  auto valid = signing.ValidateSignature(details->Path, details->Signature);
  if (valid) {
    base_.UpdateDetails([](core::Details& d) { d.Signed = true; });
    return {};
  }
  if (trust_level == 1) return Fail(valid.error());
  lg.WithError(pkg::stringutils::SanitizeError(valid.error())).Warn("Loading unsigned plugin");
  base_.UpdateDetails([](core::Details& d) { d.Signed = false; });
  return {};
}

void Plugin::Kill() {
  logF_.With("_function", "Kill").Info("Stopping plugin");
  const log::Entry daemon;
  std::shared_ptr<core::plugin::ExecutablePlugin> exec;
  std::vector<std::string> unpacked;
  {
    std::lock_guard lock(mu_);
    exec = std::move(executable_);
    executable_.reset();
    unpacked.swap(unpacked_);
  }
  const auto details = base_.PluginDetails();
  if (details && details->IsPackage) {
    daemon.Debug("Deleting available plugin package");
    for (const auto& dir : unpacked) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (ec) {
        daemon.With("error", ec.message()).Warn("Failed to cleanup plugin package files");
      }
    }
  }
  if (!exec) return;
  if (auto killed = exec->Kill(); !killed) {
    daemon.WithError(killed.error()).Error("Failed to terminate plugin process");
  } else {
    logF_.With("_function", "Kill").Info("Plugin terminated successfully");
  }
}

bool Plugin::IsDead() const {
  std::lock_guard lock(mu_);
  return executable_ == nullptr;
}

std::shared_ptr<management::Plugin> NewPlugin(std::string name, PluginType type,
                                              pkg::semverutil::Version version,
                                              std::shared_ptr<core::Details> details,
                                              std::shared_ptr<const data::Response> response) {
  return std::make_shared<Plugin>(data::PluginBase(std::move(name), type, std::move(version),
                                                   std::move(details), std::move(response)));
}

}  // namespace zelk::control::v2::plugin::management::local
