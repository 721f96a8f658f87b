// The collector over a runtime client double (tags, lifecycle values, statistics, and what a
// worker meets), and with the program's runtime client against a fake runtime of our own, for the
// answers a real containerd never gives: a status reply without a status, an empty statistics
// reply, a failing status call, containerd's cgroup v1 block-I/O lists and a failing version call.
#include "plugins/zelk-plugin-collector-cri/collector.h"

#include <any>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "cgroups/v1/metrics.pb.h"

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "testing/crifake/crifake.h"
#include "testing/v2plugin/collect_context.h"

namespace zelk::plugins::cri {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::UnorderedElementsAre;

// The fakes below stand in for the api interfaces, so a test decides each answer without any gRPC
// call.
struct FakeContainer : api::Container {
  std::string id;
  std::string GetId() const override { return id; }
};

// These four fixed texts come back as the tags version, runtime, runtime-version and
// runtime-api-version in the expected tag map of the first test.
struct FakeVersion : api::VersionResponse {
  std::string GetRuntimeApiVersion() const override { return "v1"; }
  std::string GetRuntimeName() const override { return "fakerun"; }
  std::string GetRuntimeVersion() const override { return "1.7.0"; }
  std::string GetVersion() const override { return "0.1.0"; }
};

// The defaults describe a running container with all times and the exit code at zero; a test
// changes only the fields it is about. The getters return copies, so workers share nothing through
// them.
struct FakeInfo : api::ContainerInfo {
  std::map<std::string, std::string> labels, annotations;
  int64_t created = 0, started = 0, finished = 0;
  int32_t exit_code = 0;
  std::string state = "CONTAINER_RUNNING", image = "sha256:abc";
  std::map<std::string, std::string> GetAnnotations() const override { return annotations; }
  int64_t GetCreatedAt() const override { return created; }
  int32_t GetExitCode() const override { return exit_code; }
  int64_t GetFinishedAt() const override { return finished; }
  std::string GetImageRef() const override { return image; }
  std::map<std::string, std::string> GetLabels() const override { return labels; }
  int64_t GetStartedAt() const override { return started; }
  std::string GetState() const override { return state; }
};

// A runtime scripted per container; an info text of "crash" throws from the status call.
struct FakeClient : api::Client {
  // When set, these make Version or Containers fail. The client stays usable, so a test can reset
  // them between collects on the same stored task.
  std::optional<Error> version_error, list_error;
  std::vector<std::string> ids;
  // Both maps are read with at(), so a listed id without an entry here throws std::out_of_range on
  // the worker. A container whose info fails needs no entry in stats.
  std::map<std::string, Result<FakeInfo>> infos;
  std::map<std::string, Result<std::string>> stats;
  std::atomic<int> closed{0};

  Result<void> Close() override {
    // Counts the call before failing, so a test can tell both that Close ran and that its error
    // went no further.
    ++closed;
    return Fail("closing fails, which nobody minds");
  }
  Result<std::unique_ptr<api::ContainerInfo>> ContainerInfo(const std::string& id) override {
    const auto& info = infos.at(id);
    if (!info) {
      // Thrown on the collector's worker and not in the test body, so the collect survives only if
      // the worker catches it.
      if (info.error().Text() == "crash") throw std::runtime_error("worker fault");
      return Unexpected(info.error());
    }
    return std::make_unique<FakeInfo>(*info);
  }
  Result<std::string> ContainerStats(const std::string& id) override { return stats.at(id); }
  Result<api::Containers> Containers() override {
    // A list error wins over the ids. Otherwise the containers come back in the order of ids, and
    // an empty ids gives an empty list without an error.
    if (list_error) return Unexpected(*list_error);
    api::Containers out;
    for (const auto& id : ids) {
      auto c = std::make_unique<FakeContainer>();
      c->id = id;
      out.push_back(std::move(c));
    }
    return out;
  }
  Result<std::unique_ptr<api::VersionResponse>> Version() override {
    if (version_error) return Unexpected(*version_error);
    return std::make_unique<FakeVersion>();
  }
};

// One recorded call of AddMetric: the number and the tags left once its modifiers had run.
struct Added {
  double value;
  plugin::TagMap tags;
};

// Keeps the task's store and every metric added, with the tags its modifiers set; refuses
// metrics whose name holds `refuse`.
class RecordingContext : public zelk::testing::v2plugin::TestCollectContext {
 public:
  explicit RecordingContext(std::string raw = "{}") : raw_(std::move(raw)) {}
  const std::string& RawConfig() const override { return raw_; }
  // The metrics of the container `id`, by name (the last of each name).
  std::map<std::string, Added> Of(std::string_view id) const {
    // Reads metrics without taking the lock, so call it only after Collect has returned. Metrics
    // without an id tag are skipped.
    std::map<std::string, Added> out;
    for (const auto& [ns, list] : metrics) {
      for (const Added& a : list) {
        if (a.tags.count("id") && a.tags.at("id") == id) out[ns] = a;
      }
    }
    return out;
  }

