#include "plugins/zelk-plugin-logs/batchprocessor/publisher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zelk-plugin-lib/v2/internal/plugins/common/context.h"

namespace zelk::plugins::logs::batchprocessor {
namespace {

namespace common = plugin_lib::v2::internal::plugins::common;

class NullClient final : public Client {
 public:
  void Close() override {}
  Result<> Send(const BatchContent&) override { return {}; }
};

class EmptyBuilder final : public messagebuilder::MessageBuilder {
 public:
  Result<std::vector<BatchContent>> Done() override { return std::vector<BatchContent>{}; }
  size_t Len() const override { return 0; }
  size_t Bytes() const override { return 0; }
  Result<> WriteMetric(plugin::Metric&) override { return {}; }
};

class NoBuilder final : public messagebuilder::MessageBuilderFactory {
 public:
  std::unique_ptr<messagebuilder::MessageBuilder> New() const override {
    return std::make_unique<EmptyBuilder>();
  }
};

// Refuses configurations without "ok"; builds a processor that is never fed.
class TestConfig final : public ConfigManager {
 public:
  Result<std::shared_ptr<BatchProcessor>> NewBatchProcessor(const pkg::log::Entry& l) override {
    return batchprocessor::NewBatchProcessor(std::make_shared<NullClient>(), 1,
                                             std::chrono::nanoseconds(0), nullptr,
                                             std::make_shared<NoBuilder>(), l);
  }
  Result<> Parse(std::string_view raw) override {
    if (raw.find("ok") == std::string_view::npos) return Fail("invalid bulk size 0");
    return {};
  }
};

TEST(Publisher, LoadStoresTheProcessorAndUnloadNeedsIt) {
  publisher p("travik-http-bulk", "17.4.8", [] { return std::make_unique<TestConfig>(); });
  EXPECT_EQ(p.Name(), "travik-http-bulk");
  EXPECT_EQ(p.Version(), "17.4.8");

  auto refused = common::NewContext(R"({"x":1})");
  ASSERT_TRUE(refused);
  auto r = p.Load(**refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid bulk size 0");
  auto u = p.Unload(**refused);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(),
            "can't load configuration data from context: couldn't find object with a given key "
            "(batch_message)");

  auto ctx = common::NewContext(R"({"ok":1})");
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(p.Load(**ctx));
  std::shared_ptr<BatchProcessor> stored;
  ASSERT_TRUE((*ctx)->LoadTo(kBatchMessageKey, &stored));
  EXPECT_NE(stored, nullptr);
  EXPECT_TRUE(p.Unload(**ctx));
}

}  // namespace
}  // namespace zelk::plugins::logs::batchprocessor
