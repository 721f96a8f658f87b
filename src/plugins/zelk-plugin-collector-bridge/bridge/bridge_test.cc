#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-bridge/bridge/entry.h"
#include "plugins/zelk-plugin-collector-bridge/bridge/test_input.h"
#include "plugins/zelk-plugin-collector-bridge/bridge/v1/bridge.h"
#include "plugins/zelk-plugin-collector-bridge/bridge/v2/bridge.h"
#include "plugins/zelk-plugin-collector-bridge/bridge/v2/toml_writer.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/influx.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"
#include "testing/plugins/plugin_process.h"
#include "testing/support/eventually.h"
#include "testing/v2plugin/collect_context.h"

namespace zelk::plugins::bridge {
namespace {

namespace p1 = plugin_lib::v1::plugin;
namespace p2 = plugin_lib::v2::plugin;
using std::chrono::seconds;
using testing::support::Eventually;

common::InputSpec Spec(std::string name, bool streaming = false) {
  return common::InputSpec{name, name, {}, streaming, !streaming};
}

struct Registered {
  Registered() { testinput::Register(); }
};
const Registered registered;

p1::Metric Requested(std::string plugin, p1::Config cfg) {
  p1::Metric m;
  m.Namespace = p1::NewNamespace({plugin})
                    .AddDynamicElement("metric", "input metric name")
                    .AddStaticElement("all");
  m.Config = std::move(cfg);
  return m;
}

TEST(V1Bridge, PolicyComesFromTheInputsDefaults) {
  v1::Bridge b({Spec("counter")}, v1::ConfigBridge{","}, false);
  auto policy = b.GetConfigPolicy();
  ASSERT_TRUE(policy);
  const std::string node = "bridge.counter";
  const auto& s = policy->string_rules().at(node).rules;
  EXPECT_EQ(s.at("names").default_value, "a:1,b:2");
  EXPECT_TRUE(s.at("names").has_default);
  EXPECT_TRUE(s.contains("bridge_prefix"));
  EXPECT_EQ(s.at("password").default_value, "");
  EXPECT_EQ(policy->integer_rules().at(node).rules.at("start").default_value, 5);
  EXPECT_FALSE(policy->bool_rules().at(node).rules.at("verbose").default_value);
  EXPECT_TRUE(policy->bool_rules().at(node).rules.at("bridge_use_json_fields").default_value);
  // The embedded record's keys are rules of the same namespace.
  EXPECT_DOUBLE_EQ(policy->float_rules().at(node).rules.at("ratio").default_value, 0.5);
  for (const auto& [k, r] : s) EXPECT_FALSE(r.required) << k;
}

TEST(V1Bridge, ConfiguresOnceAndConvertsMeasurements) {
  v1::Bridge b({Spec("counter")}, v1::ConfigBridge{","}, false);
  p1::Config cfg{{"start", int64_t{40}},
                 {"ports", "1, 2"},
                 {"names", "x\ny,z\n"},
                 {"bridge_use_json_fields", false}};
  auto got = b.CollectMetrics({Requested("counter", cfg)});
  ASSERT_TRUE(got) << got.error().Text();
  std::map<std::string, p1::Metric> by_ns;
  for (auto& m : *got) by_ns[m.Namespace.String()] = m;
  ASSERT_EQ(by_ns.size(), 2u);  // the boolean field is dropped
  EXPECT_EQ(*by_ns["/counter/count"].Data.If<int64_t>(), 40);
  EXPECT_EQ(*by_ns["/counter/ports"].Data.If<int64_t>(), 2);
  EXPECT_EQ(by_ns["/counter/count"].Tags.at("names"), "2");

  // A second configuration changes nothing.
  auto again = b.CollectMetrics({Requested("counter", p1::Config{{"start", int64_t{100}}})});
  ASSERT_TRUE(again);
  for (auto& m : *again) {
    if (m.Namespace.String() == "/counter/count") {
      EXPECT_EQ(*m.Data.If<int64_t>(), 41);
    }
  }
  // A concrete second element gathers nothing.
  p1::Metric concrete = Requested("counter", {});
  concrete.Namespace[1].Value = "x";
  auto none = b.CollectMetrics({concrete});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(V1Bridge, OneInputIsNeverGatheredTwiceAtOnce) {
  v1::Bridge b({Spec("counter")}, v1::ConfigBridge{","}, false);
  p1::Config cfg{{"busy_us", int64_t{300}}};
  std::vector<std::thread> collectors;
  for (int i = 0; i < 4; ++i) {
    collectors.emplace_back([&] {
      for (int j = 0; j < 10; ++j) EXPECT_TRUE(b.CollectMetrics({Requested("counter", cfg)}));
    });
  }
  for (auto& t : collectors) t.join();
  auto slot = b.input("counter");
  ASSERT_TRUE(slot);
  auto* counter = static_cast<testinput::Counter*>(slot->input.get());
  EXPECT_EQ(counter->overlaps, 0);
  EXPECT_EQ(counter->count_, 40);
  EXPECT_NE(counter->log_, nullptr);  // configured inputs get their logger
}

TEST(V1Bridge, ValueOfAnotherKindFailsTheInput) {
  auto logs = pkg::log::CaptureForTest();
  v1::Bridge b({Spec("counter")}, v1::ConfigBridge{","}, false);
  auto got = b.CollectMetrics({Requested("counter", p1::Config{{"start", float{1.5f}}})});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  auto recs = logs->WithMessage("Error configuring input");
  ASSERT_EQ(recs.size(), 1u);
  std::string all;
  for (const auto& l : logs->Lines()) all += l;
  EXPECT_NE(all.find("unknown cfg key start type float32"), std::string::npos) << all;
}

TEST(V1Bridge, AFailedInitIsRetriedAfterItsInputsStopped) {
  v1::Bridge b({Spec("ticker"), Spec("counter")}, v1::ConfigBridge{","}, false);
  auto first = b.GetMetricTypes(p1::Config{{"start", int64_t{-1}}});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "could not initialize input counter, error: negative start");
  auto old = b.input("ticker");
  ASSERT_TRUE(old);
  auto* old_ticker = static_cast<testinput::Ticker*>(old->input.get());
  EXPECT_TRUE(old_ticker->Running());
  // The influx parser is the default of an input that reads a data format.
  EXPECT_NE(dynamic_cast<inputs::InfluxParser*>(old_ticker->parser.get()), nullptr);
  ASSERT_TRUE(b.GetMetricTypes(p1::Config{{"start", int64_t{1}}}));
  EXPECT_FALSE(old_ticker->Running());
  auto now = b.input("ticker");
  ASSERT_TRUE(now);
  EXPECT_NE(now->input.get(), old_ticker);
  EXPECT_TRUE(static_cast<testinput::Ticker*>(now->input.get())->Running());
  ASSERT_TRUE(b.Stop());
  EXPECT_FALSE(static_cast<testinput::Ticker*>(now->input.get())->Running());
}

TEST(V1StreamBridge, StreamEndStopsTheInputAndTheNextStreamStartsItAgain) {
  auto bridge =
      std::make_shared<v1::Bridge>(std::vector{Spec("ticker", true)}, v1::ConfigBridge{","}, true);
  v1::StreamBridge sb(bridge);
  for (int round = 0; round < 2; ++round) {
    auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context::Background());
    pkg::sync::Channel<std::vector<p1::Metric>> requests(1), metrics(0);
    pkg::sync::Channel<std::string> errors(0);
    std::thread stream(
        [&, ctx = ctx] { EXPECT_TRUE(sb.StreamMetrics(ctx, requests, metrics, errors)); });
    requests.Send({Requested("ticker", {})});
    auto got = metrics.Recv();
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->empty());
    EXPECT_EQ((*got)[0].Namespace.String(), "/ticker/tick/n");
    requests.Close();
    stream.join();  // ends although nobody takes the ticker's metrics any more
    cancel();
  }
  auto slot = bridge->input("ticker");
  ASSERT_TRUE(slot);
  EXPECT_EQ(static_cast<testinput::Ticker*>(slot->input.get())->starts, 2);
}

