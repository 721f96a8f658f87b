// The v1 front end posting through the real measurements client to a scripted service on
// loopback, with the real host-information cache over a scripted host: what each request sends,
// the initialisation request, which failures reach the daemon, and the bodies beside those of the
// publisher of plugin API v2 for the same metrics.
#include "plugins/zelk-plugin-publisher-nuvalto/v1/publisher.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "pkg/value/value.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/hoststat/fake_reader.h"
#include "testing/support/free_port.h"
#include "testing/support/temp_dir.h"
#include "testing/v2inprocess/inprocess.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::plugins::nuvalto::v1 {
namespace {

using namespace std::chrono_literals;
using pkg::value::Value;
namespace fakehttp = testing::fakehttp;
namespace rpc = plugin_lib::v2::pluginrpc;

constexpr int64_t kSecond = 1700000000;  // 22:13:20, 20 s into its minute

struct Element {
  std::string name;  // empty: a static element
  std::string value;
};

plugin::Metric Make(const std::vector<Element>& ns, plugin::Data data, int64_t sec = kSecond,
                    std::map<std::string, std::string> tags = {}, std::string unit = "") {
  plugin::Metric m;
  for (const Element& e : ns) m.Namespace.push_back({.Value = e.value, .Name = e.name});
  m.Data = std::move(data);
  m.Timestamp = plugin::TimePoint(std::chrono::seconds(sec));
  m.Tags = std::move(tags);
  m.Unit = std::move(unit);
  return m;
}

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = pkg::log::CaptureForTest();
    ::unsetenv("ALL_PROXY");
    ::unsetenv("NO_PROXY");
    reader_->host_info.Set(pkg::hoststat::HostInfoStat{.hostname = "fake-host",
                                                       .os = "linux",
                                                       .platform = "debian",
                                                       .platform_version = "12",
                                                       .kernel_version = "6.1.0"});
    auto s = fakehttp::Server::Start(
        [this](const fakehttp::Request&) { return fakehttp::Response{.status = status_.load()}; });
    ASSERT_TRUE(s) << s.error().Text();
    service_ = std::move(*s);
  }
  void TearDown() override { pkg::log::Default()->SetLevel(pkg::log::Level::kInfo); }

  // The real cache over the scripted host, with nothing outside to ask: no cgroup file, no
  // Engine API, a closed metadata port.
  hostinfo::CacheSettings CacheOver(std::shared_ptr<testing::hoststat::FakeReader> reader) {
    hostinfo::CacheSettings c;
    c.reader = std::move(reader);
    c.info_poll = 10ms;
    c.cgroup_path = dir_.File("no-cgroup");
    c.docker_socket = dir_.File("no-docker.sock");
    c.metadata_url = "http://127.0.0.1:" + std::to_string(testing::support::FreePort());
    return c;
  }
  Settings MakeSettings() {
    Settings s;
    s.version_file =
        dir_.Write("VERSION", "Build: 1234\nPackage: quorvel-zelk-agent Version:4.14.10\n");
    s.host_info_cache = cache_;
    return s;
  }
  plugin::Config Cfg(plugin::Config more = {}) {
    plugin::Config cfg{{"token", Value("tk")},
                       {"url", Value(service_->URL() + "/v1/measurements")}};
    for (auto& [k, v] : more) cfg.insert_or_assign(k, v);
    return cfg;
  }
  std::vector<fakehttp::Request> Posts() const {
    std::vector<fakehttp::Request> out;
    for (auto& r : service_->Requests()) {
      if (r.method == "POST") out.push_back(std::move(r));
    }
    return out;
  }

  testing::support::TempDir dir_;
  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::shared_ptr<testing::hoststat::FakeReader> reader_ =
      std::make_shared<testing::hoststat::FakeReader>();
  std::shared_ptr<hostinfo::CachedHostInfo> cache_ =
      hostinfo::NewCachedHostInfo(CacheOver(reader_));
  std::atomic<int> status_{202};
  std::unique_ptr<fakehttp::Server> service_;
};

