// The file publisher started as the daemon starts a compiled-in plugin, driven over its
// in-process channel, writing real files in a temporary folder.
#include "plugins/zelk-plugin-publisher-file/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "pkg/timefmt/timefmt.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/v2inprocess/inprocess.h"
#include "zelk-plugin-lib/v2/internal/plugins/publisher/proxy/manager.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::plugins::file {
namespace {

using namespace std::chrono_literals;
namespace rpc = plugin_lib::v2::pluginrpc;
using testing::support::ReadAll;
using testing::support::TempDir;

// A context for one call that ends with the call.
class CallContext {
 public:
  CallContext() : parts_(pkg::sync::WithTimeout(pkg::sync::Context(), 30s)) {}
  ~CallContext() { parts_.second(); }
  const pkg::sync::Context& get() const { return parts_.first; }

 private:
  std::pair<pkg::sync::Context, pkg::sync::CancelFunc> parts_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A metric at `sec` seconds after the epoch, namespace elements as {name, value} pairs.
rpc::Metric Metric(std::vector<std::pair<std::string, std::string>> elements,
                   const std::function<void(rpc::MetricValue&)>& value, int64_t sec = 1700000000,
                   int64_t nsec = 0) {
  rpc::Metric m;
  for (auto& [name, v] : elements) {
    auto* e = m.add_namespace_();
    e->set_name(name);
    e->set_value(v);
  }
  value(*m.mutable_value());
  m.mutable_timestamp()->set_sec(sec);
  m.mutable_timestamp()->set_nsec(nsec);
  return m;
}

rpc::Metric Double(std::string element, double v) {
  return Metric({{"", "test"}, {"", std::move(element)}},
                [v](rpc::MetricValue& mv) { mv.set_v_double(v); });
}

std::string Local(int64_t sec, int64_t nsec = 0) {
  return pkg::timefmt::FormatRFC3339Nano(pkg::timefmt::TimePoint(std::chrono::seconds(sec)) +
                                         std::chrono::nanoseconds(nsec));
}

// The publisher on a thread of its own behind its in-process channel, as the daemon runs it.
class FilePublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto run = testing::v2inprocess::Run::Start(
        std::static_pointer_cast<plugin::Publisher>(std::make_shared<filePublisher>()),
        std::string(kName), std::string(kVersion), {});
    ASSERT_TRUE(run) << run.error().Text();
    run_ = std::move(*run);
    client_ = rpc::NewPublisherChannelClient(run_->Channel());
  }
  void TearDown() override {
    if (!run_) return;
    CallContext ctx;
    ASSERT_TRUE(rpc::NewControllerChannelClient(run_->Channel())->Kill(ctx.get(), {}, {}));
    EXPECT_EQ(run_->Wait(10s), 0);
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
  Result<void> LoadFile(const std::string& task, const std::string& path) {
    return Load(task, nlohmann::json{{"file", path}}.dump());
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

  TempDir dir_;
  std::unique_ptr<testing::v2inprocess::Run> run_;
  std::unique_ptr<rpc::PublisherClient> client_;
};

TEST_F(FilePublisherTest, EachCallAppendsOneLineHoldingItsMetrics) {
  const std::string out = dir_.File("m.json");
  ASSERT_TRUE(LoadFile("t1", out));

  rpc::Metric cpu = Metric(
      {{"", "system"}, {"", "cpu"}, {"cpu", "0"}, {"", "user"}},
      [](rpc::MetricValue& v) { v.set_v_double(12.5); }, 1700000000, 500);
  cpu.set_unit("%");
  (*cpu.mutable_tags())["b"] = "2";
  (*cpu.mutable_tags())["a"] = "<&>";
  rpc::Metric text = Metric(
      {{"", "text"}, {"", "value"}}, [](rpc::MetricValue& v) { v.set_v_string("<&>"); },
      1700000001);
  // Created as 0644 even when the umask would let 0666 through.
  const mode_t umask_was = ::umask(0);
  auto first = Publish("t1", {cpu, text});
  ::umask(umask_was);
  ASSERT_TRUE(first) << first.error().Text();

  const std::string line1 = R"([{"timestamp":")" + Local(1700000000, 500) +
                            R"(","namespace":"/system/cpu/[cpu=0]/user","data":12.5,"unit":"%",)"
                            R"("tags":{"a":"\u003c\u0026\u003e","b":"2"}},)"
                            R"({"timestamp":")" +
                            Local(1700000001) +
                            R"(","namespace":"/text/value","data":"\u003c\u0026\u003e","unit":"",)"
                            R"("tags":{}}])";
  EXPECT_EQ(ReadAll(out), line1 + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_TRUE(Publish("t1", {Double("third", 3)}));
  const auto lines = Lines(ReadAll(out));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], line1);
  EXPECT_EQ(lines[1], R"([{"timestamp":")" + Local(1700000000) +
                          R"(","namespace":"/test/third","data":3,"unit":"","tags":{}}])");
}

