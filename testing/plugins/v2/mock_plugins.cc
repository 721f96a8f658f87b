/*
 * Turns JSON settings into scripted collector and publisher behaviour. Load parses the task's raw
 * configuration once and stores the result in the task's context; collect, publish, unload and
 * custom information read it back from there, so they depend on a Load that succeeded. Collectors
 * build values with MakeValue and add them to the context, while the publisher turns the metrics
 * it is handed into one JSON line and appends it to the task's file. Process settings are
 * separate: they are fixed when the plugin object is made and used just for its definition.
 */
#include "testing/plugins/v2/mock_plugins.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "pkg/duration/duration.h"
#include "pkg/json/writer.h"
#include "pkg/sync/select.h"
#include "pkg/timefmt/timefmt.h"
#include "zelk-plugin-lib/v2/internal/plugins/publisher/proxy/context.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::testing::plugins::v2 {
namespace {

// Context key shared by LoadTask, which stores, and Task, which loads; the two must agree on it
// and on the Settings type.
constexpr char kSettingsKey[] = "mock-settings";
using Settings = std::shared_ptr<const TaskSettings>;

// Lets task keys match in any letter case. The cast to unsigned char is needed because tolower is
// undefined for negative char values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A number means seconds, so 1.5 becomes 1500000000 ns; other values must be duration texts. A
// value of another type makes get throw, which the try block in ReadTaskSettings turns into an
// error.
Result<std::chrono::nanoseconds> Duration(const nlohmann::json& v) {
  if (v.is_number()) {
    return std::chrono::nanoseconds(static_cast<int64_t>(v.get<double>() * 1e9));
  }
  return pkg::duration::ParseChrono(v.get<std::string>());
}

// Waits `d` unless the request ends first; false when it ended.
bool Wait(plugin::Context& ctx, std::chrono::nanoseconds d) {
  // Without a delay nothing is waited for, but a request that has already ended is still reported,
  // so a loop with a zero interval can stop.
  if (d.count() <= 0) return !ctx.IsDone();
  // The cases are numbered in the order added: 0 is the end of the request, 1 is the elapsed time.
  return pkg::sync::Select().Closed(ctx.Done()).After(d).Run() == 1;
}

// Hands back a shared pointer to constant settings, so a running operation keeps them alive and
// can't change them for another one.
Result<Settings> Task(const plugin::Context& ctx) {
  Settings s;
  if (auto r = ctx.LoadTo(kSettingsKey, &s); !r) return Unexpected(r.error());
  return s;
}

// Nothing is stored on failure. A "fail_load" text wins over a missing "file", and the file is
// demanded of publishers alone.
Result<void> LoadTask(plugin::Context& ctx, const char* kind) {
  auto task = ReadTaskSettings(ctx.RawConfig());
  if (!task) return Unexpected(task.error());
  if (!task->fail_load.empty()) return Fail(task->fail_load);
  if (std::string_view(kind) == "publisher" && task->file.empty()) {
    return Fail("the task's configuration needs a \"file\"");
  }
  ctx.Store(kSettingsKey, Settings(std::make_shared<const TaskSettings>(std::move(*task))));
  return {};
}

// Writes the value as plain JSON, which loses the exact type: an int16 5 and a uint64 5 both give
// 5. PublishedLine therefore writes KindOf next to it.
void PutValue(pkg::json::Writer& w, const plugin::MetricValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, plugin::Bytes>) {
          // Bytes become an array of numbers, such as [2,1,2], since they need not be valid text.
          w.BeginArray();
          for (uint8_t b : x) w.Uint(b);
          w.EndArray();
        } else if constexpr (std::is_same_v<T, plugin::Summary>) {
          w.BeginObject().Field("count", x.Count).Field("sum", x.Sum).EndObject();
        } else if constexpr (std::is_same_v<T, plugin::Histogram>) {
          // Bounds and values go into two parallel arrays. Both loops walk the same table, so
          // position n in one belongs to position n in the other.
          w.BeginObject().Field("count", x.Count).Field("sum", x.Sum).Key("bounds").BeginArray();
          for (const auto& [bound, value] : x.DataPoints) w.Double(bound);
          w.EndArray().Key("values").BeginArray();
          for (const auto& [bound, value] : x.DataPoints) w.Double(value);
          w.EndArray().EndObject();
        } else {
          w.Put(x);
        }
      },
      v);
}

// The names stand in the order of the variant's alternatives, because index() picks them. A new or
// moved alternative needs the same change here, or later kinds get wrong names.
const char* KindOf(const plugin::MetricValue& v) {
  static constexpr const char* kKinds[] = {"none",  "float32", "float64", "int16",    "int32",
                                           "int64", "uint16",  "uint32",  "uint64",   "bool",
                                           "bytes", "string",  "summary", "histogram"};
  return kKinds[v.index()];
}

}  // namespace

