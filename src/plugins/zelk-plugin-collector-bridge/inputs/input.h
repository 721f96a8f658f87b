// The metric-input layer: what an input of a bridge program is, what it reports into, and how a
// program finds it by name.
//
// An input is a small object with a settings record (described for the TOML codec, so the
// bridges can write its defaults and decode a task's configuration into it), an optional one-time
// `Init`, and either `Gather` (polled: report what there is now, then return) or, for a service
// input, `Start`/`Stop` (it runs on threads of its own and reports as measurements arrive). An
// input that reads a data format takes a parser (`SetParser`); one that logs takes a logger.
//
// Adding an input is one header and one registration:
//
//   // inputs/nginx/nginx.h
//   struct Settings { std::vector<std::string> urls; ... };
//   const toml::Type& TomlType(toml::Tag<Settings>);       // its field table (record.h)
//   class Nginx final : public inputs::Input {
//    public:
//     toml::Place Settings() override { return toml::PlaceOf(settings_); }
//     Result<void> Gather(inputs::Accumulator& acc) override;
//     bool SetLog(std::shared_ptr<inputs::Logger> log) override { log_ = log; return true; }
//     ...
//   };
//   inline void Register() { inputs::Add("nginx", [] { return std::make_unique<Nginx>(); }); }
//
// and the program's main calls `nginx::Register()` before the bridge's entry. Defaults in a
// settings record never hold a credential: a password or token defaults to empty.
//
// Guarantees the bridges rely on: `Gather` may report from several threads of its own before it
// returns and never reports after; a service input reports between `Start` and the end of `Stop`
// and never after `Stop` returned; `Stop` of an input that never started, or twice, is harmless.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/record.h"

namespace zelk::plugins::bridge::inputs {

namespace toml = ::zelk::plugins::bridge::toml;

using TimePoint = pkg::timefmt::TimePoint;
// A field's value: int64, uint64, double, text or bool.
using FieldValue = pkg::value::Value;
using Fields = std::map<std::string, FieldValue>;
using Tags = std::map<std::string, std::string>;

// One measurement: a name, its fields and tags, and when it was taken.
struct Metric {
  std::string name{};
  Fields fields{};
  Tags tags{};
  TimePoint time{};
};

// Where an input reports. Every operation may be called from several threads at once.
class Accumulator {
 public:
  virtual ~Accumulator() = default;
  // A measurement taken at `time`, or now when no time is given.
  virtual void AddFields(std::string name, Fields fields, Tags tags,
                         std::optional<TimePoint> time = std::nullopt) = 0;
  // Kinds of measurement; the bridges keep none of them apart from AddFields.
  virtual void AddGauge(std::string name, Fields fields, Tags tags,
                        std::optional<TimePoint> time = std::nullopt) {
    AddFields(std::move(name), std::move(fields), std::move(tags), time);
  }
  virtual void AddCounter(std::string name, Fields fields, Tags tags,
                          std::optional<TimePoint> time = std::nullopt) {
    AddFields(std::move(name), std::move(fields), std::move(tags), time);
  }
  // A parsed measurement with its own time.
  virtual void AddMetric(Metric m) = 0;
  // Several parsed measurements at once (one read of a listener): one hand-over, not one each.
  virtual void AddMetrics(std::vector<Metric> ms) {
    for (auto& m : ms) AddMetric(std::move(m));
  }
  // Times are rounded to this span (zero: kept as they are).
  virtual void SetPrecision(std::chrono::nanoseconds precision) = 0;
  // A failure that does not end the gather (one server of several unreachable). An absent error
  // is ignored.
  virtual void AddError(std::optional<Error> err) = 0;
};

// An accumulator that keeps nothing.
class DiscardAccumulator final : public Accumulator {
 public:
  void AddFields(std::string, Fields, Tags, std::optional<TimePoint>) override {}
  void AddMetric(Metric) override {}
  void AddMetrics(std::vector<Metric>) override {}
  void SetPrecision(std::chrono::nanoseconds) override {}
  void AddError(std::optional<Error>) override {}
};

// The logger an input writes through; the bridges hand one that carries the input's name.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Error(std::string_view message) = 0;
  virtual void Warn(std::string_view message) = 0;
  virtual void Info(std::string_view message) = 0;
  virtual void Debug(std::string_view message) = 0;
};

// Reads measurements from a data format.
class Parser {
 public:
  virtual ~Parser() = default;
  // Every measurement of `buffer`; the first malformed line fails the whole buffer.
  virtual Result<std::vector<Metric>> Parse(std::string_view buffer) = 0;
  // One line (without its line feed).
  virtual Result<Metric> ParseLine(std::string_view line) = 0;
  // Tags every measurement gets unless it has the key itself.
  virtual void SetDefaultTags(Tags tags) = 0;
};

// What a parser is built from; the bridges fill it from a task's configuration.
struct ParserConfig {
  std::string data_format{};
  std::string separator{};
  std::vector<std::string> templates{};
  std::vector<std::string> tag_keys{};
  std::string metric_name{};
  std::string data_type{};
  std::string collectd_auth_file{};
  std::string collectd_security_level{};
  std::vector<std::string> collectd_typesdb{};
};

// The parser of `config.data_format`. Built here: "influx" (line protocol). Any other format
// fails with "Invalid data format: <format>".
Result<std::shared_ptr<Parser>> NewParser(const ParserConfig& config);

class ServiceInput;
class ParserInput;

class Input {
 public:
  virtual ~Input() = default;
  // The settings record, with the input's defaults until a configuration is decoded into it.
  virtual toml::Place Settings() = 0;
  // Whether the input needs Init after it was configured.
  virtual bool HasInit() const { return false; }
  virtual Result<void> Init() { return {}; }
  // Reports what there is now into `acc`. A service input reports nothing here.
  virtual Result<void> Gather(Accumulator& acc) = 0;
  // Non-null for a service input.
  virtual ServiceInput* AsService() { return nullptr; }
  // Non-null for an input that reads a data format.
  virtual ParserInput* AsParserInput() { return nullptr; }
  // Gives the input its logger; false when it has no place for one.
  virtual bool SetLog(std::shared_ptr<Logger>) { return false; }
};

// An input that runs on its own between Start and Stop.
class ServiceInput {
 public:
  virtual ~ServiceInput() = default;
  // Starts the input's threads, which report into `acc` until Stop.
  virtual Result<void> Start(std::shared_ptr<Accumulator> acc) = 0;
  // Ends them and waits until they stopped reporting.
  virtual void Stop() = 0;
};

class ParserInput {
 public:
  virtual ~ParserInput() = default;
  virtual void SetParser(std::shared_ptr<Parser> parser) = 0;
};

// The registry of inputs a program links, by name.
using Creator = std::function<std::unique_ptr<Input>()>;

// Registers `creator` under `name`, replacing an earlier one.
void Add(std::string name, Creator creator);
// The creator of `name`, or nullptr.
const Creator* Lookup(std::string_view name);
// The registered names, in ascending order.
std::vector<std::string> Names();

}  // namespace zelk::plugins::bridge::inputs