// Metrics of one source with equal tags reach the publisher sharing one table; each still comes
// out with its own tags, also around a skipped metric and a metric without tags, and a later,
// shorter call on the same thread leaves nothing of the longer line before it.
TEST_F(FilePublisherTest, EveryMetricCarriesItsOwnTagsAndLinesLeaveNothingBehind) {
  const std::string out = dir_.File("tags.json");
  ASSERT_TRUE(LoadFile("t1", out));
  auto tagged = [](std::string element, double v, std::map<std::string, std::string> tags,
                   int64_t nsec) {
    rpc::Metric m = Metric(
        {{"", "p"}, {"name", "a|b"}, {"", std::move(element)}},
        [v](rpc::MetricValue& mv) { mv.set_v_double(v); }, 1700000000, nsec);
    for (auto& [k, val] : tags) (*m.mutable_tags())[k] = val;
    return m;
  };
  const std::map<std::string, std::string> shared = {{"user", "root"}, {"cmd", "sleep \"1\" <x>"}};
  const std::vector<rpc::Metric> first = {
      tagged("cpu", 1.5, shared, 123456789),
      tagged("memory", 2, shared, 120000000),
      tagged("skipped", std::numeric_limits<double>::quiet_NaN(), shared, 1),
      tagged("count", 1, shared, 1),
      tagged("other", 3, {{"user", "daemon"}}, 0),
      tagged("bare", 4, {}, 0),
      tagged("again", 5, shared, 0),
  };
  ASSERT_TRUE(Publish("t1", first));
  ASSERT_TRUE(Publish("t1", {Double("short", 6)}));

  auto object = [](const std::string& element, const std::string& data, int64_t nsec,
                   const std::string& tags) {
    return R"({"timestamp":")" + Local(1700000000, nsec) + R"(","namespace":"/p/[name=a|b]/)" +
           element + R"(","data":)" + data + R"(,"unit":"","tags":)" + tags + "}";
  };
  const std::string shared_json = R"({"cmd":"sleep \"1\" \u003cx\u003e","user":"root"})";
  const std::string line1 =
      "[" + object("cpu", "1.5", 123456789, shared_json) + "," +
      object("memory", "2", 120000000, shared_json) + "," + object("count", "1", 1, shared_json) +
      "," + object("other", "3", 0, R"({"user":"daemon"})") + "," + object("bare", "4", 0, "{}") +
      "," + object("again", "5", 0, shared_json) + "]";
  const std::string line2 = R"([{"timestamp":")" + Local(1700000000) +
                            R"(","namespace":"/test/short","data":6,"unit":"","tags":{}}])";
  EXPECT_EQ(ReadAll(out), line1 + "\n" + line2 + "\n");
}