TEST_F(PublisherTest, MetricsGoOutAsBatchesOfTheMinuteWithTheHostAndTheToken) {
  pkg::log::Default()->SetLevel(pkg::log::Level::kDebug);
  std::shared_ptr<Publisher> p = NewPublisher(MakeSettings());
  EXPECT_EQ(p->agentVersion(), "4.14.10");
  const auto read = sink_->WithMessage("Read agent version");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(read[0].fields.at("function")), "NewPublisher");
  EXPECT_EQ(pkg::value::Sprint(read[0].fields.at("_module")), "publisher-nuvalto");

  ASSERT_TRUE(p->Publish(
      {Make({{"", "cpu"}, {"core", "0"}, {"", "usage"}}, 12.5, kSecond, {{"team", "core"}}, "%"),
       Make({{"", "cpu"}, {"", "count"}}, int64_t{8}, kSecond + 61)},
      Cfg({{"prefix", Value("host.")}, {"period", Value(int64_t{30})}})));
  const auto posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  std::map<int64_t, nlohmann::json> bodies;
  for (const fakehttp::Request& r : posts) {
    EXPECT_EQ(r.path, "/v1/measurements");
    EXPECT_EQ(r.Header("authorization"), "Basic dG9rZW46dGs=");  // token:tk
    EXPECT_EQ(r.Header("user-agent"), "nuvalto-zelkctl-host-agent/4.14.10-49");
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body["host_metadata"].value("host_hostname", ""), "fake-host") << r.body;
    bodies[body.value("time", int64_t{0})] = body;
  }
  ASSERT_TRUE(bodies.contains(kSecond - 20)) << posts[0].body;
  ASSERT_TRUE(bodies.contains(kSecond + 40)) << posts[1].body;
  const nlohmann::json& first = bodies[kSecond - 20];
  EXPECT_EQ(first["period"], 30);
  ASSERT_EQ(first["measurements"].size(), 1u);
  EXPECT_EQ(first["measurements"][0]["name"], "host.cpu.usage");
  EXPECT_EQ(first["measurements"][0]["tags"], nlohmann::json({{"core", "0"}, {"team", "core"}}));
  EXPECT_EQ(first["measurements"][0]["value"], 12.5);
  EXPECT_EQ(first["measurements"][0]["attributes"]["display_units_short"], "%");
  EXPECT_EQ(bodies[kSecond + 40]["measurements"][0]["name"], "host.cpu.count");
  EXPECT_EQ(bodies[kSecond + 40]["measurements"][0]["value"], 8);

  const auto publishing = sink_->WithMessage("Publishing metrics");
  ASSERT_EQ(publishing.size(), 1u);
  EXPECT_EQ(publishing[0].level, pkg::log::Level::kDebug);
  EXPECT_EQ(pkg::value::Sprint(publishing[0].fields.at("len")), "2");
  EXPECT_EQ(pkg::value::Sprint(publishing[0].fields.at("function")), "Publish");
  for (const std::string& line : sink_->Lines()) {
    EXPECT_EQ(line.find("token:tk"), std::string::npos) << line;
  }
}

