// The publisher started as the daemon starts a compiled-in plugin and driven over its in-process
// channel, with a client factory and a host-information cache of the test's own: what each task
// load makes, and what each publish call posts.
#include "plugins/zelk-plugin-publisher-nuvalto/nuvalto.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/hoststat/hoststat.h"
#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "testing/hoststat/fake_reader.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/temp_dir.h"
#include "testing/v2inprocess/inprocess.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::plugins::nuvalto {
namespace {

using namespace std::chrono_literals;
namespace rpc = plugin_lib::v2::pluginrpc;
using testing::support::TempDir;

// What the clients of one factory were asked to send.
struct Sent {
  std::mutex mu;
  std::vector<client::MeasurementsBatch> posts;
  std::vector<client::TimeBatches> time_batches;
  std::vector<std::string> hosts;  // the host name handed with each call
  client::HTTPError post_result{std::nullopt, 200};
  std::vector<Error> post_time_batches_result;

  size_t Calls() {
    std::lock_guard lock(mu);
    return posts.size() + time_batches.size();
  }
};

class FakeClient final : public client::Client {
 public:
  explicit FakeClient(std::shared_ptr<Sent> sent) : sent_(std::move(sent)) {}
  client::HTTPError Post(client::MeasurementsBatch batch, const hostinfo::InfoHost* host) override {
    std::lock_guard lock(sent_->mu);
    sent_->posts.push_back(std::move(batch));
    sent_->hosts.push_back(host ? host->HostName : "<none>");
    return sent_->post_result;
  }
  std::vector<Error> PostTimeBatches(client::TimeBatches batches,
                                     const hostinfo::InfoHost* host) override {
    std::lock_guard lock(sent_->mu);
    sent_->time_batches.push_back(std::move(batches));
    sent_->hosts.push_back(host ? host->HostName : "<none>");
    return sent_->post_time_batches_result;
  }

 private:
  std::shared_ptr<Sent> sent_;
};

class FakeFactory final : public client::ClientFactory {
 public:
  Result<std::unique_ptr<client::Client>> FromConfig(
      const client::ClientConfig& config) const override {
    std::lock_guard lock(mu_);
    configs_.push_back(config);
    if (fail_) return Unexpected(*fail_);
    return std::make_unique<FakeClient>(sent_);
  }
  std::vector<client::ClientConfig> configs() const {
    std::lock_guard lock(mu_);
    return configs_;
  }
  void FailWith(Error e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
  }
  const std::shared_ptr<Sent>& sent() const { return sent_; }

 private:
  std::shared_ptr<Sent> sent_ = std::make_shared<Sent>();
  mutable std::mutex mu_;
  mutable std::vector<client::ClientConfig> configs_;
  std::optional<Error> fail_;
};

// A cache that holds the record the test gives it; with none, Info looks 11 times, as the real
// cache does.
class FakeHostInfo final : public hostinfo::CachedHostInfo {
 public:
  struct StartArgs {
    std::chrono::nanoseconds ec2_timeout;
    int ec2_retries;
    std::chrono::nanoseconds host_timeout;
  };
  explicit FakeHostInfo(std::chrono::milliseconds poll = 1ms) : poll_(poll) {}

  Result<std::shared_ptr<const hostinfo::InfoHost>> Info() override {
    for (int i = 0; i < 11; i++) {
      {
        std::lock_guard lock(mu_);
        if (record_) return record_;
      }
      std::this_thread::sleep_for(poll_);
    }
    return Fail("Host information not gathered yet");
  }
  void MonitorHostInfo() override {}
  void Start(std::chrono::nanoseconds ec2_timeout, int ec2_retries,
             std::chrono::nanoseconds host_timeout) override {
    std::lock_guard lock(mu_);
    starts_.push_back({ec2_timeout, ec2_retries, host_timeout});
  }