  // A later value under the same key replaces the earlier one. The store belongs to the context
  // and not to the plugin, so a second plugin object can go on with a task loaded by the first.
  void Store(std::string key, std::any value) override { store_[key] = std::move(value); }
  Result<void> LoadTo(std::string_view key, const plugin::Destination& destination) const override {
    auto it = store_.find(std::string(key));
    // The tests compare this text in full, with the key "collector" in it, to see that the plugin
    // passes the store's error on unchanged.
    if (it == store_.end()) return Failf("couldn't find object with a given key ({})", key);
    destination.Assign(it->second);
    return {};
  }
  Result<void> AddMetric(std::string_view ns, plugin::MetricValue value,
                         Modifiers modifiers) override {
    // Refusing comes before anything is recorded, so a refused metric leaves no trace in metrics.
    // The field refuse is read outside the lock; change it only between collects.
    if (!refuse.empty() && ns.find(refuse) != std::string_view::npos) return Fail("refused");
    Setter setter;
    // The modifiers run in the order given, and a later one overwrites a tag of the same name.
    // That is what lets the tests check which source of a tag wins.
    for (const auto& m : modifiers) m->UpdateMetric(setter);
    // Containers are handled by concurrent workers, so the push needs the lock; the setter above
    // is local to the call and does not. std::get throws on a value that is not a double, so every
    // recorded metric was added as one.
    std::lock_guard lock(mu_);
    metrics[std::string(ns)].push_back({std::get<double>(value), setter.tags});
    return {};
  }

  std::string refuse;
  std::map<std::string, std::vector<Added>> metrics;

 private:
  // Keeps tags alone; the other modifier effects are accepted and dropped, so no test here can see
  // a unit, type, description or timestamp.
  struct Setter : plugin::MetricSetter {
    plugin::TagMap tags;
    void AddTags(const plugin::TagMap& t) override {
      for (const auto& [k, v] : t) tags.insert_or_assign(k, v);
    }
    void RemoveTags(const std::vector<std::string>&) override {}
    void SetDescription(std::string) override {}
    void SetTimestamp(plugin::TimePoint) override {}
    void SetType(plugin::MetricType) override {}
    void SetUnit(std::string) override {}
  };
  std::string raw_;
  std::map<std::string, std::any> store_;
  std::mutex mu_;
};

class CollectorTest : public ::testing::Test {
 protected:
  // The capture starts before any plugin runs, so the records of Load are in the sink as well as
  // those of Collect.
  void SetUp() override { sink_ = pkg::log::CaptureForTest(); }