// A task context with storage, as plugin library v2 gives Load and Collect.
class TaskContext final : public testing::v2plugin::TestCollectContext {
 public:
  explicit TaskContext(std::string raw) : raw_(std::move(raw)) {}
  const std::string& RawConfig() const override { return raw_; }
  void Store(std::string key, std::any value) override { store_[key] = std::move(value); }
  Result<void> LoadTo(std::string_view key, const p2::Destination& d) const override {
    auto it = store_.find(std::string(key));
    if (it == store_.end()) return Fail("couldn't find object with a given key");
    d.Assign(it->second);
    return {};
  }
  using p2::Context::LoadTo;
  Result<void> AddMetric(std::string_view ns, p2::MetricValue, p2::Modifiers) override {
    std::lock_guard lock(mu_);
    added.emplace_back(ns);
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> added;

 private:
  std::string raw_;
  std::map<std::string, std::any> store_;
};

TEST(V2Bridge, LoadRefusesBadConfigurationsWithClearTexts) {
  v2::Bridge b({Spec("counter")}, "counter", pkg::log::Entry());
  struct Case {
    std::string raw;
    std::string want_prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", "no inputs configured"},
           {R"({"other":{}})", "no inputs configured"},
           {R"({"counter":{"start":"x"}})",
            "could not load input counter, error: could not configure input: error: "},
           {R"({"counter":5})", "could not load input counter, error: "},
           {"[1", "could not unmarshal configuration, error: "},
           {R"({"counter":{"start":-1}})",
            "could not initialize input counter, error: negative start"},
       }) {
    TaskContext ctx(c.raw);
    auto r = b.Load(ctx);
    ASSERT_FALSE(r) << c.raw;
    EXPECT_TRUE(r.error().Text().starts_with(c.want_prefix)) << c.raw << ": " << r.error().Text();
  }
}