  void Set(std::string host_name) {
    auto r = std::make_shared<hostinfo::InfoHost>();
    r->HostName = std::move(host_name);
    std::lock_guard lock(mu_);
    record_ = std::move(r);
  }
  std::vector<StartArgs> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  const std::chrono::milliseconds poll_;
  std::mutex mu_;
  std::shared_ptr<const hostinfo::InfoHost> record_;
  std::vector<StartArgs> starts_;
};

using ::zelk::testing::v2inprocess::CallContext;

// A metric at `sec` seconds after the epoch, namespace elements as {name, value} pairs.
rpc::Metric Metric(std::vector<std::pair<std::string, std::string>> elements, double value,
                   int64_t sec = 1700000000, std::map<std::string, std::string> tags = {}) {
  rpc::Metric m;
  for (auto& [name, v] : elements) {
    auto* e = m.add_namespace_();
    e->set_name(name);
    e->set_value(v);
  }
  m.mutable_value()->set_v_double(value);
  m.mutable_timestamp()->set_sec(sec);
  for (auto& [k, v] : tags) (*m.mutable_tags())[k] = v;
  return m;
}

class NuvaltoTest : public ::testing::Test {
 protected:
  void SetUp() override { sink_ = pkg::log::CaptureForTest(); }
  void TearDown() override {
    Stop();
    pkg::log::Default()->SetLevel(pkg::log::Level::kInfo);
  }

  // Starts the publisher; `version_file` as New reads it.
  void Start(std::string version_file = "") {
    Settings s;
    s.version_file = version_file.empty() ? dir_.File("no-VERSION") : version_file;
    if (real_cache_) {
      s.host_info = *real_cache_;
    } else {
      s.host_info_cache = host_;
    }
    s.client_factory = factory_;
    std::shared_ptr<nvPublisher> object = New(std::move(s));
    publisher_ = object;
    auto run = testing::v2inprocess::Run::Start(
        std::static_pointer_cast<plugin::Publisher>(std::move(object)), std::string(kName),
        std::string(kVersion), daemon_);
    ASSERT_TRUE(run) << run.error().Text();
    run_ = std::move(*run);
    client_ = rpc::NewPublisherChannelClient(run_->Channel());
  }
  void Stop() {
    if (!run_) return;
    CallContext ctx;
    ASSERT_TRUE(rpc::NewControllerChannelClient(run_->Channel())->Kill(ctx.get(), {}, {}));
    EXPECT_EQ(run_->Wait(10s), 0);
    client_.reset();
    run_.reset();
  }

  Result<void> Load(const std::string& task, const std::string& config) {
    rpc::LoadPublisherRequest req;
    req.set_task_id(task);
    req.set_json_config(config);
    CallContext ctx;
    auto r = client_->Load(ctx.get(), req, {});
    if (!r) return Unexpected(r.error());
    return {};
  }
  Result<void> Publish(const std::string& task, const std::vector<rpc::Metric>& metrics) {
    CallContext ctx;
    auto stream = client_->Publish(ctx.get(), {});
    if (!stream) return Unexpected(stream.error());
    rpc::PublishRequest req;
    req.set_task_id(task);
    for (const auto& m : metrics) *req.add_metric_set() = m;
    if (auto sent = (*stream)->Send(std::move(req)); !sent) return sent;
    auto r = (*stream)->CloseAndRecv();
    if (!r) return Unexpected(r.error());
    return {};
  }

  std::vector<std::string> Lines() const { return sink_->Lines(); }

  // The real cache over `reader`, with nothing outside to ask: no cgroup file, no Engine API,
  // a closed metadata port.
  void UseRealCache(std::shared_ptr<testing::hoststat::FakeReader> reader) {
    hostinfo::CacheSettings c;
    c.reader = std::move(reader);
    c.cgroup_path = dir_.File("no-cgroup");
    c.docker_socket = dir_.File("no-docker.sock");
    c.metadata_url = "http://127.0.0.1:" + std::to_string(testing::support::FreePort());
    real_cache_ = std::move(c);
  }