  // Loads a task on the fake and collects once.
  Result<void> LoadAndCollect() {
    // This plugin object ends with the helper, while the loaded task stays in ctx_. Later steps of
    // a test can therefore collect with a new plugin object on the same context.
    collectorPlugin p("1.1.3",
                      [this](std::string_view raw) -> Result<std::unique_ptr<api::Client>> {
                        raw_config_ = std::string(raw);
                        // Ownership of the fake passes to the plugin here, so the helper may run
                        // only once per fixture. Afterwards fake_ is just a view, valid as long as
                        // the stored task keeps the client.
                        return std::unique_ptr<api::Client>(fake_);
                      });
    EXPECT_TRUE(p.Load(ctx_));
    return p.Collect(ctx_);
  }
  std::vector<pkg::log::Record> Logged(std::string_view message) const {
    return sink_->WithMessage(message);
  }

  FakeClient* fake_ = new FakeClient();
  RecordingContext ctx_;
  std::string raw_config_;
  std::shared_ptr<pkg::log::MemorySink> sink_;
};

// Container a has everything, while b has exited and its statistics fail. Together they check
// names, values, tag precedence and that the two do not mix.
TEST_F(CollectorTest, ContainersGiveLifecycleAndStatisticsWithTheirTags) {
  fake_->ids = {"a", "b"};
  FakeInfo a;
  // The keys collide on purpose: "both" is also an annotation, "runtime" is also a version tag and
  // "state" is also set from the container's state. Each collision has one expected winner in the
  // tag map below.
  a.labels = {{"app", "web"}, {"state", "label-state"}, {"both", "label"}, {"runtime", "mine"}};
  a.annotations = {{"both", "annotation"},
                   {"id", "annotated-id"},
                   {"io.kubernetes.container.restartCount", "0"}};
  // Times go in as nanoseconds and come out unchanged: 1'000'000'000 here is expected as 1e9 in
  // created_at.
  a.created = 1'000'000'000;
  a.started = 2'000'000'000;
  fake_->infos.emplace("a", a);
  FakeInfo b;
  b.state = "CONTAINER_EXITED";
  b.finished = 3'000'000'000;
  b.exit_code = 137;
  fake_->infos.emplace("b", b);
  // Each part of this document stands for one rule of flattening: nested numbers, a text that
  // reads as a number ("0"), texts that do not ("web", "/var/lib/x"), a boolean, a null and a
  // block-I/O list.
  fake_->stats.emplace("a", R"({"cpu": {"usage_core_nano_seconds": {"value": 12}},
      "writable_layer": {"fs_id": {"mountpoint": "/var/lib/x"}, "used_bytes": {"value": 4096}},
      "attributes": {"annotations": {"io.kubernetes.container.restartCount": "0"},
                     "labels": {"app": "web"}}, "flag": true, "none": null,
      "blkio": {"io_service_bytes_recursive": [
          {"device": "/dev/sda", "op": "Read", "value": 10},
          {"device": "/dev/sda", "op": "Write", "value": 5},
          {"major": 8, "minor": 0, "op": "Total", "value": 15}]}})");
  fake_->stats.emplace("b", Result<std::string>(Unexpected(Error("empty container stats"))));

  ASSERT_TRUE(LoadAndCollect());
  EXPECT_EQ(raw_config_, "{}");
  const auto& m = ctx_.metrics;
  // Two of each name means that b gives all five lifecycle metrics although its statistics fail.
  for (const char* name : {"uptime", "created_at", "started_at", "finished_at", "exit_code"}) {
    ASSERT_EQ(m.count(std::string("|cri|container|") + name), 1u) << name;
    EXPECT_EQ(m.at(std::string("|cri|container|") + name).size(), 2u) << name;
  }
  // The statistics' numbers, texts that read as numbers among them; other texts, booleans and
  // null give nothing.
  EXPECT_THAT(m, Contains(Key("|cri|container|cpu|usage_core_nano_seconds|value")));
  EXPECT_THAT(m, Contains(Key("|cri|container|writable_layer|used_bytes|value")));
  // The metric name is in lower case ("restartcount"), while the tag made from the same annotation
  // keeps its capital ("restartCount").
  EXPECT_THAT(m, Contains(Key("|cri|container|attributes|annotations|"
                              "io.kubernetes.container.restartcount")));
  EXPECT_EQ(m.count("|cri|container|attributes|labels|app"), 0u);
  EXPECT_EQ(m.count("|cri|container|writable_layer|fs_id|mountpoint"), 0u);
  EXPECT_EQ(m.count("|cri|container|flag"), 0u);
  EXPECT_EQ(m.count("|cri|container|none"), 0u);
  // Block-I/O entries grouped by device and operation; one without a device keeps its place.
  EXPECT_EQ(m.at("|cri|container|blkio|io_service_bytes_recursive|/dev/sda|read")[0].value, 10);
  EXPECT_EQ(m.at("|cri|container|blkio|io_service_bytes_recursive|/dev/sda|write")[0].value, 5);
  // The entry is third in its list, so its name part is its index, 2, and its own member "value"
  // follows. The first two entries share a device and become read and write under it.
  EXPECT_EQ(m.at("|cri|container|blkio|io_service_bytes_recursive|2|value")[0].value, 15);

