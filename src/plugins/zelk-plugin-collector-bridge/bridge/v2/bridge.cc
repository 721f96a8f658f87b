/*
 * Turns a task's JSON configuration into ready inputs and carries what they report into the plugin
 * library's collect context. Load picks the specs whose plugin name is a key of the configuration,
 * then thins out each input's JSON step by step: bridge keys first, parser keys next, and the rest
 * goes through TOML into the input's settings. The loaded inputs and a mutex live in the task's
 * context rather than in Bridge, so Collect, StreamingCollect and Unload need a Load that
 * succeeded before them. Collect asks the inputs for metrics, while StreamingCollect starts
 * service inputs and forwards what they push.
 */
#include "plugins/zelk-plugin-collector-bridge/bridge/v2/bridge.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/recovery/recovery.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"
#include "plugins/zelk-plugin-collector-bridge/bridge/v2/toml_writer.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"
#include "zelk-plugin-lib/v2/plugin/guarded_context.h"

namespace zelk::plugins::bridge::v2 {

using json = nlohmann::json;
using Loaded = std::shared_ptr<std::vector<common::LoadedInput>>;

namespace {

// Written at the very end of Load, so finding this entry means that every input in the list was
// configured.
constexpr std::string_view kLoadedKey = "bridge.loadedInputs";
// A task's streams and its unload take turns on its inputs. The plugin library takes the task's
// next stream, or its unload, once it sees the last stream end, while that StreamingCollect may
// still be stopping the inputs: the next Start (or the unload's Stop) waits for that Stop, so that
// a late Stop never ends what the next stream started, nor runs beside it on the same input.
constexpr std::string_view kTurnKey = "bridge.inputsTurn";
using Turn = std::shared_ptr<std::mutex>;

// Strict, with no conversion: ["a", 1] fails on the 1 and the error quotes it as JSON. An empty
// array gives an empty vector.
Result<std::vector<std::string>> toStringSlice(const json& list) {
  std::vector<std::string> out;
  for (const json& e : list) {
    if (!e.is_string()) return Fail(fmt::format("could not convert value to string: {}", e.dump()));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Reads the parser settings out of `c` and then removes them, so `c` must still hold them when
// this runs and is changed only once all of them were valid.
Result<std::shared_ptr<inputs::Parser>> buildParser(const std::string& name, json& c) {
  inputs::ParserConfig pc;
  pc.metric_name = name;
  if (c.contains("data_format") && c["data_format"].is_string()) {
    pc.data_format = c["data_format"].get<std::string>();
  }
  // Without a data format, the input named "exec" gets "json" and every other one "influx".
  if (pc.data_format.empty()) pc.data_format = name == "exec" ? "json" : "influx";
  struct TextKey {
    const char* key;
    std::string* into;
  };
  struct ListKey {
    const char* key;
    std::vector<std::string>* into;
  };
  // An absent key leaves the ParserConfig member as it was; a key that is present with another
  // type is an error, not a fallback.
  auto text = [&](TextKey k) -> Result<void> {
    if (!c.contains(k.key)) return {};
    if (!c[k.key].is_string()) return Fail(fmt::format("invalid {}: {}", k.key, c[k.key].dump()));
    *k.into = c[k.key].get<std::string>();
    return {};
  };
  auto list = [&](ListKey k) -> Result<void> {
    if (!c.contains(k.key)) return {};
    if (!c[k.key].is_array()) return Fail(fmt::format("invalid {}: {}", k.key, c[k.key].dump()));
    auto l = toStringSlice(c[k.key]);
    if (!l) return Fail(fmt::format("invalid {} value, {}", k.key, l.error().Text()));
    *k.into = std::move(*l);
    return {};
  };
  Result<void> r;
  // The chain stops at the first reader that fails, and `r` then holds that reader's error.
  if (!(r = text({"separator", &pc.separator})) || !(r = list({"templates", &pc.templates})) ||
      !(r = list({"tag_keys", &pc.tag_keys})) || !(r = text({"data_type", &pc.data_type})) ||
      !(r = text({"collectd_auth_file", &pc.collectd_auth_file})) ||
      !(r = text({"collectd_security_level", &pc.collectd_security_level})) ||
      !(r = list({"collectd_typesdb", &pc.collectd_typesdb}))) {
    return Fail(r.error());
  }
  // What stays in `c` is later decoded into the input's own settings, so the parser's keys have to
  // go first.
  for (const char* key : {"data_format", "separator", "templates", "tag_keys", "data_type",
                          "collectd_auth_file", "collectd_security_level", "collectd_typesdb"}) {
    c.erase(key);
  }
  return inputs::NewParser(pc);
}

// The order counts: buildParser must take its keys out of `c` before `c` is written as TOML.
// Inputs that are no ParserInput skip that step, so such keys stay and reach their settings.
Result<void> configureInput(const std::string& name, inputs::Input& in, json& c) {
  if (inputs::ParserInput* pi = in.AsParserInput()) {
    auto parser = buildParser(name, c);
    if (!parser) return Fail(parser.error());
    pi->SetParser(*parser);
  }
  auto text = JSONToTOML(c);
  if (!text)
    return Fail(
        fmt::format("could not convert configuration to toml, error: {}", text.error().Text()));
  if (auto r = toml::Unmarshal(*text, in.Settings()); !r) {
    return Fail(fmt::format("could not configure input: error: {}", r.error().Text()));
  }
  common::SetInputLogger(name, in);
  return {};
}

// Moves the bridge's own options from `c` into `l`, and must run before configureInput so that
// they don't reach the input's settings. An option of an unexpected type is not taken: it stays in
// `c` and is decoded with the rest.
void configurePlugin(json& c, common::LoadedInput& l, const pkg::log::Entry& log) {
  if (c.contains("bridge_prefix") && c["bridge_prefix"].is_string()) {
    l.prefix = c["bridge_prefix"].get<std::string>();
    c.erase("bridge_prefix");
  }
  if (c.contains("name_suffix") && c["name_suffix"].is_string()) {
    l.suffix = c["name_suffix"].get<std::string>();
    c.erase("name_suffix");
  }
  if (c.contains("bridge_field_delimiter") && c["bridge_field_delimiter"].is_string()) {
    l.fieldDelimiter = c["bridge_field_delimiter"].get<std::string>();
    c.erase("bridge_field_delimiter");
  }
  if (c.contains("bridge_use_json_fields") && c["bridge_use_json_fields"].is_boolean()) {
    // The old key only causes this warning and is dropped; its value is not carried over to
    // useJSONFields.
    log.Warnf("Detected deprecated {} configuration setting. Please use {} instead.",
              "bridge_use_json_fields", "bridge_convert_json_fields");
    c.erase("bridge_use_json_fields");
  }
  if (c.contains("bridge_convert_json_fields") && c["bridge_convert_json_fields"].is_boolean()) {
    l.useJSONFields = c["bridge_convert_json_fields"].get<bool>();
    c.erase("bridge_convert_json_fields");
  }
  // Unlike the keys above, this one is not erased: the bridge uses it as namespace separator and
  // the input's settings receive it too.
  if (c.contains("metric_separator") && c["metric_separator"].is_string()) {
    l.namespaceSeparator = c["metric_separator"].get<std::string>();
  }
}

// Keeps booleans and numbers in their own JSON kind, so that a spec's 5 reaches the TOML text as a
// number and not as "5". Every other kind becomes its printed text.
json ToJson(const pkg::value::Value& v) {
  switch (v.kind()) {
    case pkg::value::Value::Kind::kBool:
      return v.AsBool();
    case pkg::value::Value::Kind::kInt:
      return v.AsInt();
    case pkg::value::Value::Kind::kUint:
      return v.AsUint();
    case pkg::value::Value::Kind::kFloat:
      return v.AsFloat();
    default:
      return pkg::value::Sprint(v);
  }
}

// Null both when nothing was stored and when a null pointer was. The shared pointer returned keeps
// the list alive while the caller works on it.
Loaded LoadedOf(const plugin::Context& ctx) {
  Loaded loaded;
  if (!ctx.LoadTo(kLoadedKey, &loaded) || !loaded) return nullptr;
  return loaded;
}

// The task's turn on its inputs, held until the returned lock goes; no lock for a task loaded
// without one.
std::unique_lock<std::mutex> TakeTurn(const plugin::Context& ctx) {
  Turn turn;
  if (!ctx.LoadTo(kTurnKey, &turn) || !turn) return {};
  // The lock refers to the mutex without owning it. The pointer stored in the context keeps the
  // mutex alive, so that entry must stay until the lock is released.
  return std::unique_lock(*turn);
}

}  // namespace

Bridge::Bridge(std::vector<common::InputSpec> specs, std::string plugin_name, pkg::log::Entry log)
    : inputSpecs_(std::move(specs)), pluginName_(std::move(plugin_name)), bLog_(std::move(log)) {}

// Builds the YAML piece by piece; the indentation of the pieces must agree with that of the
// samples, which put their keys at six spaces, under the four of "config:".
std::string Bridge::ExampleTask() const {
  // The first spec alone decides between a streaming and a cron schedule, so the specs given to
  // one Bridge should agree on IsStreaming.
  const bool streaming = !inputSpecs_.empty() && inputSpecs_.front().IsStreaming;
  std::string t = "\n---\nversion: 2\n\nschedule:\n";
  if (streaming) {
    t += "  type: streaming\n\n";
  } else {
    t += "  type: cron\n  interval: \"0 * * * * *\"\n\n";
  }
  t += fmt::format(
      "plugins:\n  - plugin_name: {0}\n    binary_name: zelk-plugin-collector-bridge-{0}\n\n    "
      "config:\n",
      pluginName_);
  if (streaming) t += "      MaxCollectDuration: \"60s\"\n      MaxMetricsBuffer: 1000\n";
  t += "\n";
  const auto& samples = exampleInputConfigs();
  auto add = [&](const std::string& name) {
    // A name without a sample adds nothing, and the task is still produced.
    if (auto it = samples.find(name); it != samples.end()) t += it->second;
  };
  // These two plugin names stand for a set of inputs, so the example gets a sample per spec; any
  // other plugin shows just the sample of its own name.
  if (pluginName_ == "bridge" || pluginName_ == "bridge-stream") {
    for (const auto& spec : inputSpecs_) add(spec.PluginName);
  } else {
    add(pluginName_);
  }
  t += "\n\n    publish:\n      - plugin_name: publisher-nuvalto\n        binary_name: "
       "zelk-plugin-publisher-nuvalto\n\n";
  return t;
}

Result<void> Bridge::PluginDefinition(plugin::CollectorDefinition& def) {
  (void)def.DefineTasksPerInstanceLimit(1);
  // Without specs the definition fails here, before an example task is built.
  if (inputSpecs_.empty()) return Fail("no inputs configured");
  (void)def.DefineExampleConfig(ExampleTask());
  return {};
}

// Builds everything in local variables and hands it to the context only at the end. The specs
// drive the matching: a key that no spec's PluginName equals loads nothing.
Result<void> Bridge::Load(plugin::Context& ctx) {
  json cfg;
  try {
    cfg = json::parse(ctx.RawConfig());
  } catch (const std::exception& e) {
    return Fail(fmt::format("could not unmarshal configuration, error: {}", e.what()));
  }
  if (!cfg.is_object()) {
    return Fail(fmt::format("could not unmarshal configuration, error: not an object: {}",
                            cfg.type_name()));
  }
  auto loaded = std::make_shared<std::vector<common::LoadedInput>>();
  std::vector<inputs::ServiceInput*> started;
  // Whatever way a Load fails, the service inputs it started stop.
  auto failed = [&](Error e) -> Result<void> {
    for (inputs::ServiceInput* s : started) s->Stop();
    return Fail(std::move(e));
  };
  for (auto& [key, value] : cfg.items()) {
    // There is no break after a match, so several specs with the same plugin name each load an
    // input from the same value. With two such specs, one key gives two inputs.
    for (const common::InputSpec& spec : inputSpecs_) {
      if (spec.PluginName != key) continue;
      pkg::log::Entry lg = bLog_.With("input-name", spec.InputName);
      if (!value.is_object() && !value.is_null()) {
        return failed(
            Errorf("could not load input {}, error: its configuration must be an object, not {}",
                   spec.InputName, value.type_name()));
      }
      // Each spec works on a copy, because configurePlugin and buildParser erase keys that the
      // next matching spec still needs. A null value, as YAML gives for a key with nothing below
      // it, counts as an empty object.
      json c = value.is_null() ? json::object() : value;
      // The spec's own settings are written last and so win over the task's: if both set a key,
      // the spec's value is used.
      for (const auto& [k, v] : spec.Config) c[k] = ToJson(v);
      common::LoadedInput l;
      l.inputName = spec.InputName;
      l.pluginName = spec.PluginName;
      l.isStreaming = spec.IsStreaming;
      configurePlugin(c, l, lg);
      const inputs::Creator* creator = inputs::Lookup(l.inputName);
      if (creator == nullptr)
        return failed(Errorf("could not find requested input {}", l.inputName));
      l.input = (*creator)();
      if (auto r = configureInput(l.inputName, *l.input, c); !r) {
        return failed(Errorf("could not load input {}, error: {}", l.inputName, r.error().Text()));
      }
      // Init comes after the settings were decoded and before a service input is started, so it
      // can rely on its configuration.
      if (l.input->HasInit()) {
        if (auto r = l.input->Init(); !r) {
          return failed(Wrapf(r.error(), "could not initialize input {}, error: {}", l.inputName));
        }
      }
      // Service inputs that are collected on a schedule start here and run between collections.
      // Streaming ones are left alone, as StreamingCollect starts them for each stream.
      if (inputs::ServiceInput* s = l.input->AsService(); s != nullptr && !l.isStreaming) {
        auto adder = std::make_shared<common::SliceAdder>();
        // Noted before Start is called, so that an input whose Start fails halfway is stopped as
        // well. Stop must therefore cope with a Start that did not succeed. The raw pointer stays
        // valid because `l` or `loaded` holds the input.
        started.push_back(s);
        if (auto r = s->Start(
                std::make_shared<common::inputAccumulator>(std::chrono::nanoseconds(0), adder));
            !r) {
          // Errors reported during the start are logged here, since the returned error carries
          // only the one from Start.
          for (const Error& e : adder->TakeErrors()) lg.WithError(e).Error("input error (start)");
          return failed(Wrapf(r.error(), "service input {} failed to start: {}", l.inputName));
        }
      }
      loaded->push_back(std::move(l));
    }
  }
  // A plain Fail is enough: an empty list means that no input was started either, so there is
  // nothing to stop.
  if (loaded->empty()) return Fail("no inputs configured");
  ctx.Store(std::string(kTurnKey), std::make_shared<std::mutex>());
  ctx.Store(std::string(kLoadedKey), loaded);
  return {};
}

namespace {

// One input's gather into the collect context: its reports converted, its errors logged.
std::optional<Error> collectInput(const common::LoadedInput& l, const pkg::log::Entry& lg,
                                  plugin::CollectContext& ctx) {
  auto adder = std::make_shared<common::SliceAdder>();
  common::inputAccumulator acc(std::chrono::nanoseconds(0), adder);
  // When Gather fails, the function returns before the adder is read, so metrics gathered up to
  // then are not passed on. Errors reported through the adder are different: they are logged and
  // the metrics still go out.
  if (auto r = l.input->Gather(acc); !r) {
    return Errorf("error gathering metrics from {}: {}", l.inputName, r.error().Text());
  }
  for (const Error& e : adder->TakeErrors()) lg.WithError(e).Error("input error (collect)");
  for (common::InputMetric& m : adder->TakeMetrics()) {
    // Field names of statsd metrics can carry tags. Each such field becomes a metric of its own
    // with the parsed name; from three fields of which two parse, two new metrics arise and the
    // original keeps one field.
    if (l.inputName == "statsd" && l.useJSONFields) {
      std::vector<common::InputMetric> split;
      for (auto it = m.Fields.begin(); it != m.Fields.end();) {
        common::StatsdName parsed = common::ParseNVStatsdName(it->first);
        // A name that doesn't parse, or that parses to itself, carries nothing to split off and
        // stays in the original metric.
        if (parsed.error || parsed.name == it->first) {
          ++it;
          continue;
        }
        common::InputMetric nm{
            m.Name, {{parsed.name, it->second}}, parsed.tags.value_or(common::Tags{}), m.Timestamp};
        // The metric's own tags are written over the parsed ones, so on an equal key the metric's
        // tag wins.
        for (const auto& [k, v] : m.Tags) nm.Tags[k] = v;
        lg.With("new-metric", nm.Name).Trace("Created new metric from field");
        split.push_back(std::move(nm));
        // The value was copied into `nm` above, so the field can go; erase returns the next
        // iterator, which is why the loop header does not advance.
        it = m.Fields.erase(it);
      }
      for (auto& nm : split) common::addMetric(lg, ctx, std::move(nm), l);
      // If every field was split off, the original has nothing left to report and is not sent.
      if (m.Fields.empty()) continue;
    }
    common::addMetric(lg, ctx, std::move(m), l);
  }
  return std::nullopt;
}

// collectInput under the crash guard: an input that throws is logged as a panic and fails the
// collection instead of leaving it waiting for a result.
std::optional<Error> guardedCollectInput(const common::LoadedInput& l, const pkg::log::Entry& lg,
                                         plugin::CollectContext& ctx) {
  // The crash error is set beforehand and replaced only when collectInput returns. If it throws,
  // the assignment never happens and this error remains.
  std::optional<Error> result =
      Errorf("error gathering metrics from {}: the input crashed", l.inputName);
  pkg::recovery::Set(lg, "bridge-collect", [&] { result = collectInput(l, lg, ctx); });
  return result;
}

}  // namespace

// Fails with the first error that arrives and does not wait for the inputs still running. Metrics
// added before that have already reached the context.
Result<void> Bridge::Collect(plugin::CollectContext& ctx) {
  Loaded loaded = LoadedOf(ctx);
  if (!loaded) return Fail("cannot collect, no inputs configured");
  // Shared with the gathering threads, which may outlive this call; they talk to the guard and
  // never to `ctx` itself.
  auto guard = std::make_shared<plugin::GuardedCollectContext>(ctx);
  std::optional<Error> first;
  if (loaded->size() == 1) {
    // A single input gathers on the calling thread: the collection waits for it either way.
    first = guardedCollectInput(loaded->front(),
                                bLog_.With("input-name", loaded->front().inputName), *guard);
  } else {
    // Room for one result per input, so a thread that finishes after the loop below gave up can
    // still send without blocking.
    pkg::sync::Channel<std::optional<Error>> results(loaded->size());
    for (const common::LoadedInput& l : *loaded) {
      pkg::log::Entry lg = bLog_.With("input-name", l.inputName);
      // Everything is captured by value because the thread may still run when Collect has returned
      // and its locals are gone.
      pkg::recovery::GoDetached("bridge-collect", lg, [guard, results, l, lg] {
        results.Send(guardedCollectInput(l, lg, *guard));
      });
    }
    for (size_t i = 0; i < loaded->size(); ++i) {
      auto r = results.Recv();
      if (r && *r) {
        first = **r;
        break;
      }
    }
  }
  // Must come before the return: from here on, late gathers can no longer reach the caller's
  // context. With three inputs where the second fails first, the other two may still be running at
  // this point.
  guard->Close();
  if (first) return Fail(*first);
  return {};
}

// Runs one task per input and blocks until all of them ended or one reports an error. Each way out
// after the first start goes through `finish`, which stops the inputs and joins the tasks.
Result<void> Bridge::StreamingCollect(plugin::CollectContext& ctx) {
  Loaded loaded = LoadedOf(ctx);
  if (!loaded) return Fail("cannot collect, no inputs configured");
  // Held until the inputs stopped again at the stream's end (finish below).
  const std::unique_lock turn = TakeTurn(ctx);
  struct Stream {
    inputs::ServiceInput* service;
    std::shared_ptr<common::ChanAdder> adder;
    std::jthread task;
  };
  std::vector<std::unique_ptr<Stream>> streams;
  // Each task sends one result and then returns, so with this capacity no Send blocks, even after
  // the waiting loop has stopped at an error.
  pkg::sync::Channel<std::optional<Error>> results(loaded->size());
  pkg::sync::Signal ended;
  // At the stream's end its inputs stop, and what they still report is dropped.
  auto finish = [&] {
    for (auto& s : streams) s->adder->End();
    ended.Close();
    // The order matters: `ended` is closed first so that each task leaves its loop, otherwise join
    // would wait for a task that has no reason to return. The join is needed because the tasks
    // hold `ctx` by reference.
    for (auto& s : streams) {
      s->service->Stop();
      if (s->task.joinable()) s->task.join();
    }
  };
  for (const common::LoadedInput& l : *loaded) {
    inputs::ServiceInput* service = l.input->AsService();
    // Found only when its turn in the list comes, so inputs before it may be running already;
    // `finish` stops those.
    if (service == nullptr) {
      finish();
      return Fail(fmt::format("input {} is not of streaming type", l.inputName));
    }
    auto adder = std::make_shared<common::ChanAdder>(1000);
    if (auto r = service->Start(
            std::make_shared<common::inputAccumulator>(std::chrono::nanoseconds(1), adder));
        !r) {
      finish();
      return Fail(fmt::format("failed to start input {}: {}", l.inputName, r.error().Text()));
    }
    auto s = std::make_unique<Stream>(Stream{service, adder, {}});
    pkg::log::Entry lg = bLog_.With("input-name", l.inputName);
    // `ctx` is captured by reference, which holds only as long as this function has not returned.
    // The adder, the channel, the signal and the input's description are copies owned by the task.
    s->task = pkg::recovery::Go("bridge-stream", lg, [&ctx, adder, results, ended, l, lg] {
      for (;;) {
        std::optional<std::vector<common::InputMetric>> batch;
        std::optional<Error> err;
        bool got_err = false, done = false;
        pkg::sync::Select()
            .RecvBatch(adder->Metrics, &batch)
            .Recv(adder->Errors,
                  [&](std::optional<Error> e) {
                    got_err = true;
                    err = std::move(e);
                  })
            .Done(ctx.RawContext(), [&] { done = true; })
            .Closed(ctx.Done(), [&] { done = true; })
            .Closed(ended, [&] { done = true; })
            .Run();
        // Checked before the other outcomes. The task context, the collect context and `ended` all
        // lead here, and the stream then counts as ended without error.
        if (done) {
          lg.Info("Stream closed");
          results.Send(std::nullopt);
          return;
        }
        // `got_err` tells that the error channel answered; `err` alone can't, since an empty value
        // there means that the channel was closed.
        if (got_err) {
          if (!err) {  // the adder ended
            results.Send(std::nullopt);
            return;
          }
          results.Send(std::move(err));
          return;
        }
        if (!batch) {
          results.Send(std::nullopt);
          return;
        }
        for (common::InputMetric& m : *batch) common::addMetric(lg, ctx, std::move(m), l);
      }
    });
    streams.push_back(std::move(s));
  }
  std::optional<Error> first;
  // A stream that ends without error doesn't end the others: with three inputs, three such results
  // are awaited. The first error leaves the loop early, and `finish` then ends the remaining
  // streams.
  for (size_t i = 0; i < streams.size(); ++i) {
    auto r = results.Recv();
    if (r && *r) {
      first = **r;
      break;
    }
  }
  finish();
  if (first) return Fail(*first);
  return {};
}

// Waits for the turn, so a stream that is still winding down completes its stops first.
Result<void> Bridge::Unload(plugin::Context& ctx) {
  Loaded loaded = LoadedOf(ctx);
  if (!loaded) return Fail("no inputs configured");
  const std::unique_lock turn = TakeTurn(ctx);
  for (const common::LoadedInput& l : *loaded) {
    // A streaming input was already stopped at its stream's end and is stopped here once more, so
    // Stop must accept being called again. For inputs started by Load, this is the regular stop.
    if (inputs::ServiceInput* s = l.input->AsService()) s->Stop();
  }
  return {};
}

}  // namespace zelk::plugins::bridge::v2