// Keep the keys listed here in step with the ones ReadProcessSettings accepts.
const char kSettingsHelp[] =
    R"(Process settings, a JSON object in the environment variable (every key optional, unknown
keys refused with exit status 2):
  "name"             the plugin's name
  "version"          the plugin's version text (default "1.0.0")
  "instances_limit"  the instances limit the plugin defines
  "tasks_limit"      the tasks-per-instance limit the plugin defines
  "example"          the example task's configuration (YAML)
)";

Result<ProcessSettings> ReadProcessSettings(const char* json, std::string default_name) {
  ProcessSettings s;
  s.name = std::move(default_name);
  if (json == nullptr || *json == '\0') return s;
  // With exceptions off, malformed JSON gives a discarded value, which is not an object, so bad
  // syntax and a wrong top-level type end in the same error.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return Fail("the settings are not a JSON object");
  try {
    // Keys must match exactly here, unlike task keys, which ignore letter case.
    for (const auto& [key, v] : doc.items()) {
      if (key == "name") {
        s.name = v.get<std::string>();
      } else if (key == "version") {
        s.version = v.get<std::string>();
      } else if (key == "instances_limit") {
        s.instances_limit = v.get<int>();
      } else if (key == "tasks_limit") {
        s.tasks_limit = v.get<int>();
      } else if (key == "example") {
        s.example = v.get<std::string>();
      } else {
        return Failf("unknown key \"{}\" (see --help)", key);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    // Reached when a value has the wrong type, for example a text for "tasks_limit".
    return Fail(e.what());
  }
  return s;
}

Result<TaskSettings> ReadTaskSettings(std::string_view raw_config) {
  TaskSettings t;
  nlohmann::json doc = nlohmann::json::parse(raw_config, nullptr, false);
  // Malformed or non-object configuration yields the defaults instead of an error, so a collector
  // task loads without settings. A publisher task is then refused by LoadTask for its missing
  // file.
  if (!doc.is_object()) return t;
  try {
    for (const auto& [raw_key, v] : doc.items()) {
      // If keys differ just in case, the last one visited wins. The object iterates in byte order,
      // capitals first, so {"COUNT":1,"count":2} gives 2.
      const std::string key = Lower(raw_key);
      if (key == "count") {
        t.count = v.get<int64_t>();
      } else if (key == "kind") {
        t.kind = v.get<std::string>();
        // Tries the kind out with index 0, so that an unknown kind fails the load and not a later
        // collect.
        if (auto ok = MakeValue(t.kind, 0); !ok) return Unexpected(ok.error());
      } else if (key == "tags") {
        for (const auto& [k, tag] : v.items()) t.tags[k] = tag.get<std::string>();
      } else if (key == "delay" || key == "interval") {
        auto d = Duration(v);
        if (!d) return Unexpected(d.error());
        (key == "delay" ? t.delay : t.interval) = *d;
      } else if (key == "warnings") {
        t.warnings = v.get<int64_t>();
      } else if (key == "batches") {
        t.batches = v.get<int64_t>();
      } else if (key == "fail_load") {
        t.fail_load = v.get<std::string>();
      } else if (key == "fail_collect") {
        t.fail_collect = v.get<std::string>();
      } else if (key == "fail_unload") {
        t.fail_unload = v.get<std::string>();
      } else if (key == "fail") {
        t.fail = v.get<std::string>();
      } else if (key == "throw") {
        t.throw_text = v.get<std::string>();
      } else if (key == "file") {
        t.file = v.get<std::string>();
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Failf("bad task setting: {}", e.what());
  }
  return t;
}

// Derives the value from the index alone, so a test can predict it. The narrow integer kinds wrap:
// with i = 40000, int16 gives -25536.
Result<plugin::MetricValue> MakeValue(std::string_view kind, int64_t i) {
  if (kind == "int64") return plugin::MetricValue(int64_t{i});
  // The added fractions, 0.5 here and 0.25 for float32, are exact in binary, so for small indexes
  // a comparison needs no tolerance.
  if (kind == "float64") return plugin::MetricValue(static_cast<double>(i) + 0.5);
  if (kind == "float32") return plugin::MetricValue(static_cast<float>(i) + 0.25f);
  if (kind == "int32") return plugin::MetricValue(static_cast<int32_t>(i));
  if (kind == "int16") return plugin::MetricValue(static_cast<int16_t>(i));
  if (kind == "uint64") return plugin::MetricValue(static_cast<uint64_t>(i));
  if (kind == "uint32") return plugin::MetricValue(static_cast<uint32_t>(i));
  if (kind == "uint16") return plugin::MetricValue(static_cast<uint16_t>(i));
  if (kind == "bool") return plugin::MetricValue(i % 2 == 0);
  if (kind == "string") return plugin::MetricValue(fmt::format("value-{}", i));
  if (kind == "bytes") {
    // Keeps the low eight bits of the index: 258 gives the bytes 2, 1, 2.
    return plugin::MetricValue(plugin::Bytes{static_cast<uint8_t>(i & 0xff), 1, 2});
  }
  if (kind == "summary") {
    return plugin::MetricValue(plugin::Summary{.Count = i, .Sum = static_cast<double>(i) * 1.5});
  }
  if (kind == "histogram") {
    // The bounds are listed out of order. For i = 2 the table maps 10 to 2, 1 to 3 and 5 to 4,
    // with count 3 and sum 6.
    const double v = static_cast<double>(i);
    return plugin::MetricValue(plugin::Histogram{
        .DataPoints = {{10, v}, {1, v + 1}, {5, v + 2}}, .Count = 3, .Sum = 3 * v});
  }
  if (kind == "none") return plugin::MetricValue();
  return Failf("unknown value kind \"{}\"", kind);
}

Result<void> MockCollectorBase::PluginDefinition(plugin::CollectorDefinition& def) {
  def.DefineGroup("index", "Index of the mock metric");
  def.DefineMetric("/mock/[index]/value", "B", true, "A mock value");
  def.DefineMetric("/mock/status", "", false, "The mock's status");
  // Unset limits are not passed on, while an explicit 0 is, which is why the settings hold
  // optionals.
  if (settings_.instances_limit) {
    if (auto r = def.DefineInstancesLimit(*settings_.instances_limit); !r) return r;
  }
  if (settings_.tasks_limit) {
    if (auto r = def.DefineTasksPerInstanceLimit(*settings_.tasks_limit); !r) return r;
  }
  if (!settings_.example.empty()) return def.DefineExampleConfig(settings_.example);
  return {};
}

Result<void> MockCollectorBase::Load(plugin::Context& ctx) { return LoadTask(ctx, "collector"); }

Result<void> MockCollectorBase::Unload(plugin::Context& ctx) {
  // Settings that can't be read do not fail the unload; just a "fail_unload" text does.
  auto task = Task(ctx);
  if (task && !(*task)->fail_unload.empty()) return Fail((*task)->fail_unload);
  return {};
}

nlohmann::json MockCollectorBase::CustomInfo(plugin::Context& ctx) {
  auto task = Task(ctx);
  if (!task) return nullptr;
  return {{"count", (*task)->count}, {"kind", (*task)->kind}};
}

Result<void> MockCollectorBase::AddBatch(plugin::CollectContext& ctx, const TaskSettings& task) {
  // One modifier list serves the whole batch, so its metrics carry the same tags.
  plugin::Modifiers mods;
  if (!task.tags.empty()) mods.push_back(plugin::MetricTags(task.tags));
  // Indexes restart at 0 in each batch, so a stream repeats the same namespaces. A count of 0 or
  // less adds no metrics.
  for (int64_t i = 0; i < task.count; ++i) {
    auto value = MakeValue(task.kind, i);
    if (!value) return Unexpected(value.error());
    // The first refused metric ends the batch before its warnings; metrics added earlier are not
    // taken back here.
    if (auto r = ctx.AddMetric(fmt::format("/mock/{}/value", i), std::move(*value), mods); !r) {
      return r;
    }
  }
  for (int64_t i = 0; i < task.warnings; ++i) ctx.AddWarning(fmt::format("warning {}", i));
  return {};
}

Result<void> MockCollector::Collect(plugin::CollectContext& ctx) {
  auto task = Task(ctx);
  if (!task) return Unexpected(task.error());
  // A request that ends during the delay counts as success with nothing collected.
  if (!Wait(ctx, (*task)->delay)) return {};
  if (auto r = AddBatch(ctx, **task); !r) return r;
  // Throwing and failing come after the batch, so its metrics and warnings are already in the
  // context. With both set, the throw wins.
  if (!(*task)->throw_text.empty()) throw std::runtime_error((*task)->throw_text);
  if (!(*task)->fail_collect.empty()) return Fail((*task)->fail_collect);
  return {};
}

Result<void> MockStreamingCollector::StreamingCollect(plugin::CollectContext& ctx) {
  auto task = Task(ctx);
  if (!task) return Unexpected(task.error());
  if (!Wait(ctx, (*task)->delay)) return {};
  // A negative "batches" runs until the stream ends and 0 adds nothing. With delay 500ms, interval
  // 1s and 3 batches, they come at about 0.5, 1.5 and 2.5 seconds.
  for (int64_t batch = 0; (*task)->batches < 0 || batch < (*task)->batches; ++batch) {
    if (batch > 0 && !Wait(ctx, (*task)->interval)) return {};
    if (auto r = AddBatch(ctx, **task); !r) return r;
    // Checked inside the loop, so a throw or failure follows the first batch and later ones do not
    // run.
    if (!(*task)->throw_text.empty()) throw std::runtime_error((*task)->throw_text);
    if (!(*task)->fail_collect.empty()) return Fail((*task)->fail_collect);
  }
  return {};
}

Result<void> FilePublisher::PluginDefinition(plugin::PublisherDefinition& def) {
  if (settings_.instances_limit) {
    if (auto r = def.DefineInstancesLimit(*settings_.instances_limit); !r) return r;
  }
  if (settings_.tasks_limit) {
    if (auto r = def.DefineTasksPerInstanceLimit(*settings_.tasks_limit); !r) return r;
  }
  if (!settings_.example.empty()) return def.DefineExampleConfig(settings_.example);
  return {};
}

Result<void> FilePublisher::Load(plugin::Context& ctx) { return LoadTask(ctx, "publisher"); }

Result<void> FilePublisher::Unload(plugin::Context& ctx) {
  auto task = Task(ctx);
  if (task && !(*task)->fail_unload.empty()) return Fail((*task)->fail_unload);
  return {};
}

Result<void> FilePublisher::Publish(plugin::PublishContext& ctx) {
  auto task = Task(ctx);
  if (!task) return Unexpected(task.error());
  if (!Wait(ctx, (*task)->delay)) return {};
  for (int64_t i = 0; i < (*task)->warnings; ++i) ctx.AddWarning(fmt::format("warning {}", i));
  if (!(*task)->throw_text.empty()) throw std::runtime_error((*task)->throw_text);
  // The task id is read from the library's own context class; with another PublishContext the cast
  // gives null and the line carries an empty id.
  const auto* own =
      dynamic_cast<const plugin_lib::v2::internal::plugins::publisher::proxy::PluginContext*>(&ctx);
  const std::string line = PublishedLine(own != nullptr ? own->TaskID() : std::string(),
                                         ctx.RawConfig(), ctx.ListAllMetrics()) +
                           "\n";
  // O_APPEND keeps the lines of earlier publishes; mode 0600 matters just when the file is
  // created.
  int fd = ::open((*task)->file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", (*task)->file, std::strerror(errno));
  std::string_view rest = line;
  // A write may take part of the line, so the loop goes on with what is left, and one interrupted
  // by a signal is repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close may change errno.
      const int err = errno;
      ::close(fd);
      return Failf("write {}: {}", (*task)->file, std::strerror(err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  // Comes after the write, so the line is in the file even though the publish reports failure.
  if (!(*task)->fail.empty()) return Fail((*task)->fail);
  return {};
}

std::string PublishedLine(std::string_view task_id, std::string_view raw_config,
                          const std::vector<std::shared_ptr<plugin::Metric>>& metrics) {
  pkg::json::Writer w;
  w.BeginObject().Field("task_id", task_id).Key("config");
  nlohmann::json config = nlohmann::json::parse(raw_config, nullptr, false);
  // Configuration that is not valid JSON, an empty one included, is kept as a JSON string, so the
  // line stays parseable.
  if (config.is_discarded()) {
    w.String(raw_config);
  } else {
    w.Json(config);
  }
  w.Key("metrics").BeginArray();
  for (const auto& m : metrics) {
    auto ns = m->Namespace();
    w.BeginObject().Field("namespace", ns->String()).Key("elements").BeginArray();
    for (size_t i = 0; i < ns->Len(); ++i) {
      const auto& e = ns->At(i);
      w.BeginObject()
          .Field("name", e.Name())
          .Field("value", e.Value())
          .Field("description", e.Description())
          .EndObject();
    }
    w.EndArray().Field("kind", KindOf(m->Value())).Key("value");
    PutValue(w, m->Value());
    w.Key("tags").BeginObject();
    // A metric may have no tag map; "tags" is then an empty object, so readers find the key either
    // way.
    if (const plugin::TagMap* tags = m->Tags()) {
      for (const auto& [k, v] : *tags) w.Field(k, v);
    }
    w.EndObject()
        .Field("timestamp",
               pkg::timefmt::FormatRFC3339Nano(m->Timestamp(), pkg::timefmt::Zone::kUTC))
        .Field("unit", m->Unit())
        .Field("description", m->Description())
        .EndObject();
  }
  w.EndArray().EndObject();
  // Falls back to an empty object if the writer can't finish the document.
  return std::move(w).Finish().value_or("{}");
}

}  // namespace zelk::testing::plugins::v2