  // Finds the metric of one container among those of the same name, since the workers may add them
  // in either order. ADD_FAILURE does not stop the test, so an empty Added is returned to let the
  // later checks run.
  auto of = [&](std::string_view ns, std::string_view id) {
    for (const Added& a : m.at(std::string(ns))) {
      if (a.tags.at("id") == id) return a;
    }
    ADD_FAILURE() << ns << " has no metric of " << id;
    return Added{};
  };
  const Added up = of("|cri|container|uptime", "a");
  // Only a lower bound is possible, because uptime grows with the clock.
  EXPECT_GT(up.value, 1e9);
  // The map shows the order of precedence, weakest first: version tags, labels, annotations, then
  // state, id and image. So "runtime" is the label's "mine", "both" is the annotation's, and the
  // annotation "id" loses to the real id.
  EXPECT_EQ(up.tags, (plugin::TagMap{{"version", "0.1.0"},
                                     {"runtime", "mine"},
                                     {"runtime-version", "1.7.0"},
                                     {"runtime-api-version", "v1"},
                                     {"app", "web"},
                                     {"both", "annotation"},
                                     {"io.kubernetes.container.restartCount", "0"},
                                     {"state", "CONTAINER_RUNNING"},
                                     {"id", "a"},
                                     {"image", "sha256:abc"}}));
  EXPECT_EQ(of("|cri|container|created_at", "a").value, 1e9);
  EXPECT_EQ(of("|cri|container|started_at", "a").value, 2e9);
  EXPECT_EQ(
      of("|cri|container|attributes|annotations|io.kubernetes.container.restartcount", "a").value,
      0);
  // The exited container keeps its lifecycle values when its statistics fail.
  EXPECT_EQ(of("|cri|container|finished_at", "b").value, 3e9);
  EXPECT_EQ(of("|cri|container|exit_code", "b").value, 137);
  EXPECT_EQ(of("|cri|container|exit_code", "b").tags.at("state"), "CONTAINER_EXITED");
  // A creation time of 0 counts from the epoch.
  EXPECT_GT(of("|cri|container|uptime", "b").value, 1.7e9);
  auto failed = Logged("Failed to parse container stats as JSON");
  ASSERT_EQ(failed.size(), 1u);
  // Missing statistics are logged at info level, whereas a failed info call is logged as a warning
  // in the next test.
  EXPECT_EQ(failed[0].level, pkg::log::Level::kInfo);
  EXPECT_EQ(pkg::value::Sprint(failed[0].fields.at("container-id")), "b");
  EXPECT_EQ(pkg::value::Sprint(failed[0].fields.at("error")), "empty container stats");
}