TEST(V2Bridge, AFailedLoadStopsTheServiceInputsItStarted) {
  // "a-ticker" sorts before "counter", so it is started before the counter fails.
  inputs::Add("a-ticker", [] { return std::make_unique<testinput::Ticker>(); });
  v2::Bridge b({Spec("a-ticker"), Spec("counter")}, "x", pkg::log::Entry());
  const int before = testinput::LeftRunning();
  for (std::string raw :
       {R"({"a-ticker":{},"counter":{"start":"x"}})", R"({"a-ticker":{"templates":"x"}})"}) {
    TaskContext ctx(raw);
    auto r = b.Load(ctx);
    ASSERT_FALSE(r) << raw;
    if (raw.find("templates") != std::string::npos) {
      EXPECT_EQ(r.error().Text(), "could not load input a-ticker, error: invalid templates: \"x\"");
    }
    std::shared_ptr<std::vector<common::LoadedInput>> stored;
    EXPECT_FALSE(ctx.LoadTo("bridge.loadedInputs", &stored));
  }
  EXPECT_EQ(testinput::LeftRunning(), before);
}

TEST(V2Bridge, LoadThenCollectAddsMetricsNamedByPrefixAndField) {
  v2::Bridge b({Spec("counter")}, "counter", pkg::log::Entry());
  TaskContext ctx(R"({"counter":{"start":7,"bridge_prefix":"web","ports":[1,2,3]}})");
  ASSERT_TRUE(b.Load(ctx));
  ASSERT_TRUE(b.Collect(ctx));
  std::sort(ctx.added.begin(), ctx.added.end());
  EXPECT_EQ(ctx.added, (std::vector<std::string>{"/web/counter/count", "/web/counter/ports"}));
  EXPECT_TRUE(b.Unload(ctx));
}

// An input whose gather throws.
class Thrower final : public inputs::Input {
 public:
  toml::Place Settings() override { return toml::PlaceOf(s_); }
  Result<void> Gather(inputs::Accumulator&) override { throw std::runtime_error("boom"); }

 private:
  testinput::CounterSettings s_;
};

TEST(V2Bridge, AnInputThatThrowsFailsTheCollectionInsteadOfHangingIt) {
  inputs::Add("thrower", [] { return std::make_unique<Thrower>(); });
  // Alone (gathered on the collecting thread) and beside another input (each on its own).
  for (std::string raw : {R"({"thrower":{}})", R"({"counter":{},"thrower":{}})"}) {
    v2::Bridge b({Spec("counter"), Spec("thrower")}, "x", pkg::log::Entry());
    TaskContext ctx(raw);
    ASSERT_TRUE(b.Load(ctx)) << raw;
    auto r = b.Collect(ctx);
    ASSERT_FALSE(r) << raw;
    EXPECT_EQ(r.error().Text(), "error gathering metrics from thrower: the input crashed") << raw;
  }
}

