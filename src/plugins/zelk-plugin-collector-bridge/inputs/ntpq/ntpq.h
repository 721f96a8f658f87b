// The ntpq input: runs `ntpq -p` (with -n when dns_lookup is false) and reports one `ntpq`
// measurement per peer line:
//   tags   remote, refid, type, state_prefix (the line's tally character, when it has one)
//   fields stratum, when (seconds; "5m" is 300), poll, reach (the octal register as a number),
//          delay, offset, jitter
//
// The program is found on the PATH and run without a shell, with a time limit; a run that fails
// is reported as an error of the gather, which itself succeeds. Tests hand in a
// command of their own (SetCommand) to feed recorded texts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/zelk-plugin-collector-bridge/inputs/input.h"

namespace zelk::plugins::bridge::inputs::ntpq {

struct Settings {
  bool dns_lookup = true;
};
const toml::Type& TomlType(toml::Tag<Settings>);

// Runs a program with arguments and gives its standard output.
using Command = std::function<Result<std::string>(const std::vector<std::string>& argv)>;

// Runs argv[0] from the PATH, no shell, and waits at most `timeout` for it to end; output beyond
// a few MiB is cut. A program that fails to start, is killed or exits non-zero is an error.
Result<std::string> Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// Reports the measurements of one `ntpq -p` text.
void ReportPeers(std::string_view text, Accumulator& acc);

class Ntpq final : public Input {
 public:
  Ntpq();
  toml::Place Settings() override { return toml::PlaceOf(settings_); }
  Result<void> Gather(Accumulator& acc) override;
  void SetCommand(Command command) { command_ = std::move(command); }

 private:
  ntpq::Settings settings_;
  Command command_;
};

inline void Register() {
  Add("ntpq", [] { return std::make_unique<Ntpq>(); });
}

}  // namespace zelk::plugins::bridge::inputs::ntpq