  TempDir dir_;
  testing::v2inprocess::DaemonSettings daemon_;
  // Settings for the real cache, which then stands in for host_.
  std::optional<hostinfo::CacheSettings> real_cache_;
  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::shared_ptr<FakeHostInfo> host_ = std::make_shared<FakeHostInfo>();
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  std::weak_ptr<nvPublisher> publisher_;
  std::unique_ptr<testing::v2inprocess::Run> run_;
  std::unique_ptr<rpc::PublisherClient> client_;
};

TEST_F(NuvaltoTest, AnEmptyConfigurationLoadsWithTheDefaults) {
  Start();
  ASSERT_TRUE(Load("t1", "{}"));

  const auto configs = factory_->configs();
  ASSERT_EQ(configs.size(), 1u);
  const client::ClientConfig& c = configs[0];
  EXPECT_EQ(c.Url, kDefaultURL);
  EXPECT_EQ(c.Timeout, 15s);
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.GlobalTags, "");
  EXPECT_EQ(c.OverrideHost, "");
  // No version file: the daemon's version stands in.
  EXPECT_EQ(c.AgentVersion, "3.0.0");
  EXPECT_EQ(c.UrlProxy, "");
  EXPECT_EQ(c.NoProxy, "");
  EXPECT_EQ(c.UserProxy, "");
  EXPECT_EQ(c.PasswordProxy, "");

  const auto starts = host_->starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].ec2_timeout, 1s);
  EXPECT_EQ(starts[0].ec2_retries, 3);
  EXPECT_EQ(starts[0].host_timeout, 5s);
  // A missing version file is no error: the log says what stands in, at info level.
  const auto missing = sink_->WithMessage(
      "No agent version file: the user agent carries the configured zelk_version instead");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].level, pkg::log::Level::kInfo);
  EXPECT_FALSE(sink_->Contains("Could not read agent version"));
}

TEST_F(NuvaltoTest, AVersionFileWithoutTheAgentPackageIsAnError) {
  Start(dir_.Write("VERSION", "Package: other Version:1.0.0\n"));
  ASSERT_TRUE(Load("t1", "{}"));
  const auto bad = sink_->WithMessage("Could not read agent version");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].level, pkg::log::Level::kError);
  EXPECT_EQ(factory_->configs().at(0).AgentVersion, "3.0.0");
}

TEST_F(NuvaltoTest, TheClientGetsTheTasksSettingsAndEveryLoadRestartsTheCacheOptions) {
  const std::string version =
      dir_.Write("VERSION", "Build: 1234\nPackage: quorvel-zelk-agent Version:4.14.10\n");
  Start(version);
  ASSERT_TRUE(Load("t1", R"({"endpoint": {"url": "https://127.0.0.1:9/v1/measurements",
      "token": "tk", "timeout": "2s", "proxy_url": "socks5://127.0.0.1:1080",
      "proxy_user": "pu", "proxy_password": "pp"},
      "options": {"hostname_alias": "alias-1", "ec2": {"check_timeout": "250ms",
      "check_retries": 0}, "host_check_timeout": 7},
      "global_tags": "env:prod\nteam:core", "zelk_version": "9.9.9"})"));
  ASSERT_TRUE(Load("t2", R"({"options": {"host_check_timeout": "1s"}})"));

  const auto configs = factory_->configs();
  ASSERT_EQ(configs.size(), 2u);
  const client::ClientConfig& c = configs[0];
  EXPECT_EQ(c.Url, "https://127.0.0.1:9/v1/measurements");
  EXPECT_EQ(c.Token, "tk");
  EXPECT_EQ(c.Timeout, 2s);
  EXPECT_EQ(c.UrlProxy, "socks5://127.0.0.1:1080");
  EXPECT_EQ(c.UserProxy, "pu");
  EXPECT_EQ(c.PasswordProxy, "pp");
  EXPECT_EQ(c.NoProxy, "");
  EXPECT_EQ(c.OverrideHost, "alias-1");
  EXPECT_EQ(c.GlobalTags, "env:prod\nteam:core");
  // The installed agent's version wins over the daemon's.
  EXPECT_EQ(c.AgentVersion, "4.14.10");
  EXPECT_EQ(configs[1].AgentVersion, "4.14.10");
  EXPECT_TRUE(sink_->Contains("Read agent version"));

  const auto starts = host_->starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].ec2_timeout, 250ms);
  EXPECT_EQ(starts[0].ec2_retries, 0);
  EXPECT_EQ(starts[0].host_timeout, 7s);
  EXPECT_EQ(starts[1].host_timeout, 1s);
}