TEST(V2Bridge, StreamingCollectRunsTheServiceInputUntilTheStreamEnds) {
  v2::Bridge b({Spec("ticker", true)}, "ticker", pkg::log::Entry());
  TaskContext ctx(R"({"ticker":{"every_ms":1}})");
  ASSERT_TRUE(b.Load(ctx));
  std::thread stream([&] { EXPECT_TRUE(b.StreamingCollect(ctx)); });
  for (auto deadline = std::chrono::steady_clock::now() + seconds(10);
       std::chrono::steady_clock::now() < deadline;) {
    {
      std::lock_guard lock(ctx.mu_);
      if (ctx.added.size() >= 3) break;
    }
    std::this_thread::yield();
  }
  ctx.done.Close();
  stream.join();
  std::lock_guard lock(ctx.mu_);
  ASSERT_GE(ctx.added.size(), 3u);
  EXPECT_EQ(ctx.added[0], "/ticker/tick/n");
  // The stream's end stopped its input.
  std::shared_ptr<std::vector<common::LoadedInput>> loaded;
  ASSERT_TRUE(ctx.LoadTo("bridge.loadedInputs", &loaded));
  EXPECT_FALSE(static_cast<testinput::Ticker*>((*loaded)[0].input.get())->Running());
}

// The plugin library takes a task's next stream (or its unload) as soon as it sees the last
// stream end, while the bridge still stops that stream's inputs: the inputs are the same objects,
// and the late stop must neither end what the next stream started nor run beside its start.
TEST(V2Bridge, TheNextStreamStartsTheInputsOnceTheLastStreamStoppedThem) {
  v2::Bridge b({Spec("ticker", true)}, "ticker", pkg::log::Entry());
  TaskContext ctx(R"({"ticker":{"every_ms":1}})");
  ASSERT_TRUE(b.Load(ctx));
  std::shared_ptr<std::vector<common::LoadedInput>> loaded;
  ASSERT_TRUE(ctx.LoadTo("bridge.loadedInputs", &loaded));
  auto* ticker = static_cast<testinput::Ticker*>((*loaded)[0].input.get());
  pkg::sync::Signal stopping, release;
  ticker->on_stop = [&] {
    stopping.Close();
    release.Wait();
  };
  std::thread first([&] { EXPECT_TRUE(b.StreamingCollect(ctx)); });
  ASSERT_TRUE(Eventually([&] { return ticker->Running(); }, seconds(10)));
  ctx.done.Close();
  ASSERT_TRUE(stopping.WaitFor(seconds(10)));
  // The next request, while the last stream's stop is held.
  ctx.done = pkg::sync::Signal();
  std::thread second([&] { EXPECT_TRUE(b.StreamingCollect(ctx)); });
  EXPECT_FALSE(Eventually([&] { return ticker->starts > 1; }, std::chrono::milliseconds(300)));
  release.Close();
  EXPECT_TRUE(Eventually([&] { return ticker->starts == 2 && ticker->Running(); }, seconds(10)));
  first.join();
  ctx.done.Close();
  second.join();
  EXPECT_FALSE(ticker->Running());
  ticker->on_stop = nullptr;
}

TEST(V2Bridge, ExampleTaskHeadersSampleAndPublisher) {
  v2::Bridge regular({Spec("nginx")}, "nginx", pkg::log::Entry());
  std::string t = regular.ExampleTask();
  EXPECT_TRUE(
      t.starts_with("\n---\nversion: 2\n\nschedule:\n  type: cron\n  interval: \"0 * * * * *\"\n"))
      << t;
  EXPECT_NE(
      t.find("binary_name: zelk-plugin-collector-bridge-nginx\n\n    config:\n\n\n      nginx:\n"),
      std::string::npos)
      << t;
  EXPECT_TRUE(
      t.ends_with("    publish:\n      - plugin_name: publisher-nuvalto\n"
                  "        binary_name: zelk-plugin-publisher-nuvalto\n\n"));
  v2::Bridge streaming({Spec("influxdb_listener", true)}, "influxdb_listener", pkg::log::Entry());
  EXPECT_NE(streaming.ExampleTask().find("  type: streaming\n\nplugins:"), std::string::npos);
  EXPECT_NE(streaming.ExampleTask().find("MaxMetricsBuffer: 1000\n\n\n\n    publish:"),
            std::string::npos);
  EXPECT_EQ(v2::exampleInputConfigs().size(), 25u);
}

