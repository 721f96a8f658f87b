// zelk-test-holt-component: a component that runs one holt Plugin, for tests that drive the
// library as a real process (signals, restarts of the service, a replayed dump).
//
// It reads its certificates on standard input, logs to standard error at info level, prints
// "started" once Start returned and, last, what Run ended with ("ok" or the error text); the exit
// status is 0 for "ok", 1 otherwise.
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "holt-plugin-lib/pkg/holt/plugin.h"
#include "pkg/duration/duration.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/context.h"

namespace {

namespace holt = ::zelk::holt_plugin_lib::pkg::holt;
namespace zlog = ::zelk::pkg::log;
namespace zsync = ::zelk::pkg::sync;

constexpr char kUsage[] = R"(Usage: zelk-test-holt-component [flags]

Runs one holt Plugin against the holt service on 127.0.0.1:<port>. The certificates arrive on
standard input as one JSON record {"CaPublic","ClientPublic","ClientPrivate"}. Prints "started"
once the Plugin started and, last, "ok" or the error it ended with.

Flags (values as --flag=value or --flag value):
  --port N                                   port of the holt service (default 0)
  --plugin-id ID                             component id (default "test-component")
  --instance-id ID                           instance id (default "test-instance")
  --storage-dir DIR                          folder of the configuration dump
  --dump-format yaml|json|gob                format of a new dump (default yaml)
  --max-message-size BYTES                   largest message received (default 1048576)
  --report-changes                           every configuration record counts as a change,
                                             so each sync with records is saved
  --connectivity-check-interval D            (default 5s)
  --healthcheck-timeout D                    (default 5m0s)
  --healthcheck-max-interval D               (default 5m0s)
  --sync-config-interval D                   (default 10s)
  --sync-config-result-processing-timeout D  (default 10s)
  --get-messages-retry-wait D                (default 10s)
  --help                                     this text
Durations are texts such as 500ms, 2s or 1m30s.
)";

// Logs each record it is given; reports a change for each when asked to.
class LoggingSyncHandler : public holt::SyncConfigHandler {
 public:
  explicit LoggingSyncHandler(bool report) : report_(report) {}
  zelk::Result<bool> ProcessRecord(const zsync::Context&,
                                   const holt::ConfigurationRecord& r) override {
    zlog::Entry()
        .With("key", r.Key)
        .With("type", r.Type)
        .With("revision", r.Revision)
        .Info("Configuration record");
    return report_;
  }
  zelk::Result<bool> ProcessResult(const zsync::Context&,
                                   const holt::SyncConfigurationResult& r) override {
    zlog::Entry()
        .With("revision", r.Revision)
        .With("records", static_cast<int64_t>(r.Records.size()))
        .Info("Configuration result");
    return false;
  }

 private:
  bool report_;
};

int Usage(const std::string& problem) {
  fmt::print(stderr, "zelk-test-holt-component: {}\n{}", problem, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The RPC framework finishes dropping a connection on its own threads, which may still make
  // TLS contexts when main returns: OpenSSL's state stays until the process is gone instead of
  // being freed under them at exit.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  zelk::pkg::recovery::IgnoreSigpipe();
  zlog::Default()->SetSink(std::make_shared<zlog::FdSink>(2));
  zlog::Default()->SetLayout(zlog::StandardLayout(2));
  zlog::Default()->SetLevel(zlog::Level::kInfo);

  static const std::map<std::string, holt::Option (*)(holt::Duration), std::less<>> kIntervals = {
      {"connectivity-check-interval", holt::WithConnectivityCheckInterval},
      {"healthcheck-timeout", holt::WithHealthcheckTimeout},
      {"healthcheck-max-interval", holt::WithHealthcheckMaxInterval},
      {"sync-config-interval", holt::WithSyncConfigInterval},
      {"sync-config-result-processing-timeout", holt::WithSyncConfigResultProcessingTimeout},
      {"get-messages-retry-wait", holt::WithGetMessagesRetryWait},
  };

  std::vector<holt::Option> opts;
  std::string plugin_id = "test-component";
  std::string instance_id = "test-instance";
  bool report_changes = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (!arg.starts_with("--")) return Usage(fmt::format("unexpected argument {}", arg));
    std::string name(arg.substr(2));
    if (name == "report-changes") {
      report_changes = true;
      continue;
    }
    std::string val;
    if (auto eq = name.find('='); eq != std::string::npos) {
      val = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < argc) {
      val = argv[++i];
    } else {
      return Usage(fmt::format("flag --{} needs a value", name));
    }
    if (auto it = kIntervals.find(name); it != kIntervals.end()) {
      auto d = zelk::pkg::duration::ParseChrono(val);
      if (!d) return Usage(fmt::format("--{}: {}", name, d.error().Text()));
      opts.push_back(it->second(*d));
    } else if (name == "port" || name == "max-message-size") {
      char* end = nullptr;
      errno = 0;
      long long n = std::strtoll(val.c_str(), &end, 10);
      if (val.empty() || *end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX) {
        return Usage(fmt::format("--{}: not a number: {}", name, val));
      }
      opts.push_back(name == "port" ? holt::WithPort(static_cast<int>(n))
                                    : holt::WithMaxGRPCMessageSize(n));
    } else if (name == "plugin-id") {
      plugin_id = val;
    } else if (name == "instance-id") {
      instance_id = val;
    } else if (name == "storage-dir") {
      opts.push_back(holt::WithStorageDir(val));
    } else if (name == "dump-format") {
      opts.push_back(holt::WithConfigDumpFormat(val));
    } else {
      return Usage(fmt::format("unknown flag --{}", name));
    }
  }
  opts.insert(opts.begin(), holt::WithInstanceID(instance_id));
  opts.insert(opts.begin(), holt::WithPluginID(plugin_id));
  opts.push_back(holt::WithSyncConfigHandler(std::make_shared<LoggingSyncHandler>(report_changes)));

  auto plugin = holt::NewPlugin(std::move(opts));
  if (!plugin) {
    fmt::print("{}\n", plugin.error().Text());
    return 1;
  }
  if (auto r = (*plugin)->Start(zsync::Context::Background()); !r) {
    (void)(*plugin)->Stop();
    fmt::print("{}\n", r.error().Text());
    std::fflush(stdout);
    return 1;
  }
  fmt::print("started\n");
  std::fflush(stdout);
  auto end = (*plugin)->Wait();
  fmt::print("{}\n", end ? std::string("ok") : end.error().Text());
  std::fflush(stdout);
  return end ? 0 : 1;
}