TEST_F(NuvaltoTest, TheDeprecatedTokenAloneLoadsWithItsWarnings) {
  Start();
  ASSERT_TRUE(Load("t1", R"({"_v1_config_": {"token": "v1-token"}})"));
  const auto configs = factory_->configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].Token, "v1-token");
  EXPECT_EQ(configs[0].Url, kDefaultURL);
  EXPECT_TRUE(
      sink_->Contains("V1 configuration is deprecated. Please migrate your configuration."));
  EXPECT_TRUE(sink_->Contains(
      "Overwriting token with value from V1 configuration. Please migrate your configuration."));
}

TEST_F(NuvaltoTest, LoadsThatFailSayWhy) {
  Start();
  struct Case {
    std::string config;
    std::string error;
  };
  for (const Case& tc : std::vector<Case>{
           {R"({"options": {"host_check_timeout": 0}})",
            "could not validate configuration: invalid value of host_check_timeout"},
           {R"({"options": {"host_check_timeout": "0s"}})",
            "could not validate configuration: invalid value of host_check_timeout"},
           {R"({"options": {"ec2": {"check_timeout": 0}}})",
            "could not validate configuration: invalid value of ec2.check_timeout"},
           {R"({"options": {"ec2": {"check_retries": -1}}})",
            "could not validate configuration: invalid value of ec2.check_retries"},
           {R"({"options": {"period": "sixty"}})", "invalid configuration: json: cannot unmarshal"},
       }) {
    auto r = Load("bad", tc.config);
    ASSERT_FALSE(r) << tc.config;
    EXPECT_NE(r.error().Text().find(tc.error), std::string::npos)
        << tc.config << ": " << r.error().Text();
  }
  EXPECT_TRUE(factory_->configs().empty());
  EXPECT_TRUE(host_->starts().empty());
  EXPECT_TRUE(Load("zero-retries", R"({"options": {"ec2": {"check_retries": 0}}})"));

  // A client that cannot be made refuses the task with the factory's error.
  factory_->FailWith(Error("proxy: unknown scheme: socks4"));
  auto r = Load("socks4", R"({"endpoint": {"proxy_url": "socks4://127.0.0.1:1080"}})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("proxy: unknown scheme: socks4"), std::string::npos)
      << r.error().Text();
}

TEST_F(NuvaltoTest, MetricsArePostedAsTimeBatchesWithTheHostRecord) {
  host_->Set("web-1");
  Start();
  ASSERT_TRUE(Load("t1", R"({"options": {"prefix": "host.", "period": 30}})"));
  rpc::Metric usage = Metric({{"", "cpu"}, {"core", "0"}, {"", "usage"}}, 12.5, 1700000000,
                             {{"plugin_running_on", "h"}, {"team", "core"}});
  usage.set_unit("%");
  rpc::Metric text = Metric({{"", "cpu"}, {"", "count"}}, 0, 1700000061);
  text.mutable_value()->set_v_string("010");
  ASSERT_TRUE(Publish("t1", {usage, text}));

  std::lock_guard lock(factory_->sent()->mu);
  const Sent& sent = *factory_->sent();
  EXPECT_TRUE(sent.posts.empty());
  ASSERT_EQ(sent.time_batches.size(), 1u);
  const client::TimeBatches& b = sent.time_batches[0];
  // 12:00:00 falls in the minute that began 20 s before it, 12:01:01 in the next.
  ASSERT_EQ(b.size(), 2u);
  ASSERT_TRUE(b.contains(1699999980));
  ASSERT_TRUE(b.contains(1700000040));
  const client::MeasurementsBatch& first = b.at(1699999980);
  EXPECT_EQ(first.Time, 1699999980);
  EXPECT_EQ(first.Period, 30);
  ASSERT_EQ(first.Measurements.size(), 1u);
  const client::Measurement& m = first.Measurements[0];
  EXPECT_EQ(m.Name, "host.cpu.usage");
  EXPECT_EQ(m.Tags, (client::TagList{{"core", "0"}, {"team", "core"}}));
  EXPECT_EQ(std::get<double>(m.Value), 12.5);
  EXPECT_EQ(m.Attributes, (client::TagList{{"display_units_short", "%"}}));
  const client::MeasurementsBatch& second = b.at(1700000040);
  ASSERT_EQ(second.Measurements.size(), 1u);
  EXPECT_EQ(second.Measurements[0].Name, "host.cpu.count");
  EXPECT_EQ(std::get<int64_t>(second.Measurements[0].Value), 8);
  EXPECT_EQ(sent.hosts, std::vector<std::string>{"web-1"});
}

TEST_F(NuvaltoTest, AnEmptyRequestPostsNothing) {
  host_->Set("web-1");
  Start();
  ASSERT_TRUE(Load("t1", "{}"));
  ASSERT_TRUE(Publish("t1", {}));
  std::lock_guard lock(factory_->sent()->mu);
  EXPECT_TRUE(factory_->sent()->posts.empty());
  for (const auto& b : factory_->sent()->time_batches) EXPECT_TRUE(b.empty());
}

TEST_F(NuvaltoTest, ALoneInitialisationMetricSendsOnlyTheHostRecord) {
  host_->Set("web-1");
  Start();
  ASSERT_TRUE(Load("t1", R"({"options": {"ignore_init_tag": "init"}})"));
  const rpc::Metric init = Metric({{"", "a"}, {"", "b"}}, 1, 1700000123, {{"init", "1"}});
  ASSERT_TRUE(Publish("t1", {init}));
  {
    std::lock_guard lock(factory_->sent()->mu);
    const Sent& sent = *factory_->sent();
    ASSERT_EQ(sent.posts.size(), 1u);
    EXPECT_TRUE(sent.time_batches.empty());
    const client::MeasurementsBatch& b = sent.posts[0];
    EXPECT_EQ(b.Time, 1700000123);
    EXPECT_EQ(b.Period, 0);
    EXPECT_TRUE(b.Measurements.empty());
    EXPECT_EQ(sent.hosts, std::vector<std::string>{"web-1"});
  }

  // With a second metric, or an empty init tag, the metrics go out as measurements.
  ASSERT_TRUE(Publish("t1", {init, Metric({{"", "a"}, {"", "c"}}, 2, 1700000123)}));
  ASSERT_TRUE(Publish("t1", {Metric({{"", "a"}, {"", "b"}}, 1, 1700000123, {{"init", ""}})}));
  std::lock_guard lock(factory_->sent()->mu);
  const Sent& sent = *factory_->sent();
  EXPECT_EQ(sent.posts.size(), 1u);
  ASSERT_EQ(sent.time_batches.size(), 2u);
  ASSERT_EQ(sent.time_batches[0].size(), 1u);
  EXPECT_EQ(sent.time_batches[0].begin()->second.Measurements.size(), 2u);
  ASSERT_EQ(sent.time_batches[1].size(), 1u);
  EXPECT_EQ(sent.time_batches[1].begin()->second.Measurements.size(), 1u);
}

TEST_F(NuvaltoTest, FailedPostsAreLoggedAndThePublishStillSucceeds) {
  host_->Set("web-1");
  {
    std::lock_guard lock(factory_->sent()->mu);
    factory_->sent()->post_time_batches_result = {
        Error("[HTTP 500] received non-OK status from POST"),
        Error("[HTTP 500] received non-OK status from POST")};
    factory_->sent()->post_result = client::HTTPError(Error("connection refused"), -1);
  }
  Start();
  ASSERT_TRUE(Load("t1", R"({"options": {"ignore_init_tag": "init"}})"));
  ASSERT_TRUE(Publish("t1", {Metric({{"", "a"}, {"", "b"}}, 1)}));
  const auto failed = sink_->WithMessage("client Post errors occured");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, pkg::log::Level::kInfo);
  EXPECT_EQ(value::Sprint(failed[0].fields.at("error")),
            "[[HTTP 500] received non-OK status from POST [HTTP 500] received non-OK status from "
            "POST]");

  ASSERT_TRUE(Publish("t1", {Metric({{"", "a"}, {"", "b"}}, 1, 1700000000, {{"init", "yes"}})}));
  const auto init =
      sink_->WithMessage("Failed on client.Post while sending initialization message");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(value::Sprint(init[0].fields.at("error")), "connection refused");
  EXPECT_EQ(value::Sprint(init[0].fields.at("http_status_code")), "-1");
}