struct Row {
  int64_t x = 0;
};
struct Doc {
  double n = 0;
  int64_t whole = 0;
  std::string s;
  bool b = false;
  std::vector<std::string> l;
  std::vector<Row> rows;
  testinput::Inner t;
};
const toml::Type& TomlType(toml::Tag<Row>) {
  static const toml::Type& t = toml::Record<Row>("test.Row").Field("X", &Row::x).Done();
  return t;
}
const toml::Type& TomlType(toml::Tag<Doc>) {
  static const toml::Type& t = toml::Record<Doc>("test.Doc")
                                   .Field("N", &Doc::n)
                                   .Field("Whole", &Doc::whole)
                                   .Field("S", &Doc::s)
                                   .Field("B", &Doc::b)
                                   .Field("L", &Doc::l)
                                   .Field("Rows", &Doc::rows)
                                   .Field("T", &Doc::t)
                                   .Done();
  return t;
}

TEST(V2Bridge, EverySampleMakesAValidTask) {
  for (const auto& [name, sample] : v2::exampleInputConfigs()) {
    v2::Bridge b({Spec(name)}, name, pkg::log::Entry());
    YAML::Node task;
    try {
      task = YAML::Load(b.ExampleTask());
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what() << "\n" << b.ExampleTask();
      continue;
    }
    const YAML::Node config = task["plugins"][0]["config"];
    ASSERT_TRUE(config.IsMap()) << name;
    EXPECT_EQ(config.size(), 1u) << name;
    EXPECT_EQ(task["plugins"][0]["publish"][0]["plugin_name"].as<std::string>(),
              "publisher-nuvalto");
    // Samples verify TLS peers and hold no credential of their own.
    EXPECT_EQ(sample.find("insecure_skip_verify: true"), std::string::npos) << name;
  }
}

