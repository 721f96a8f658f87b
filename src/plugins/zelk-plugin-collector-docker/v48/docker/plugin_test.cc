/*
 * Drives the docker collector plugin through Load, Collect and Unload with an in-memory task
 * context in place of the framework's. The context's map carries the collector object from Load to
 * the later calls, and a test can read it back under kCollectorServiceKey. Tests that need an
 * Engine take the shared one, and skip or leave out the dependent case when it is not usable. They
 * check the error prefix of each failing stage, and that repeated rounds of loading and unloading
 * give back their threads and descriptors.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/collector.h"
#include "testing/docker/engine.h"
#include "testing/support/eventually.h"

namespace zelk::plugins::docker {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::zelk::testing::docker::Engine;
using namespace std::chrono_literals;

// A task context holding a raw configuration and the objects stored in it.
class TaskContext final : public plugin::CollectContext {
 public:
  explicit TaskContext(std::string raw) : raw_(std::move(raw)) {}
  std::optional<std::string> ConfigValue(std::string_view) const override { return {}; }
  std::vector<std::string> ConfigKeys() const override { return {}; }
  const std::string& RawConfig() const override { return raw_; }
  void Store(std::string key, std::any value) override { stored_[key] = std::move(value); }
  // An unknown key gives an empty optional here, while LoadTo reports it as an error.
  std::optional<std::any> Load(std::string_view key) const override {
    auto it = stored_.find(std::string(key));
    if (it == stored_.end()) return {};
    return it->second;
  }
  using plugin::Context::LoadTo;
  // The using-declaration keeps the base class's other LoadTo overloads visible, which this
  // override would otherwise hide; the unload test calls one with a plain pointer to a shared_ptr.
  Result<void> LoadTo(std::string_view key, const plugin::Destination& to) const override {
    auto it = stored_.find(std::string(key));
    if (it == stored_.end()) {
      return Failf("couldn't find object with a given key ({})", key);
    }
    to.Assign(it->second);
    return {};
  }
  void AddWarning(std::string_view) override {}
  bool IsDone() const override { return false; }
  pkg::sync::Signal Done() const override { return ctx_.Done(); }
  pkg::log::Entry Logger() const override { return {}; }
  pkg::sync::Context RawContext() const override { return ctx_; }
  // Keeps the namespace alone; the value and the modifiers are dropped.
  Result<void> AddMetric(std::string_view ns, plugin::MetricValue, plugin::Modifiers) override {
    names.emplace_back(ns);
    return {};
  }
  Result<std::shared_ptr<plugin::Dismisser>> AlwaysApply(std::string_view,
                                                         plugin::Modifiers) override {
    return Fail("not here");
  }
  void DismissAllModifiers() override {}
  std::vector<std::string> RequestedMetrics() const override { return {}; }
  bool ShouldProcess(std::string_view) const override { return true; }

  std::vector<std::string> names;

 private:
  std::string raw_;
  std::map<std::string, std::any> stored_;
  pkg::sync::Context ctx_ = pkg::sync::Context::Background();
};

std::string Endpoint() { return "unix://" + Engine::Shared()->socket(); }

// One entry is one thread under /proc/self/task and one open descriptor under /proc/self/fd. The
// iterator's own descriptor is counted too, but equally in each reading, so two readings can be
// compared.
size_t Entries(const char* folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(Plugin, NameVersionAndNoStoredObject) {
  collectorPlugin p;
  EXPECT_EQ(p.Name(), "docker");
  EXPECT_EQ(p.Version(), "0.0.0");
  TaskContext ctx("{}");
  auto collected = p.Collect(ctx);
  ASSERT_FALSE(collected);
  EXPECT_THAT(collected.error().Text(),
              StartsWith("can't load docker collector object from context: "));
  auto unloaded = p.Unload(ctx);
  ASSERT_FALSE(unloaded);
  EXPECT_THAT(unloaded.error().Text(),
              StartsWith("can't load docker collector object from context: "));
}

TEST(Plugin, LoadFailures) {
  Engine* engine = Engine::Shared();
  struct Case {
    std::string raw;
    std::string prefix;
    std::string part;
  };
  // An empty part matches any text, so those cases check the prefix alone.
  std::vector<Case> cases = {
      {"5", "invalid task configuration: ", ""},
      {R"({"timeout": "30s"})", "invalid task configuration: ", ""},
      {R"({"containers_list": {"filters": 5}})", "invalid task configuration: ", "invalid filter"},
      {R"({"endpoint": "unix:///nonexistent/docker.sock"})",
       "could not create docker client: ", ""},
  };
  // This configuration is well formed and its client can be created, so the failure belongs to the
  // set-up stage, which needs an Engine that answers.
  if (engine->usable()) {
    cases.push_back({R"({"endpoint": ")" + Endpoint() +
                         R"(", "containers_list": {"filters": {"nope": ["x"]}}})",
                     "could not setup docker collector: ", "nope"});
  }
  for (const Case& c : cases) {
    collectorPlugin p;
    TaskContext ctx(c.raw);
    auto loaded = p.Load(ctx);
    ASSERT_FALSE(loaded) << c.raw;
    EXPECT_THAT(loaded.error().Text(), StartsWith(c.prefix)) << c.raw;
    EXPECT_THAT(loaded.error().Text(), HasSubstr(c.part)) << c.raw;
    // A failed Load must leave nothing under the key, or a later Collect would find an object that
    // was never set up.
    EXPECT_FALSE(ctx.Load(kCollectorServiceKey)) << c.raw;
  }
}

TEST(Plugin, LoadingAndUnloadingLeavesNoThreadOrConnection) {
  Engine* engine = Engine::Shared();
  if (!engine->usable()) GTEST_SKIP() << engine->why();
  auto id = engine->Run("zelk-docker-unload");
  ASSERT_TRUE(id) << id.error().Text();
  const std::string raw = R"({"endpoint": ")" + Endpoint() + R"(", "stream_stats": true})";
  auto round = [&] {
    collectorPlugin p;
    TaskContext ctx(raw);
    ASSERT_TRUE(p.Load(ctx));
    // This second reference keeps the collector alive after Unload, so that its stream count can
    // still be read.
    std::shared_ptr<collector::Docker> d;
    ASSERT_TRUE(ctx.LoadTo(kCollectorServiceKey, &d));
    // Waits for the container's stream to open, so that Unload has a running stream to end.
    ASSERT_TRUE(::zelk::testing::support::Eventually([&] { return d->streams() == 1; }, 30s));
    ASSERT_TRUE(p.Collect(ctx));
    ASSERT_TRUE(p.Unload(ctx));
    EXPECT_EQ(d->streams(), 0);
  };
  // The first rounds warm the parked threads that later rounds take again.
  for (int i = 0; i < 3; ++i) round();
  const size_t threads = Entries("/proc/self/task");
  const size_t fds = Entries("/proc/self/fd");
  for (int i = 0; i < 100; ++i) {
    round();
    // A fatal assertion inside the lambda returns from the lambda only, so the loop has to look
    // for the failure itself.
    if (::testing::Test::HasFatalFailure()) break;
  }
  // Polls, since threads and descriptors may take a moment to go. The bound is "no more than the
  // baseline": one thread leaked per round would stand about 100 above it.
  EXPECT_TRUE(::zelk::testing::support::Eventually(
      [&] { return Entries("/proc/self/task") <= threads && Entries("/proc/self/fd") <= fds; },
      60s))
      << Entries("/proc/self/task") << " threads (" << threads << "), " << Entries("/proc/self/fd")
      << " fds (" << fds << ")";
  engine->Remove(*id);
}

}  // namespace
}  // namespace zelk::plugins::docker
