#include "testing/v2plugin/fake_collect_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/chrono/clock.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::testing::v2plugin {
namespace {

using ::testing::HasSubstr;

std::shared_ptr<FakeCollectContext> NewContext(pkg::chrono::Clock* clock = nullptr) {
  auto ctx = FakeCollectContext::New("{}", clock);
  EXPECT_TRUE(ctx);
  return *ctx;
}

TEST(FakeCollectContextTest, MetricWithoutModifiers) {
  pkg::chrono::FakeClock clock;
  auto ctx = NewContext(&clock);
  ASSERT_TRUE(ctx->AddMetric("/host/cpu/[core=0]", 0.5));
  auto metrics = ctx->Metrics();
  ASSERT_EQ(metrics.size(), 1u);
  const auto& m = *metrics[0];
  EXPECT_EQ(m.Namespace()->String(), "/host/cpu/[core=0]");
  EXPECT_TRUE(m.Namespace()->At(2).IsDynamic());
  EXPECT_EQ(m.Type(), plugin::MetricType::kUnknown);
  EXPECT_EQ(m.Tags(), nullptr);
  EXPECT_EQ(m.Timestamp(), clock.Now());
  EXPECT_EQ(m.String(), "/host/cpu/[core=0] 0.5 {map[]}");
}

TEST(FakeCollectContextTest, CallModifiersRunFirstThenRegistrationsInOrder) {
  auto ctx = NewContext();
  auto kb = ctx->AlwaysApply("/plugin/*/bytes", {plugin::MetricUnit("kB")});
  ASSERT_TRUE(kb);
  ASSERT_TRUE(ctx->AddMetric("/plugin/eth0/bytes", int64_t{10}, {plugin::MetricUnit("B")}));
  EXPECT_EQ(ctx->Metrics(true)[0]->Unit(), "kB");

  (*kb)->Dismiss();
  ASSERT_TRUE(ctx->AddMetric("/plugin/eth0/bytes", int64_t{10}, {plugin::MetricUnit("B")}));
  EXPECT_EQ(ctx->Metrics(true)[0]->Unit(), "B");

  // Of two registrations the later one wins; tags add up key by key.
  ASSERT_TRUE(
      ctx->AlwaysApply("/plugin/**", {plugin::MetricTypeGauge(), plugin::MetricTag("a", "1")}));
  ASSERT_TRUE(
      ctx->AlwaysApply("/plugin/eth0/*", {plugin::MetricTypeSum(), plugin::MetricTag("b", "2")}));
  ASSERT_TRUE(ctx->AddMetric("/plugin/eth0/bytes", int64_t{1}, {plugin::MetricTag("a", "0")}));
  ASSERT_TRUE(ctx->AddMetric("/plugin/lo", int64_t{1}));
  auto metrics = ctx->Metrics(true);
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0]->Type(), plugin::MetricType::kSum);
  EXPECT_EQ(*metrics[0]->Tags(), (plugin::TagMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(metrics[1]->Type(),
            plugin::MetricType::kGauge);  // /plugin/eth0/* does not match /plugin/lo
  EXPECT_EQ(*metrics[1]->Tags(), (plugin::TagMap{{"a", "1"}}));

  ctx->DismissAllModifiers();
  ASSERT_TRUE(ctx->AddMetric("/plugin/lo", int64_t{1}));
  EXPECT_EQ(ctx->Metrics(true)[0]->Tags(), nullptr);
}

TEST(FakeCollectContextTest, SelectorsOfAlwaysApply) {
  auto ctx = NewContext();
  auto dynamic = ctx->AlwaysApply("/plugin/[interface]/bytes", {plugin::MetricUnit("B")});
  ASSERT_FALSE(dynamic);
  EXPECT_THAT(dynamic.error().Text(), HasSubstr("can't apply modifiers: can't add rule"));

  ASSERT_TRUE(ctx->AlwaysApply("/plugin/[interface=eth0]/bytes", {plugin::MetricUnit("B")}));
  ASSERT_TRUE(ctx->AddMetric("/plugin/[interface=eth0]/bytes", int64_t{1}));
  ASSERT_TRUE(ctx->AddMetric("/plugin/[interface=lo]/bytes", int64_t{1}));
  auto metrics = ctx->Metrics();
  EXPECT_EQ(metrics[0]->Unit(), "B");
  EXPECT_EQ(metrics[1]->Unit(), "");
}

TEST(FakeCollectContextTest, RefusesAfterTheRequestEnded) {
  common::ContextManager manager;
  auto ctx = NewContext();
  auto outcome =
      RunCollectRequest(manager, *ctx, "t", [&] { return ctx->AddMetric("/a/b", int64_t{1}); });
  ASSERT_TRUE(outcome.result);
  auto late = ctx->AddMetric("/a/b", int64_t{2});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "task has been canceled");
  EXPECT_EQ(ctx->Metrics().size(), 1u);
  EXPECT_FALSE(ctx->AddMetric("/a/*/c", 1.0).has_value());
}

TEST(FakeCollectContextTest, ConcurrentAddsAndDismissals) {
  auto ctx = NewContext();
  auto unit = ctx->AlwaysApply("/a/*", {plugin::MetricUnit("x")});
  ASSERT_TRUE(unit);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) EXPECT_TRUE(ctx->AddMetric("/a/b", int64_t{i}));
    });
  }
  threads.emplace_back([&] { (*unit)->Dismiss(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ctx->Metrics().size(), 1000u);
}

}  // namespace
}  // namespace zelk::testing::v2plugin
