// The launch argument of a plugin of API v1, as the plugin library reads it: the command line the
// daemon writes (flags, then the JSON argument) and the JSON argument on its own. What the reader
// takes, the daemon's writer writes back in a form the reader reads as the same values. The input
// is the command line, one argument per line; the last line is also read as the JSON argument.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "control/v1/plugin/execution/arg.h"
#include "testing/fuzz/fuzz_support.h"
#include "zelk-plugin-lib/v1/plugin/flags.h"
#include "zelk-plugin-lib/v1/plugin/meta.h"

namespace lib = zelk::plugin_lib::v1::plugin;
namespace execution = zelk::control::v1::plugin::execution;

namespace {

using Kind = lib::FlagSpec::Kind;

// The kinds of flags a v1 plugin program takes.
std::vector<lib::FlagSpec> Specs() {
  return {
      {"config", Kind::kText, "", "config"},      {"port", Kind::kText, "", "port"},
      {"pprof", Kind::kSwitch, "false", "pprof"}, {"tls", Kind::kSwitch, "false", "tls"},
      {"cert-path", Kind::kText, "", "cert"},     {"stand-alone-port", Kind::kInt, "8182", "port"},
      {"log-level", Kind::kInt, "2", "level"},    {"max-metrics-buffer", Kind::kInt, "0", "buffer"},
  };
}

void CheckDaemonForm(const lib::Arg& read) {
  if (read.LogLevel < std::numeric_limits<int>::min() ||
      read.LogLevel > std::numeric_limits<int>::max()) {
    return;
  }
  execution::Arg daemon{
      .LogLevel = static_cast<int>(read.LogLevel),
      .PingTimeoutDuration = std::chrono::nanoseconds(read.PingTimeoutDuration),
      .Pprof = read.Pprof,
      .CertPath = read.CertPath,
      .KeyPath = read.KeyPath,
      .CACertPaths = read.RootCertPaths,
      .TLSEnabled = read.TLSEnabled,
  };
  const std::string text = daemon.ToJSON();
  lib::Arg back;
  ZELK_FUZZ_CHECK(lib::DecodeArg(text, back).has_value(), "the daemon's argument reads");
  ZELK_FUZZ_CHECK(back.LogLevel == read.LogLevel &&
                      back.PingTimeoutDuration == read.PingTimeoutDuration &&
                      back.Pprof == read.Pprof && back.CertPath == read.CertPath &&
                      back.KeyPath == read.KeyPath && back.RootCertPaths == read.RootCertPaths &&
                      back.TLSEnabled == read.TLSEnabled,
                  "the daemon's argument reads as the values it was written from");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= text.size() && args.size() < 64;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    args.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }

  lib::FlagSet flags(Specs());
  if (flags.Parse(args)) {
    for (const auto& spec : Specs()) {
      (void)flags.IsSet(spec.name);
      switch (spec.kind) {
        case Kind::kText:
          (void)flags.Text(spec.name);
          break;
        case Kind::kSwitch:
          (void)flags.Switch(spec.name);
          break;
        case Kind::kInt:
          (void)flags.Int(spec.name);
          break;
        case Kind::kUint:
          (void)flags.Uint(spec.name);
          break;
        case Kind::kDuration:
          (void)flags.Duration(spec.name);
          break;
      }
    }
    (void)flags.Help("fuzz-plugin", "a plugin", "1");
  }

  lib::Arg arg;
  if (lib::DecodeArg(args.back(), arg)) CheckDaemonForm(arg);
  lib::Arg whole;
  if (lib::DecodeArg(text, whole)) CheckDaemonForm(whole);
  return 0;
}
