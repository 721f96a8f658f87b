#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "core/metric/metric.h"
#include "mgmt/rest/server/v2/shared.h"
#include "mgmt/rest/server/v2/stream.h"
#include "pkg/log/log.h"

namespace zelk::mgmt::rest::server::v2 {
namespace {

using namespace std::chrono_literals;

class FakeMetric final : public core::metric::Metric {
 public:
  FakeMetric(std::string ns, pkg::value::Value data, core::metric::Tags tags = {})
      : ns_(std::move(ns)), data_(std::move(data)), tags_(std::move(tags)) {}
  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return nullptr; }
  pkg::value::Value Data() const override { return data_; }
  std::string Description() const override { return {}; }
  pkg::timefmt::TimePoint LastAdvertisedTime() const override { return {}; }
  core::metric::Namespace Namespace() const override {
    return core::metric::Namespace().AddStaticElement(ns_);
  }
  core::metric::Tags Tags() const override { return tags_; }
  pkg::timefmt::TimePoint Timestamp() const override {
    return pkg::timefmt::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(5));
  }
  std::string Unit() const override { return {}; }
  pkg::semverutil::Version Version() const override { return {}; }

 private:
  std::string ns_;
  pkg::value::Value data_;
  core::metric::Tags tags_;
};

TEST(StreamedMetricsTest, AValueJsonCannotCarryCostsOnlyItsMetric) {
  auto sink = pkg::log::CaptureForTest();
  scheduler::plugin::Metrics metrics = {
      std::make_shared<FakeMetric>("a", pkg::value::Value(1.5), core::metric::Tags{{"k", "v"}}),
      std::make_shared<FakeMetric>("nan", pkg::value::Value(std::nan(""))),
      std::make_shared<FakeMetric>("c", pkg::value::Value("x<y"))};
  StreamedMetrics out = ToStreamedMetrics(metrics, "_mgmt-rest-v2");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Namespace, "/a");
  EXPECT_EQ(out[0].Data, "1.5");
  EXPECT_EQ(out[1].Data, R"("x\u003cy")");
  EXPECT_TRUE(sink->Contains("Metric left out of the streamed event: its value has no JSON form"));

  StreamedTaskEvent e{.EventType = "metric-event", .Message = "", .Event = out};
  const std::string json = e.ToJSON();
  EXPECT_NE(json.find(R"("tags":{"k":"v"})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("tags":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("timestamp":"2023-11-14T)"), std::string::npos) << json;
}

TEST(TaskWatchHandlerTest, HandsOverGivesUpInTimeAndAtOnceAfterTheStreamEnded) {
  auto sink = pkg::log::CaptureForTest();
  TaskWatchHandler h("_mgmt-rest-v2", 200ms);

  // Taken by the stream.
  std::optional<HandedOver> got;
  std::jthread reader([&] { got = h.events().Recv(); });
  h.CatchTaskDisabled("t", "too many failures");
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->event.EventType, "task-disabled");
  EXPECT_EQ(got->event.Message, "too many failures");

  // Nobody takes it: dropped after the time-out and logged.
  h.CatchTaskStarted("t");
  auto failed = sink->WithMessage("Failed");
  ASSERT_EQ(failed.size(), 1u);

  // Once the stream has ended, a hand-over does not wait at all (with an hour's time-out this
  // would hang the suite) and drops nothing worth a log line.
  TaskWatchHandler ended("_mgmt-rest-v2", std::chrono::hours(1));
  ended.StreamEnded();
  ended.CatchTaskStopped("t");
  ended.CatchCollection("t", {});
  EXPECT_EQ(sink->WithMessage("Failed").size(), 1u);
}

TEST(NamespaceTextTest, QueryAndPathForms) {
  struct Case {
    std::string text;
    std::vector<std::string> query;
    std::vector<std::string> path;
  };
  const std::vector<Case> cases = {
      {"/host/*", {"host"}, {"host", "*"}},
      {"/host/", {"host", ""}, {"host"}},
      {"|host|cpu", {"host", "cpu"}, {"host", "cpu"}},
      {"//a//b", {"a", "", "b"}, {"a", "", "b"}},
      {"/*", {}, {"*"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitQueryNamespace(c.text), c.query) << c.text;
    EXPECT_EQ(ParseNamespace(c.text), c.path) << c.text;
  }
}

TEST(UploadHelpersTest, GunzipIsBoundedAndDotNamesAreRefused) {
  const std::string data(100000, 'z');
  auto packed = Gzip(data);
  ASSERT_TRUE(packed);
  EXPECT_EQ(Gunzip(*packed, 100000).value(), data);
  auto bomb = Gunzip(*packed, 99999);
  ASSERT_FALSE(bomb);
  EXPECT_TRUE(bomb.error().Is(api::PartTooLarge()));
  EXPECT_FALSE(Gunzip("not gzip", 0));
  EXPECT_FALSE(Gunzip(packed->substr(0, packed->size() / 2), 0));
  for (const char* name : {"", ".", ".."}) EXPECT_TRUE(IsDotName(name)) << name;
  EXPECT_FALSE(IsDotName("..a"));
}

}  // namespace
}  // namespace zelk::mgmt::rest::server::v2