TEST(JSONToTOML, WritesWhatTheDecoderReads) {
  auto text = v2::JSONToTOML(nlohmann::json::parse(
      R"({"n":0.25,"whole":2,"s":"a \"b\"\n","b":true,"l":["x","y"],"skip":null,
          "t":{"ratio":1},"rows":[{"x":1},{"x":2}]})"));
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find("whole = 2.0\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("[[rows]]\nx = 1.0\n\n[[rows]]\nx = 2.0\n"), std::string::npos) << *text;
  Doc d;
  auto decoded = toml::Unmarshal(*text, &d);
  ASSERT_TRUE(decoded) << decoded.error().Text() << "\n" << *text;
  EXPECT_DOUBLE_EQ(d.n, 0.25);
  EXPECT_EQ(d.whole, 2);
  EXPECT_EQ(d.s, "a \"b\"\n");
  EXPECT_TRUE(d.b);
  EXPECT_EQ(d.l, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(d.rows.size(), 2u);
  EXPECT_EQ(d.rows[1].x, 2);
  EXPECT_DOUBLE_EQ(d.t.ratio, 1.0);
  EXPECT_FALSE(v2::JSONToTOML(nlohmann::json::parse(R"({"m":[1,{"a":1}]})")));
}

TEST(Entry, SelectsTheLibraryAndVersion) {
  EXPECT_TRUE(WantsPluginAPIv2({"prog", "--plugin-api-v2"}));
  EXPECT_TRUE(WantsPluginAPIv2({"/x/a-plugin-api-v2-b"}));
  EXPECT_FALSE(WantsPluginAPIv2({"prog", "plugin-api-v2"}));
  EXPECT_EQ(safeParseVersion("v26.4.8").String(), "26.4.8");
  EXPECT_EQ(pluginVersion(safeParseVersion("v26.4.8")), 26);
  EXPECT_EQ(safeParseVersion("nope").String(), "0.0.0");
  EXPECT_EQ(pluginVersion(safeParseVersion("nope")), 1);
  auto unknown =
      StartBridgePlugin({"cassandra2"}, "cassandra2", 26, false, safeParseVersion("1.0.0"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "invalid input: jolokia2_agent");
  auto empty = StartBridgePlugin({}, "x", 26, false, safeParseVersion("1.0.0"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "invalid set of collector types: []");
}

TEST(Program, HandshakesOfBothLibrariesAndTheReport) {
  using testing::plugins::PluginProcess;
  {
    auto p = PluginProcess::Start(BRIDGE_TEST_PROGRAM, {"{}"});
    ASSERT_TRUE(p);
    auto line = p->ReadLine(seconds(30));
    ASSERT_TRUE(line) << p->Stderr();
    auto doc = nlohmann::json::parse(*line);
    EXPECT_EQ(doc["Meta"]["Name"], "counter");
    EXPECT_EQ(doc["Meta"]["Version"], 26);
    EXPECT_EQ(doc["Meta"]["Type"], 0);
    p->Kill();
  }
  {
    auto p = PluginProcess::Start(BRIDGE_TEST_PROGRAM, {"{}"}, {"ZELK_BRIDGE_TEST_INPUT=ticker"});
    ASSERT_TRUE(p);
    auto line = p->ReadLine(seconds(30));
    ASSERT_TRUE(line) << p->Stderr();
    EXPECT_EQ(nlohmann::json::parse(*line)["Meta"]["Type"], 3) << *line;
    p->Kill();
  }
  {
    auto p = PluginProcess::Start(BRIDGE_TEST_PROGRAM, {"--plugin-api-v2"});
    ASSERT_TRUE(p);
    auto line = p->ReadLine(seconds(30));
    ASSERT_TRUE(line) << p->Stderr();
    EXPECT_NE(line->find(R"("Name":"counter","Version":"26.4.8")"), std::string::npos) << *line;
    p->Kill();
  }
  {
    auto p = PluginProcess::Start(BRIDGE_TEST_PROGRAM, {"--plugin-api-v2", "--print-example-task"},
                                  {"ZELK_BRIDGE_TEST_INPUT=ticker"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(seconds(30)), 0) << p->Stderr();
    std::string out = p->ReadAll(seconds(5));
    EXPECT_NE(out.find("type: streaming"), std::string::npos) << out;
    EXPECT_NE(out.find("publisher-nuvalto"), std::string::npos) << out;
  }
  {
    // An input the program does not link: the start fails and the program says why.
    auto p = PluginProcess::Start(BRIDGE_TEST_PROGRAM, {"{}"}, {"ZELK_BRIDGE_TEST_INPUT=nope"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(seconds(30)), 1);
    EXPECT_NE(p->Stderr().find("invalid input: nope"), std::string::npos) << p->Stderr();
  }
  for (std::vector<std::string> bad : {std::vector<std::string>{"-log-level", "nope"},
                                       {"--plugin-api-v2", "--grpc-ping-timeout", "nonsense"}}) {
    // A plugin library that cannot start ends the program with status 1 as well.
    auto p = PluginProcess::Start(BRIDGE_TEST_PROGRAM, bad);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(seconds(30)), 1) << bad[0] << "\n" << p->Stderr();
  }
  {
    auto p = PluginProcess::Start(BRIDGE_TEST_PROGRAM, {});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(seconds(30)), 0) << p->Stderr();
    std::string out = p->ReadAll(seconds(5));
    EXPECT_TRUE(out.starts_with("Runtime Details:\n    PluginName: counter, Version: 26 \n"))
        << out;
    EXPECT_NE(out.find("bridge.counter"), std::string::npos) << out;
    // The policy's default turns JSON fields on: one metric holding every field.
    EXPECT_NE(
        out.find("    Namespace: /counter                        Type: []uint8     Value: [123 "),
        std::string::npos)
        << out;
  }
}

}  // namespace
}  // namespace zelk::plugins::bridge