// Five containers each meet something different, and the collect must succeed all the same. The
// first pass refuses a metric, and the second lifts the refusal so that the statistics are
// reached.
TEST_F(CollectorTest, WhatOneWorkerMeetsStaysWithItsContainer) {
  fake_->ids = {"bad", "crash", "refused", "garbled", "good"};
  fake_->infos.emplace("bad", Result<FakeInfo>(Unexpected(Error("status: no such container"))));
  fake_->infos.emplace("crash", Result<FakeInfo>(Unexpected(Error("crash"))));
  FakeInfo info;
  // These three share the default info, so whatever differs between them comes from their
  // statistics. "bad" and "crash" need no statistics because they stop at the info call.
  for (const char* id : {"refused", "garbled", "good"}) fake_->infos.emplace(id, info);
  fake_->stats.emplace("garbled", "[1,");
  fake_->stats.emplace("good", R"({"pids": {"current": 3}})");
  fake_->stats.emplace("refused", "{}");
  // This matches the created_at metric of every container, not just the one called "refused", so
  // all three readable containers stop at the same place.
  ctx_.refuse = "|created_at";

  ASSERT_TRUE(LoadAndCollect());
  // The first refused metric ends the container's values: nothing after uptime.
  std::map<std::string, size_t> per_name;
  for (const auto& [ns, list] : ctx_.metrics) per_name[ns] = list.size();
  // The three are refused, garbled and good; bad and crash never get as far as a metric.
  EXPECT_EQ(per_name, (std::map<std::string, size_t>{{"|cri|container|uptime", 3}}));
  // Refused here too, so the statistics of good are never reached.
  EXPECT_EQ(Logged("Failed to add metric").size(), 3u);
  auto info_failed = Logged("Failed to read container info");
  ASSERT_EQ(info_failed.size(), 1u);
  EXPECT_EQ(info_failed[0].level, pkg::log::Level::kWarning);
  EXPECT_EQ(pkg::value::Sprint(info_failed[0].fields.at("error")), "status: no such container");
  // The crash is logged once its worker has been counted done, so perhaps after the collect.
  ASSERT_TRUE(sink_->WaitForMessage("panic from container processing", std::chrono::seconds(20)));
  auto panic = Logged("panic from container processing");
  ASSERT_EQ(panic.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(panic[0].fields.at("error")), "worker fault");
  EXPECT_EQ(pkg::value::Sprint(panic[0].fields.at("container-id")), "crash");

  ctx_.metrics.clear();
  ctx_.refuse.clear();
  // The wait above has already seen the crash record, so that worker cannot write a late record
  // into the cleared sink and upset the counts below.
  sink_->Clear();
  // Collect takes its client from the stored task, so a plugin without a client factory is enough
  // here.
  collectorPlugin p("1.1.3", nullptr);
  ASSERT_TRUE(p.Collect(ctx_));
  EXPECT_EQ(ctx_.metrics.count("|cri|container|pids|current"), 1u);
  auto garbled = Logged("Failed to read container stats to a map");
  ASSERT_EQ(garbled.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(garbled[0].fields.at("container-id")), "garbled");
  // The crash happens again in this pass; waiting for its record lets that worker finish logging
  // before the fixture goes away.
  ASSERT_TRUE(sink_->WaitForMessage("panic from container processing", std::chrono::seconds(20)));
  // The garbled container still has its lifecycle values.
  size_t garbled_uptimes = 0;
  for (const Added& a : ctx_.metrics.at("|cri|container|uptime")) {
    // The comparison adds 1 for a match and 0 otherwise.
    garbled_uptimes += a.tags.at("id") == "garbled";
  }
  EXPECT_EQ(garbled_uptimes, 1u);
}