TEST_F(PublisherTest, OnlyALoneTaggedMetricIsAnInitialisationRequest) {
  std::shared_ptr<Publisher> p = NewPublisher(MakeSettings());
  const plugin::Metric tagged = Make({{"", "a"}, {"", "b"}}, 1.0, kSecond, {{"init", "yes"}});
  struct Case {
    std::string name;
    std::vector<plugin::Metric> metrics;
    std::string tag;
    bool init;
  };
  const Case cases[] = {
      {"one tagged metric", {tagged}, "init", true},
      {"another tag named", {tagged}, "other", false},
      {"no tag named", {tagged}, "", false},
      {"the tag empty",
       {Make({{"", "a"}, {"", "b"}}, 1.0, kSecond, {{"init", ""}})},
       "init",
       false},
      {"two tagged metrics", {tagged, tagged}, "init", false},
  };
  for (const Case& c : cases) {
    const size_t before = Posts().size();
    ASSERT_TRUE(p->Publish(c.metrics, Cfg({{"ignore_init_tag", Value(c.tag)}}))) << c.name;
    const auto posts = Posts();
    ASSERT_EQ(posts.size(), before + 1) << c.name;
    auto body = nlohmann::json::parse(posts.back().body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << posts.back().body;
    if (c.init) {
      // Only the metric's own second and the host: no period, no measurements.
      EXPECT_EQ(body["time"], kSecond) << c.name;
      EXPECT_EQ(body.size(), 2u) << body.dump();
      EXPECT_TRUE(body.contains("host_metadata")) << body.dump();
    } else {
      EXPECT_EQ(body["time"], kSecond - 20) << c.name;
      EXPECT_EQ(body["measurements"].size(), c.metrics.size()) << c.name << ": " << body.dump();
    }
  }
}

TEST_F(PublisherTest, OnlyTheSettingsAndTheClientFailACall) {
  std::shared_ptr<Publisher> p = NewPublisher(MakeSettings());
  // No token: the call fails and nothing is sent.
  plugin::Config no_token = Cfg();
  no_token.erase("token");
  auto r = p->Publish({Make({{"", "a"}}, 1.0)}, no_token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Nuvalto token required");
  const auto parse = sink_->WithMessage("Could not parse config");
  ASSERT_EQ(parse.size(), 1u);
  EXPECT_EQ(parse[0].level, pkg::log::Level::kError);
  EXPECT_FALSE(parse[0].fields.contains("_module"));
  EXPECT_EQ(pkg::value::Sprint(parse[0].fields.at("error")), "Nuvalto token required");

  // A proxy no dialer here speaks: the client cannot be made.
  r = p->Publish({Make({{"", "a"}}, 1.0)},
                 Cfg({{"proxy_url", Value("socks4://u:s3cr3t@127.0.0.1:1080")}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("s3cr3t"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(Posts().empty());

  // The service failing: every try is logged, and the call succeeds.
  status_ = 500;
  ASSERT_TRUE(p->Publish({Make({{"", "a"}}, 1.0)}, Cfg()));
  EXPECT_EQ(Posts().size(), 3u);
  const auto failed = sink_->WithMessage("client Post errors occured");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, pkg::log::Level::kInfo);
  EXPECT_EQ(pkg::value::Sprint(failed[0].fields.at("error")),
            "[[HTTP 500] received non-OK status from POST [HTTP 500] received non-OK status from "
            "POST [HTTP 500] received non-OK status from POST]");
  for (const std::string& line : sink_->Lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  }
}

TEST_F(PublisherTest, WithoutTheHostsDescriptionNothingIsSentAndTheCallSucceeds) {
  auto failing = std::make_shared<testing::hoststat::FakeReader>();
  failing->host_info.Set(Fail("uname failed"));
  Settings s = MakeSettings();
  s.host_info_cache = hostinfo::NewCachedHostInfo(CacheOver(failing));
  std::shared_ptr<Publisher> p = NewPublisher(std::move(s));
  ASSERT_TRUE(p->Publish({Make({{"", "a"}}, 1.0)}, Cfg()));
  const auto missing = sink_->WithMessage("Error getting host information");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(missing[0].fields.at("error")), "Host information not gathered yet");
  EXPECT_TRUE(Posts().empty());
}

using ::zelk::testing::v2inprocess::CallContext;

TEST_F(PublisherTest, TheServiceGetsTheBodiesOfPluginAPIv2ForTheSameMetrics) {
  // The metrics of one list on each API: a dynamic element, tags, a unit, the value kinds the
  // conversion treats apart, two minutes.
  struct Sample {
    std::vector<Element> ns;
    std::map<std::string, std::string> tags;
    std::string unit;
    int64_t sec;
    int kind;  // 0 double, 1 int64, 2 text, 3 uint64
  };
  const std::vector<Sample> samples = {
      {{{"", "cpu"}, {"core", "0"}, {"", "usage"}}, {{"team", "core"}}, "%", kSecond, 0},
      {{{"", "disk"}, {"mount", "/var/lib"}, {"", "free"}}, {}, "B", kSecond + 1, 3},
      {{{"", "net"}, {"", "errors"}}, {{"plugin_running_on", "h"}}, "", kSecond + 2, 1},
      {{{"", "app"}, {"", "state"}}, {}, "", kSecond + 65, 2},
  };
  std::vector<plugin::Metric> v1_metrics;
  std::vector<rpc::Metric> v2_metrics;
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    plugin::Data data = s.kind == 0   ? plugin::Data(12.5 + static_cast<double>(i))
                        : s.kind == 1 ? plugin::Data(int64_t{-3})
                        : s.kind == 2 ? plugin::Data("010")
                                      : plugin::Data(uint64_t{1} << 40);
    v1_metrics.push_back(Make(s.ns, data, s.sec, s.tags, s.unit));
    rpc::Metric m;
    for (const Element& e : s.ns) {
      auto* el = m.add_namespace_();
      el->set_name(e.name);
      el->set_value(e.value);
    }
    if (s.kind == 0) m.mutable_value()->set_v_double(12.5 + static_cast<double>(i));
    if (s.kind == 1) m.mutable_value()->set_v_int64(-3);
    if (s.kind == 2) m.mutable_value()->set_v_string("010");
    if (s.kind == 3) m.mutable_value()->set_v_uint64(uint64_t{1} << 40);
    m.mutable_timestamp()->set_sec(s.sec);
    for (const auto& [k, v] : s.tags) (*m.mutable_tags())[k] = v;
    m.set_unit(s.unit);
    v2_metrics.push_back(std::move(m));
  }

  ASSERT_TRUE(NewPublisher(MakeSettings())
                  ->Publish(v1_metrics, Cfg({{"prefix", Value("host.")},
                                             {"hostname_alias", Value("web-1")},
                                             {"global_tags", Value("env:prod")}})));
  const auto v1_posts = Posts();
  ASSERT_EQ(v1_posts.size(), 2u);

  // The compiled-in publisher, started as the daemon starts it, with the same host cache.
  Settings s = MakeSettings();
  auto run = testing::v2inprocess::Run::Start(
      std::static_pointer_cast<plugin_lib::v2::plugin::Publisher>(New(std::move(s))),
      std::string(kName), std::string(kVersion), {});
  ASSERT_TRUE(run) << run.error().Text();
  auto client = rpc::NewPublisherChannelClient((*run)->Channel());
  {
    rpc::LoadPublisherRequest load;
    load.set_task_id("t1");
    load.set_json_config(
        nlohmann::json(
            {{"endpoint", {{"url", service_->URL() + "/v1/measurements"}, {"token", "tk"}}},
             {"options", {{"prefix", "host."}, {"hostname_alias", "web-1"}}},
             {"global_tags", "env:prod"}})
            .dump());
    CallContext ctx;
    ASSERT_TRUE(client->Load(ctx.get(), load, {}));
  }
  {
    CallContext ctx;
    auto stream = client->Publish(ctx.get(), {});
    ASSERT_TRUE(stream);
    rpc::PublishRequest req;
    req.set_task_id("t1");
    for (const auto& m : v2_metrics) *req.add_metric_set() = m;
    ASSERT_TRUE((*stream)->Send(std::move(req)));
    ASSERT_TRUE((*stream)->CloseAndRecv());
  }
  {
    CallContext ctx;
    ASSERT_TRUE(rpc::NewControllerChannelClient((*run)->Channel())->Kill(ctx.get(), {}, {}));
    EXPECT_EQ((*run)->Wait(10s), 0);
  }
  const auto all = Posts();
  ASSERT_EQ(all.size(), 4u);
  // The batches of one request go out in time order.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(all[i].body, all[i + 2].body) << "v1: " << all[i].body << "\nv2: " << all[i + 2].body;
    EXPECT_EQ(all[i].Header("user-agent"), all[i + 2].Header("user-agent"));
    EXPECT_EQ(all[i].Header("authorization"), all[i + 2].Header("authorization"));
  }
}

}  // namespace
}  // namespace zelk::plugins::nuvalto::v1
