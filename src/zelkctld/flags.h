// The daemon's command line: its own eight flags, then those of the control, scheduler, REST and
// holtc sections, each with its environment variable; and the application of the parsed flags
// over the configuration, with the checks made on the way.
//
//   pkg::flags::FlagSet set(DaemonFlags(), DaemonFlagOptions());
//   set.Parse(args);
//   FlagSetContext ctx(set);
//   if (auto r = applyCmdLineFlags(cfg, ctx); !r) lg.Fatal(r.error().Text());
//
// A flag counts as set when it is given or its variable exists (even empty); a given value wins.
// Every flag but the switches carries text, read as a number or duration only here, so that a
// bad value gets the daemon's own message ("Error Parsing work-manager-pool-size; value '-1'
// cannot be parsed as an unsigned integer (invalid syntax)").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/flags/flags.h"
#include "pkg/log/log.h"
#include "zelkctld/config.h"

namespace zelk::zelkctld {

// The processor-count variable.
inline constexpr std::string_view kMaxProcsEnv = "ZELK_MAX_PROCS";

// The flags in the order the help lists them.
std::vector<pkg::flags::FlagSpec> DaemonFlags();
// Built-in "help, h" and "version, v" switches; flags only before the first positional.
pkg::flags::FlagSetOptions DaemonFlagOptions();

// The parsed command line as the configuration reads it.
class runtimeFlagsContext {
 public:
  virtual ~runtimeFlagsContext() = default;
  virtual bool Bool(std::string_view name) const = 0;
  virtual int64_t Int(std::string_view name) const = 0;
  virtual bool IsSet(std::string_view name) const = 0;
  virtual std::string String(std::string_view name) const = 0;
};

class FlagSetContext : public runtimeFlagsContext {
 public:
  explicit FlagSetContext(const pkg::flags::FlagSet& set) : set_(set) {}
  bool Bool(std::string_view name) const override { return set_.Switch(name); }
  int64_t Int(std::string_view name) const override { return set_.Int(name); }
  bool IsSet(std::string_view name) const override { return set_.IsSet(name); }
  std::string String(std::string_view name) const override { return set_.Text(name); }

 private:
  const pkg::flags::FlagSet& set_;
};

// The setters: each returns the value the flag gives, or `current` when the flag is neither set
// nor non-empty (switches: when not given). A number or duration that does not read fails with
// "Error Parsing <flag>; value '<text>' cannot be parsed as an integer|an unsigned integer|a
// duration (<reason>)".
bool setBoolVal(bool current, const runtimeFlagsContext& ctx, std::string_view name,
                bool inverted = false);
std::string setStringVal(std::string current, const runtimeFlagsContext& ctx,
                         std::string_view name);
std::optional<std::string> setStringPtrVal(std::optional<std::string> current,
                                           const runtimeFlagsContext& ctx, std::string_view name);
Result<int64_t> setIntVal(int64_t current, const runtimeFlagsContext& ctx, std::string_view name);
Result<uint64_t> setUIntVal(uint64_t current, const runtimeFlagsContext& ctx,
                            std::string_view name);
Result<std::chrono::nanoseconds> setDurationVal(std::chrono::nanoseconds current,
                                                const runtimeFlagsContext& ctx,
                                                std::string_view name);

// Applies every flag over `cfg` in the daemon's order; the first error ends it.
Result<void> applyCmdLineFlags(Config& cfg, const runtimeFlagsContext& ctx);

// The REST address: "unix://", "npipe://" or "tcp://" followed by the address, or a bare TCP
// address; a TCP host must be an IP literal or resolve, a port must be decimal.
Result<void> checkHostPortVals(std::string_view addr);
Result<void> isValidAddress(std::string_view host);

// The processor limit: 0 leaves the default, more than the host has is cut to what it has.
// The limit binds the process to that many of the processors it may run on.
void setMaxProcs(int64_t count, const pkg::log::Entry& lg);
// The processors the process may run on now.
int64_t currentMaxProcs();

}  // namespace zelk::zelkctld
