#include "scheduler/job.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/ctypes/ctypes.h"
#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "scheduler/workflow/metric.h"
#include "testing/scheduler/fake_controller.h"

namespace zelk::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::scheduler::FakeController;

std::shared_ptr<core::metric::Metric> M(std::string_view ns) {
  return std::make_shared<workflow::metric>(workflow::NamespaceFromText(ns),
                                            pkg::semverutil::Version{});
}

TEST(JobTest, CollectorJobKeepsMetricsAlsoWithErrors) {
  auto ctrl = std::make_shared<FakeController>();
  ctrl->collected = {{M("/a/b"), M("/a/c")}, {Error("partial")}};
  const auto before = pkg::chrono::Now();
  auto j = newCollectorJob({}, 55s, ctrl, nullptr, "t1", {{"/a", {{"k", "v"}}}},
                           std::string(kCollectorJobName));
  EXPECT_EQ(j->Type(), jobType::kCollector);
  EXPECT_EQ(j->TypeString(), "collector");
  EXPECT_EQ(j->Name(), "<collector-job-name>");
  EXPECT_EQ(j->Version().String(), "0.0.0");
  EXPECT_EQ(j->TaskID(), "t1");
  EXPECT_GE(j->Deadline(), before + 55s);
  EXPECT_LE(j->Deadline(), pkg::chrono::Now() + 55s);
  EXPECT_TRUE(j->Metrics().empty());

  j->Run();
  EXPECT_EQ(j->Metrics().size(), 2u);
  ASSERT_EQ(j->Errors().size(), 1u);
  EXPECT_EQ(j->Errors()[0].Text(), "partial");
  EXPECT_EQ(ctrl->Calls(), (std::vector<std::string>{"CollectMetrics t1"}));
}

TEST(JobTest, ChildrenInheritTheDeadlineAndReadTheParentsOutput) {
  auto ctrl = std::make_shared<FakeController>();
  std::vector<size_t> seen;
  ctrl->on_process = [&](const Metrics& m, const std::string&) {
    seen.push_back(m.size());
    return plugin::MetricsAndErrors{{m[0]}, {}};
  };
  ctrl->on_publish = [&](const Metrics& m, const std::string&) {
    seen.push_back(m.size());
    return std::vector<Error>{Error("publish failed")};
  };
  auto parent = newStreamCollectorJob({M("/a"), M("/b")}, 10s, ctrl, nullptr, "t1", {},
                                      std::string(kStreamingCollectorJobName));
  auto proc = newProcessJob(parent, "passthrough", pkg::semverutil::Parse("1.0.0").value(),
                            {{"k", core::ctypes::ConfigValueInt{5}}}, ctrl, "t1");
  auto pub = newPublishJob(proc, "file", pkg::semverutil::Version{}, {}, ctrl, "t1");
  EXPECT_EQ(proc->Deadline(), parent->Deadline());
  EXPECT_EQ(pub->Deadline(), parent->Deadline());
  EXPECT_EQ(proc->TypeString(), "processor");
  EXPECT_EQ(pub->TypeString(), "publisher");
  EXPECT_EQ(proc->Version().String(), "1.0.0");

  proc->Run();
  pub->Run();
  EXPECT_EQ(seen, (std::vector<size_t>{2, 1}));
  EXPECT_EQ(proc->Metrics().size(), 1u);
  EXPECT_TRUE(pub->Metrics().empty());
  ASSERT_EQ(pub->Errors().size(), 1u);
  EXPECT_EQ(pub->Errors()[0].Text(), "publish failed");
  EXPECT_EQ(TypeString(static_cast<jobType>(7)), "unknown");
}

TEST(JobTest, LogsNameTheJobAndMaskSecretsOfTheConfiguration) {
  auto sink = pkg::log::CaptureForTest();
  auto ctrl = std::make_shared<FakeController>();
  auto collect = newCollectorJob({}, 1s, ctrl, nullptr, "t1", {}, std::string(kCollectorJobName));
  collect->Run();
  auto started = sink->WithMessage("starting collector job");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(started[0].fields.at("plugin-name")), "<collector-job-name>");
  EXPECT_EQ(pkg::value::Sprint(started[0].fields.at("plugin-version")), "0.0.0");
  EXPECT_EQ(pkg::value::Sprint(started[0].fields.at("_module")), "scheduler-job");

  core::ctypes::ConfigTable config{
      {"password", core::ctypes::ConfigValueStr{"s3cret"}},
      {"api_key", core::ctypes::ConfigValueStr{"k3y"}},
      {"private", core::ctypes::ConfigValueInt{4242}},
      {"url", core::ctypes::ConfigValueStr{"https://user:hunter2@example.test/x"}},
      {"port", core::ctypes::ConfigValueInt{8080}},
      {"nested", core::ctypes::ConfigValue::Interface(nlohmann::json{{"token", "abc123"}})},
  };
  auto pub = newPublishJob(collect, "file", pkg::semverutil::Version{}, config, ctrl, "t1");
  pub->Run();
  auto starting = sink->WithMessage("starting publisher job");
  ASSERT_EQ(starting.size(), 1u);
  const std::string shown = pkg::value::Sprint(starting[0].fields.at("plugin-config"));
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("abc123"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("k3y"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("4242"), std::string::npos) << shown;
  EXPECT_NE(shown.find("port:8080"), std::string::npos) << shown;
  EXPECT_NE(shown.find("password:<redacted>"), std::string::npos) << shown;
}

}  // namespace
}  // namespace zelk::scheduler