TEST_F(FilePublisherTest, ValuesAreWrittenAsTheyCameAndNonFiniteNumbersAreSkipped) {
  auto sink = pkg::log::CaptureForTest();
  const std::string out = dir_.File("kinds.json");
  ASSERT_TRUE(LoadFile("t1", out));
  using V = rpc::MetricValue;
  struct Case {
    std::string name;
    std::function<void(V&)> set;
    std::string data;  // empty: left out of the line
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"float", [](V& v) { v.set_v_float(0.1f); }, "0.1"},
      {"double", [](V& v) { v.set_v_double(2.0); }, "2"},
      {"big", [](V& v) { v.set_v_double(1e21); }, "1e+21"},
      {"small", [](V& v) { v.set_v_double(1e-7); }, "1e-7"},
      {"int16", [](V& v) { v.set_v_int16(-3); }, "-3"},
      {"int32", [](V& v) { v.set_v_int32(-70000); }, "-70000"},
      {"int64", [](V& v) { v.set_v_int64(-9007199254740993); }, "-9007199254740993"},
      {"uint16", [](V& v) { v.set_v_uint16(65535); }, "65535"},
      {"uint32", [](V& v) { v.set_v_uint32(4294967295u); }, "4294967295"},
      {"uint64", [](V& v) { v.set_v_uint64(18446744073709551615u); }, "18446744073709551615"},
      {"bool", [](V& v) { v.set_v_bool(true); }, "true"},
      {"bytes", [](V& v) { v.set_v_bytes("hi!?"); }, R"("aGkhPw==")"},
      {"summary",
       [](V& v) {
         v.mutable_v_summary()->set_count(3);
         v.mutable_v_summary()->set_sum(1.5);
       },
       R"({"Count":3,"Sum":1.5})"},
      {"nan", [](V& v) { v.set_v_double(std::nan("")); }, ""},
      {"inf", [kInf](V& v) { v.set_v_double(kInf); }, ""},
      {"neginf", [kInf](V& v) { v.set_v_double(-kInf); }, ""},
      {"floatnan", [](V& v) { v.set_v_float(std::nanf("")); }, ""},
  };
  std::vector<rpc::Metric> metrics;
  std::string expected = "[";
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    metrics.push_back(Metric({{"", "k"}, {"", c.name}}, c.set));
    if (c.data.empty()) {
      skipped.push_back("/k/" + c.name);
      continue;
    }
    if (expected.size() > 1) expected += ",";
    expected += R"({"timestamp":")" + Local(1700000000) + R"(","namespace":"/k/)" + c.name +
                R"(","data":)" + c.data + R"(,"unit":"","tags":{}})";
  }
  expected += "]\n";
  ASSERT_TRUE(Publish("t1", metrics));
  EXPECT_EQ(ReadAll(out), expected);

  const auto entries =
      sink->WithMessage("Skipping single metric because measurement value is invalid");
  ASSERT_EQ(entries.size(), skipped.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].level, pkg::log::Level::kInfo);
    EXPECT_EQ(entries[i].fields.at("name").AsString(), skipped[i]);
  }

  // A call whose every metric is skipped still appends its (empty) array.
  ASSERT_TRUE(Publish("t1", {Double("nan", std::nan(""))}));
  EXPECT_EQ(Lines(ReadAll(out)).back(), "[]");
}

TEST_F(FilePublisherTest, TheDestinationIsCleanedLexically) {
  std::filesystem::create_directories(dir_.File("out"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir_.path() + "//out/./m.json", dir_.File("out/m.json")},
      {dir_.path() + "/out/x/../n.json", dir_.File("out/n.json")},
  };
  int task = 0;
  for (const auto& [given, written] : cases) {
    const std::string id = "t" + std::to_string(++task);
    ASSERT_TRUE(LoadFile(id, given)) << given;
    ASSERT_TRUE(Publish(id, {Double("a", 1)})) << given;
    EXPECT_EQ(Lines(ReadAll(written)).size(), 1u) << given;
  }
}

TEST_F(FilePublisherTest, LoadNeedsATopLevelFileAndQuotesTheRawConfiguration) {
  for (const std::string config : {R"({"path":"/tmp/x"})", R"({"out":{"file":"/tmp/x"}})", "{}"}) {
    auto loaded = Load("t1", config);
    ASSERT_FALSE(loaded) << config;
    EXPECT_NE(loaded.error().Text().find(
                  "can't load task due to errors returned from user-defined function: invalid "
                  "configuration, no destination file, json: " +
                  config),
              std::string::npos)
        << loaded.error().Text();
  }
  // Nothing was kept: the same task loads once it names a file.
  EXPECT_TRUE(LoadFile("t1", dir_.File("m.json")));
}