TEST_F(NuvaltoTest, BeforeTheFirstHostRecordARequestWaitsAndPostsNothing) {
  // The host's identity cannot be read, so the cache never gets a record.
  auto reader = std::make_shared<testing::hoststat::FakeReader>();
  reader->host_info.Set(Fail("uname failed"));
  UseRealCache(reader);
  Start();
  ASSERT_TRUE(Load("t1", "{}"));
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(Publish("t1", {Metric({{"", "a"}, {"", "b"}}, 1)}));
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, 2500ms);
  EXPECT_LT(waited, 10s);
  EXPECT_TRUE(sink_->Contains("HostInfo not available yet"));
  EXPECT_EQ(factory_->sent()->Calls(), 0u);
}

TEST_F(NuvaltoTest, NoSecretReachesTheLogEvenAtTrace) {
  daemon_.log_level = pkg::log::Level::kTrace;
  host_->Set("web-1");
  Start();
  ASSERT_TRUE(Load("t1", R"({"endpoint": {"token": "s3cr3t-token", "proxy_user": "pu",
      "proxy_url": "http://pu:s3cr3t-url@127.0.0.1:3128", "proxy_password": "s3cr3t-pass"},
      "_v1_config_": {"token": "s3cr3t-v1"}})"));
  ASSERT_TRUE(Publish("t1", {Metric({{"", "a"}, {"", "b"}}, 1)}));
  EXPECT_TRUE(sink_->Contains("Unmarshaled config"));
  bool metric_line = false;
  for (const std::string& line : Lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    metric_line = metric_line || line.find("Metric: /a/b 1 map[]") != std::string::npos;
  }
  EXPECT_TRUE(metric_line);
}