// The steps build on each other: the first load succeeds although its collect fails, and the task
// it stored serves the collects and the unload that follow.
TEST_F(CollectorTest, FailuresOfTheTaskAndItsRuntime) {
  // A version or list failure fails the collect; no container is read.
  fake_->version_error = Error("rpc error: code = Unavailable desc = connection refused");
  auto r = LoadAndCollect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to get version: rpc error: code = Unavailable desc = connection refused");
  // Clearing the version error first lets the collect get as far as the listing, whose own prefix
  // is then checked.
  fake_->version_error.reset();
  fake_->list_error = Error("listing failed");
  collectorPlugin p("1.1.3", nullptr);
  r = p.Collect(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to get containers: listing failed");
  fake_->list_error.reset();
  // No containers: no metrics, no error.
  ASSERT_TRUE(p.Collect(ctx_));
  EXPECT_THAT(ctx_.metrics, IsEmpty());
  // Unload closes the client and ignores what Close says.
  ASSERT_TRUE(p.Unload(ctx_));
  // Reading the fake after Unload relies on ctx_ still holding the stored task, which owns the
  // client.
  EXPECT_EQ(fake_->closed.load(), 1);
  EXPECT_EQ(p.Name(), "cri");
  EXPECT_EQ(p.Version(), "1.1.3");

  // Without a loaded task the store's error comes back; a failed load stores nothing.
  RecordingContext empty;
  EXPECT_EQ(p.Collect(empty).error().Text(), "couldn't find object with a given key (collector)");
  EXPECT_EQ(p.Unload(empty).error().Text(), "couldn't find object with a given key (collector)");
  // The factory's error must come back from Load without a prefix. As nothing was stored, the
  // Collect after it fails too.
  collectorPlugin failing("1.1.3", [](std::string_view) -> Result<std::unique_ptr<api::Client>> {
    return Fail("address discovery failed");
  });
  EXPECT_EQ(failing.Load(empty).error().Text(), "address discovery failed");
  EXPECT_FALSE(failing.Collect(empty));
}

TEST(GroupBlockIO, GroupsEntriesByDeviceAndKeepsOtherElements) {
  // An entry is grouped if it has a non-empty device, an op, and a value that is an integer or
  // absent. Member names match in any case ("Device", "OP"), a negative value is allowed, and a
  // missing one counts as 0.
  auto members = GroupBlockIO(R"([{"device": "/dev/sda", "op": "Read", "value": 10},
      {"Device": "/dev/sda", "OP": "Write", "Value": -2}, {"device": "/dev/sdb", "op": "Read"},
      {"device": "/dev/sdc", "op": "Read", "value": 1.5}, {"device": "", "op": "Read", "value": 1},
      7, null, {"rbytes": 3}])");
  ASSERT_TRUE(members) << members.error().Text();
  std::map<std::string, std::string> got;
  // Going through a map drops the order of the members, so the order is not checked here.
  for (const auto& m : *members) got[m.name] = m.text;
  // Kept elements are named by their index in the whole list, so the first one is "3" after three
  // grouped entries. Their text is kept as written, spaces included, while grouped members are
  // written anew without spaces.
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"/dev/sda", R"({"read":10,"write":-2})"},
                     {"/dev/sdb", R"({"read":0})"},
                     {"3", R"({"device": "/dev/sdc", "op": "Read", "value": 1.5})"},
                     {"4", R"({"device": "", "op": "Read", "value": 1})"},
                     {"5", "7"},
                     {"6", "null"},
                     {"7", R"({"rbytes": 3})"}}));
  EXPECT_EQ(GroupBlockIO("[1,").error().Text(), "unexpected end of JSON input");
}

namespace crifake = ::zelk::testing::crifake;
namespace rt = crifake::rt;
namespace ctd = crifake::ctd;
namespace cg1 = ::io::containerd::cgroups::v1;