TEST_F(FilePublisherTest, TheQuotedConfigurationShowsNoSecret) {
  auto loaded =
      Load("t2", R"({"path":"/tmp/x","password":"pw1","token":"tk1",)"
                 R"("proxy_url":"http://u:pp1@127.0.0.1:3128",)"
                 R"("_v1_config_":{"api_key":"ak1","endpoint":{"proxy_password":"pp2"}}})");
  ASSERT_FALSE(loaded);
  const std::string text = loaded.error().Text();
  for (const char* secret : {"pw1", "tk1", "pp1", "ak1", "pp2"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_NE(text.find(R"(invalid configuration, no destination file, json: {"_v1_config_":)"
                      R"({"api_key":"<redacted>","endpoint":{"proxy_password":"<redacted>"}},)"
                      R"("password":"<redacted>","path":"/tmp/x",)"
                      R"("proxy_url":"http://u:<redacted>@127.0.0.1:3128","token":"<redacted>"})"),
            std::string::npos)
      << text;
}

TEST_F(FilePublisherTest, FailuresToOpenOrWriteFailTheCall) {
  const std::string target = dir_.Write("target", "");
  const std::string link = dir_.File("link.json");
  std::filesystem::create_symlink(target, link);
  struct Case {
    std::string destination;
    std::string error;
  };
  const std::vector<Case> cases = {
      // A planted link is not followed.
      {link, "error opening file: open " + link + ": too many levels of symbolic links"},
      {dir_.File("missing/m.json"),
       "error opening file: open " + dir_.File("missing/m.json") + ": no such file or directory"},
      // A line the file cannot take is a failed call, not a lost line.
      {"/dev/full", "error writing file: write /dev/full: no space left on device"},
  };
  int task = 0;
  for (const Case& c : cases) {
    const std::string id = "t" + std::to_string(++task);
    ASSERT_TRUE(LoadFile(id, c.destination));
    auto published = Publish(id, {Double("a", 1)});
    ASSERT_FALSE(published) << c.destination;
    EXPECT_NE(
        published.error().Text().find("user-defined Publish method ended with error: " + c.error),
        std::string::npos)
        << published.error().Text();
  }
  EXPECT_EQ(ReadAll(target), "");
}

TEST_F(FilePublisherTest, AValueJSONCannotCarryFailsTheCallAndWritesNothing) {
  const std::string out = dir_.File("m.json");
  ASSERT_TRUE(LoadFile("t1", out));
  rpc::Metric histogram = Metric({{"", "h"}, {"", "v"}}, [](rpc::MetricValue& v) {
    v.mutable_v_histogram()->add_bounds(1);
    v.mutable_v_histogram()->add_values(2);
  });
  rpc::Metric nan_sum = Metric({{"", "s"}, {"", "v"}}, [](rpc::MetricValue& v) {
    v.mutable_v_summary()->set_sum(std::nan(""));
  });
  for (const auto& [metric, reason] : std::vector<std::pair<rpc::Metric, std::string>>{
           {histogram, "json: unsupported type: map[float64]float64"},
           {nan_sum, "json: unsupported value: NaN"}}) {
    auto published = Publish("t1", {Double("ok", 1), metric});
    ASSERT_FALSE(published);
    EXPECT_NE(published.error().Text().find("Error while marshalling metrics to JSON: " + reason),
              std::string::npos)
        << published.error().Text();
  }
  EXPECT_EQ(ReadAll(out), "");
}

TEST_F(FilePublisherTest, ConcurrentCallsOnOneFileNeverMixInsideALine) {
  const std::string out = dir_.File("shared.json");
  constexpr int kTasks = 8, kCalls = 15, kMetrics = 150;  // lines of about 15 KB
  for (int t = 0; t < kTasks; ++t) ASSERT_TRUE(LoadFile("t" + std::to_string(t), out));
  std::vector<std::jthread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kTasks; ++t) {
    threads.emplace_back([&, t] {
      std::vector<rpc::Metric> metrics;
      for (int i = 0; i < kMetrics; ++i) metrics.push_back(Double("t" + std::to_string(t), i));
      for (int c = 0; c < kCalls; ++c) {
        if (!Publish("t" + std::to_string(t), metrics)) ++failed;
      }
    });
  }
  threads.clear();
  ASSERT_EQ(failed, 0);
  const auto lines = Lines(ReadAll(out));
  ASSERT_EQ(lines.size(), size_t{kTasks * kCalls});
  for (const std::string& line : lines) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << line.substr(0, 200);
    ASSERT_EQ(doc.size(), size_t{kMetrics});
    for (const auto& m : doc) EXPECT_EQ(m["namespace"], doc[0]["namespace"]);
  }
}

TEST(FilePublisherEmptyCallTest, ACallWithoutMetricsAppendsAnEmptyArray) {
  // The publishing service drops an empty stream before the plugin; the context manager hands
  // on whatever it is given.
  TempDir dir;
  namespace proxy = plugin_lib::v2::internal::plugins::publisher::proxy;
  auto manager =
      proxy::NewContextManager(pkg::sync::Context(), std::make_shared<filePublisher>(), nullptr);
  ASSERT_TRUE(manager->LoadTask("t1", nlohmann::json{{"file", dir.File("m.json")}}.dump()));
  auto status = manager->RequestPublish("t1", {});
  ASSERT_FALSE(status.Error.has_value()) << status.Error->Text();
  EXPECT_EQ(ReadAll(dir.File("m.json")), "[]\n");
}

}  // namespace
}  // namespace zelk::plugins::file