TEST_F(NuvaltoTest, TheFirstLoadStartsTheRefresherWhoseRecordGoesWithEachPost) {
  auto reader = std::make_shared<testing::hoststat::FakeReader>();
  reader->host_info.Set(pkg::hoststat::HostInfoStat{.hostname = "fake-host",
                                                    .os = "linux",
                                                    .platform = "debian",
                                                    .platform_version = "12",
                                                    .kernel_version = "6.1.0"});
  UseRealCache(reader);
  Start();
  // Nothing is gathered before a task is loaded.
  EXPECT_EQ(reader->Calls(testing::hoststat::Op::kHostInfo), 0u);
  ASSERT_TRUE(Load("t1", "{}"));
  ASSERT_TRUE(Load("t2", "{}"));
  ASSERT_TRUE(Publish("t1", {Metric({{"", "a"}, {"", "b"}}, 1)}));
  ASSERT_TRUE(Publish("t2", {Metric({{"", "a"}, {"", "b"}}, 2)}));
  {
    std::lock_guard lock(factory_->sent()->mu);
    EXPECT_EQ(factory_->sent()->hosts, (std::vector<std::string>{"fake-host", "fake-host"}));
  }
  // One refresher for both tasks: one gathering so far.
  EXPECT_EQ(reader->Calls(testing::hoststat::Op::kHostInfo), 1u);

  // The refresher sleeps for a minute; the object going ends it at once.
  const auto begin = std::chrono::steady_clock::now();
  Stop();
  EXPECT_TRUE(testing::support::Eventually([&] { return publisher_.expired(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST_F(NuvaltoTest, TheHostCacheEndsWithThePluginObject) {
  std::weak_ptr<FakeHostInfo> cache = host_;
  Start();
  ASSERT_TRUE(Load("t1", "{}"));
  host_.reset();
  Stop();
  // The runner and the wrappers are gone: nothing holds the object, and so nothing its cache.
  EXPECT_TRUE(testing::support::Eventually([&] { return publisher_.expired(); }, 10s));
  EXPECT_TRUE(cache.expired());
}

}  // namespace
}  // namespace zelk::plugins::nuvalto