// A runtime of four containers: "plain" (a status reply without a status), "empty" (an empty
// statistics reply), "failing" (its status call fails) and "blk" (block-I/O entries from
// containerd's side).
crifake::Handlers FourContainers() {
  // Handlers left unset keep whatever the fake runtime does by default; the ones below answer by
  // container id.
  crifake::Handlers h;
  h.containers = [](auto*, const std::string&, const rt::ListContainersRequest&,
                    rt::ListContainersResponse* reply) {
    for (const char* id : {"plain", "empty", "failing", "blk"}) reply->add_containers()->set_id(id);
    return ::grpc::Status::OK;
  };
  h.status = [](auto*, const std::string&, const rt::ContainerStatusRequest& req,
                rt::ContainerStatusResponse* reply) {
    // The call succeeds with the reply untouched, so its status field is absent. That differs from
    // "failing", whose call itself returns an error.
    if (req.container_id() == "plain") return ::grpc::Status::OK;
    if (req.container_id() == "failing") {
      return ::grpc::Status(::grpc::StatusCode::INTERNAL, "status broke");
    }
    auto* s = reply->mutable_status();
    s->set_id(req.container_id());
    s->set_state(rt::CONTAINER_RUNNING);
    s->set_created_at(1'000'000'000);
    s->set_started_at(2'000'000'000);
    s->set_image_ref("sha256:feed");
    return ::grpc::Status::OK;
  };
  h.stats = [](auto*, const std::string&, const rt::ContainerStatsRequest& req,
               rt::ContainerStatsResponse* reply) {
    // Success with no stats field set, which the client must not take for a container with zero
    // usage.
    if (req.container_id() == "empty") return ::grpc::Status::OK;
    reply->mutable_stats()->mutable_cpu()->mutable_usage_core_nano_seconds()->set_value(5);
    return ::grpc::Status::OK;
  };
  h.container = [](auto*, const std::string&, const ctd::containers::v1::GetContainerRequest& req,
                   ctd::containers::v1::GetContainerResponse* reply) {
    // Answers for any id, so the containerd lookup succeeds for whichever container is asked for.
    reply->mutable_container()->set_id(req.id());
    return ::grpc::Status::OK;
  };
  h.task = [](auto*, const std::string&, const ctd::tasks::v1::GetRequest&,
              ctd::tasks::v1::GetResponse*) { return ::grpc::Status::OK; };
  // The request is ignored, so every container asked about gets the same cgroup document; the test
  // reads it through "blk" only.
  h.metrics = [](auto*, const std::string&, const ctd::tasks::v1::MetricsRequest&,
                 ctd::tasks::v1::MetricsResponse* reply) {
    cg1::Metrics m;
    m.mutable_pids()->set_current(2);
    // Two entries of one device that differ in op and value, so grouping must yield one device
    // with a read of 10 and a write of 4.
    auto* read = m.mutable_blkio()->add_io_service_bytes_recursive();
    read->set_device("/dev/sda");
    read->set_op("Read");
    read->set_major(8);
    read->set_value(10);
    auto* write = m.mutable_blkio()->add_io_service_bytes_recursive();
    write->set_device("/dev/sda");
    write->set_op("Write");
    write->set_major(8);
    write->set_value(4);
    // PackFrom also writes the message's type name, by which the receiver finds the type to
    // unpack.
    reply->add_metrics()->mutable_data()->PackFrom(m);
    return ::grpc::Status::OK;
  };
  return h;
}

std::string Config(const crifake::Runtime& fake) {
  // The address goes into the JSON text without escaping, so it must hold no quotes or
  // backslashes.
  return R"({"address": ")" + fake.address() + R"(", "timeout": "5s"})";
}

TEST(CollectorOnFakeRuntime, WhatOneContainerMeetsLeavesTheOthers) {
  auto sink = pkg::log::CaptureForTest();
  auto fake = crifake::Runtime::Start({.containerd = true}, FourContainers());
  ASSERT_TRUE(fake) << fake.error().Text();
  RecordingContext ctx(Config(**fake));
  // With no factory given, the plugin makes the program's own client, so the calls below really go
  // over gRPC.
  collectorPlugin p("1.1.3");
  ASSERT_TRUE(p.Load(ctx));
  ASSERT_TRUE(p.Collect(ctx));

  // No status: the created state and zero times, and still its statistics.
  auto plain = ctx.Of("plain");
  // An absent message reads as protobuf defaults, and the zero value of the state enum is
  // CONTAINER_CREATED.
  EXPECT_EQ(plain.at("|cri|container|created_at").tags.at("state"), "CONTAINER_CREATED");
  for (const char* name : {"created_at", "started_at", "finished_at", "exit_code"}) {
    EXPECT_EQ(plain.at(std::string("|cri|container|") + name).value, 0) << name;
  }
  EXPECT_EQ(plain.at("|cri|container|cpu|usage_core_nano_seconds|value").value, 5);

  // An empty statistics reply keeps the lifecycle values and logs why there are no others.
  auto empty = ctx.Of("empty");
  EXPECT_EQ(empty.count("|cri|container|uptime"), 1u);
  EXPECT_EQ(empty.count("|cri|container|cpu|usage_core_nano_seconds|value"), 0u);
  bool logged = false;
  // Searches by container id and not by position, since the workers' records have no fixed order.
  for (const auto& r : sink->WithMessage("Failed to parse container stats as JSON")) {
    logged = logged || pkg::value::Sprint(r.fields.at("container-id")) == "empty";
  }
  EXPECT_TRUE(logged);

  // A failing status call: that container alone gives nothing.
  EXPECT_TRUE(ctx.Of("failing").empty());
  auto failed = sink->WithMessage("Failed to read container info");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(failed[0].fields.at("container-id")), "failing");
  // Looks for the server's words inside the error, because the client adds its own text around
  // them.
  EXPECT_NE(pkg::value::Sprint(failed[0].fields.at("error")).find("status broke"),
            std::string::npos);

  // containerd's block-I/O entries grouped by device, beside the CRI statistics.
  auto blk = ctx.Of("blk");
  EXPECT_EQ(blk.at("|cri|container|blkio|io_service_bytes_recursive|/dev/sda|read").value, 10);
  EXPECT_EQ(blk.at("|cri|container|blkio|io_service_bytes_recursive|/dev/sda|write").value, 4);
  // Only containerd's handler sends pids and only the CRI handler sends cpu, so finding both on
  // one container shows that the two documents were merged.
  EXPECT_EQ(blk.at("|cri|container|pids|current").value, 2);
  EXPECT_EQ(blk.at("|cri|container|cpu|usage_core_nano_seconds|value").value, 5);
  EXPECT_EQ(blk.at("|cri|container|uptime").tags.at("image"), "sha256:feed");
  EXPECT_EQ(blk.at("|cri|container|uptime").tags.at("runtime-api-version"), "v1");
  ASSERT_TRUE(p.Unload(ctx));
}

TEST(CollectorOnFakeRuntime, AFailingVersionCallFailsTheCollect) {
  // The detection's version call is answered; every later one fails.
  auto calls = std::make_shared<std::atomic<int>>(0);
  crifake::Handlers h;
  h.version = [calls](auto*, const std::string& api, const rt::VersionRequest&,
                      rt::VersionResponse* reply) {
    // fetch_add returns the count before the call: 0 for the first, which is answered, and 1 or
    // more afterwards, which fails. The counter is shared and atomic because the handler may be
    // copied and run on server threads.
    if (calls->fetch_add(1) > 0) return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "gone");
    reply->set_runtime_name("fake");
    // Echoes the API version the client asked for, so detection accepts the first one it tries.
    reply->set_runtime_api_version(api);
    return ::grpc::Status::OK;
  };
  auto fake = crifake::Runtime::Start({}, h);
  ASSERT_TRUE(fake) << fake.error().Text();
  RecordingContext ctx(Config(**fake));
  collectorPlugin p("1.1.3");
  // Load uses up the one answered call, so the version call made by Collect is the first to fail.
  ASSERT_TRUE(p.Load(ctx));
  auto r = p.Collect(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("failed to get version: ")) << r.error().Text();
  EXPECT_NE(r.error().Text().find("gone"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(ctx.metrics.empty());
  ASSERT_TRUE(p.Unload(ctx));
}

}  // namespace
}  // namespace zelk::plugins::cri
