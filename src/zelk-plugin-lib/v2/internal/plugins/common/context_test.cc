#include "zelk-plugin-lib/v2/internal/plugins/common/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/context_manager.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"

namespace zelk::plugin_lib::v2::internal::plugins::common {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(JSONToFlatMapTest, Flattening) {
  auto flat = JSONToFlatMap(R"({"a": {"b": 1, "c": ["x", "y"]}, "d": true, "e": null})");
  ASSERT_TRUE(flat) << flat.error().Text();
  EXPECT_EQ(*flat, (FlatMap{{"a.b", "1"}, {"a.c", "x,y"}, {"d", "true"}, {"e", "<nil>"}}));

  const std::vector<std::pair<std::string, std::string>> numbers = {
      {"1000000", "1e+06"}, {"1234567", "1.234567e+06"}, {"123456", "123456"},
      {"0.5", "0.5"},       {"0.00001", "1e-05"},        {"2.0", "2"},
      {"-3", "-3"},         {"1e21", "1e+21"},           {"0.0001", "0.0001"},
  };
  for (const auto& [literal, want] : numbers) {
    auto f = JSONToFlatMap(R"({"n": )" + literal + "}");
    ASSERT_TRUE(f) << literal;
    EXPECT_EQ(f->at("n"), want) << literal;
  }
}

TEST(JSONToFlatMapTest, ArraysKeepOnlyTheirTexts) {
  auto flat = JSONToFlatMap(
      R"({"empty": [], "nested": [[], {}], "mixed": ["a", 1, true, null, ["b"], {"c": "d"}, "e"],
          "numbers": [1, 2], "deep": {"deeper": {"deepest": ["z"]}}})");
  ASSERT_TRUE(flat) << flat.error().Text();
  EXPECT_EQ(*flat, (FlatMap{{"mixed", "a,e"}, {"deep.deeper.deepest", "z"}}));

  auto null_config = JSONToFlatMap("null");
  ASSERT_TRUE(null_config);
  EXPECT_TRUE(null_config->empty());
  auto empty_object = JSONToFlatMap("{}");
  ASSERT_TRUE(empty_object);
  EXPECT_TRUE(empty_object->empty());
}

TEST(JSONToFlatMapTest, ErrorsNestInNewContext) {
  auto array = NewContext(R"(["a"])");
  ASSERT_FALSE(array);
  EXPECT_EQ(
      array.error().Text(),
      "can't create context due to invalid json: can't create configuration map based on "
      "provided json: json: cannot unmarshal array into Go value of type map[string]interface "
      "{}");
  auto broken = NewContext("{");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(),
            "can't create context due to invalid json: can't create configuration map based on "
            "provided json: unexpected end of JSON input");
}

TEST(ContextTest, ConfigurationAccess) {
  const std::string raw = R"({"a": {"b": 1, "c": ["x", "y"]}, "d": true, "e": null})";
  auto ctx = NewContext(raw);
  ASSERT_TRUE(ctx);
  EXPECT_EQ((*ctx)->RawConfig(), raw);
  EXPECT_EQ((*ctx)->ConfigValue("a.c"), "x,y");
  EXPECT_EQ((*ctx)->ConfigValue("e"), "<nil>");
  EXPECT_EQ((*ctx)->ConfigValue("a"), std::nullopt);
  EXPECT_THAT((*ctx)->ConfigKeys(), UnorderedElementsAre("a.b", "a.c", "d", "e"));
}

struct Settings {
  std::string url;
};

TEST(ContextTest, ObjectStore) {
  auto ctx = *NewContext("{}");
  EXPECT_FALSE(ctx->Load("missing"));

  ctx->Store("settings", Settings{"http://a"});
  ctx->Store("shared", std::make_shared<Settings>(Settings{"http://b"}));
  ctx->Store("count", 1);
  ctx->Store("count", 2);  // replaces

  auto count = ctx->Load("count");
  ASSERT_TRUE(count);
  EXPECT_EQ(std::any_cast<int>(*count), 2);

  Settings s;
  ASSERT_TRUE(ctx->LoadTo("settings", &s));
  EXPECT_EQ(s.url, "http://a");
  std::shared_ptr<Settings> p;
  ASSERT_TRUE(ctx->LoadTo("shared", &p));
  EXPECT_EQ(p->url, "http://b");

  // Failures leave the variable alone; a missing key is reported first.
  EXPECT_EQ(ctx->LoadTo("missing", static_cast<Settings*>(nullptr)).error().Text(),
            "couldn't find object with a given key (missing)");
  EXPECT_EQ(ctx->LoadTo("settings", static_cast<Settings*>(nullptr)).error().Text(),
            "passed variable should be a non-nil pointer");
  long wrong = 7;
  auto mismatch = ctx->LoadTo("count", &wrong);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(),
            "type of destination variable (long) doesn't match to the type of stored value (int)");
  EXPECT_EQ(wrong, 7);
  Settings* raw_pointer = nullptr;
  EXPECT_FALSE(ctx->LoadTo("shared", &raw_pointer));  // a shared pointer is not a raw one
}

TEST(ContextTest, WarningsAreBoundedInCountAndSize) {
  auto sink = pkg::log::CaptureForTest();
  auto ctx = *NewContext("{}");
  for (int i = 0; i < 41; ++i) ctx->AddWarning("w" + std::to_string(i));
  auto warnings = ctx->Warnings(false);
  ASSERT_EQ(warnings.size(), kMaxWarnings);
  EXPECT_EQ(warnings.back().Message, "w39");
  auto dropped =
      sink->WithMessage("Maximum number of warnings logged. New warning has been ignored");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, pkg::log::Level::kWarning);
  EXPECT_EQ(pkg::value::Sprint(dropped[0].fields.at("module")), "common-proxy");
  EXPECT_EQ(pkg::value::Sprint(dropped[0].fields.at("service")), "proxy");
  EXPECT_EQ(pkg::value::Sprint(dropped[0].fields.at("layer")), "lib");

  ctx->ResetWarnings();
  ctx->AddWarning(std::string(300, 'a'));
  // 254 ASCII bytes and a two-byte character: cutting at 256 keeps it whole.
  ctx->AddWarning(std::string(254, 'b') + "\xc3\xa9" + "tail");
  // 255 ASCII bytes and a two-byte character: the character would be split, so it goes.
  ctx->AddWarning(std::string(255, 'c') + "\xc3\xa9" + "tail");
  // A four-byte character across the limit.
  ctx->AddWarning(std::string(254, 'd') + "\xf0\x9f\x98\x80");
  ctx->AddWarning(std::string(256, 'e'));
  warnings = ctx->Warnings(true);
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[0].Message, std::string(256, 'a'));
  EXPECT_EQ(warnings[1].Message, std::string(254, 'b') + "\xc3\xa9");
  EXPECT_EQ(warnings[2].Message, std::string(255, 'c'));
  EXPECT_EQ(warnings[3].Message, std::string(254, 'd'));
  EXPECT_EQ(warnings[4].Message, std::string(256, 'e'));
  EXPECT_EQ(sink->WithMessage("Warning message size exceeds maximum allowed value and will be "
                              "cut off")
                .size(),
            4u);

  // Cleared: handed out once.
  EXPECT_TRUE(ctx->Warnings(true).empty());
  EXPECT_TRUE(ctx->Warnings(false).empty());
}

TEST(ContextTest, RequestContextCycle) {
  auto ctx = *NewContext("{}");
  // Before the first request: a background context that never ends.
  EXPECT_FALSE(ctx->IsDone());
  EXPECT_FALSE(ctx->Done().WaitFor(std::chrono::milliseconds(1)));
  ctx->ReleaseContext();  // nothing attached: nothing to cancel
  EXPECT_FALSE(ctx->IsDone());

  auto [parent, cancel] = pkg::sync::WithCancel(pkg::sync::Context::Background());
  ctx->AttachContext(parent);
  EXPECT_FALSE(ctx->IsDone());
  pkg::sync::Signal done = ctx->Done();
  cancel();  // the parent's end reaches the request
  EXPECT_TRUE(done.WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(ctx->IsDone());

  ctx->AttachContext(pkg::sync::Context::Background());
  EXPECT_FALSE(ctx->IsDone());
  ctx->ReleaseContext();
  EXPECT_TRUE(ctx->IsDone());  // stays cancelled until the next attach
  EXPECT_TRUE(ctx->RawContext().IsDone());
}

TEST(ContextTest, LoggerComesFromTheRequestContext) {
  auto sink = pkg::log::CaptureForTest();
  auto ctx = *NewContext("{}");
  ctx->Logger().Info("plain");
  ctx->AttachContext(
      WithLogger(pkg::sync::Context::Background(), pkg::log::Entry().With("task-id", "t1")));
  ctx->Logger().Info("tagged");
  auto plain = sink->WithMessage("plain");
  auto tagged = sink->WithMessage("tagged");
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(tagged.size(), 1u);
  EXPECT_EQ(plain[0].fields.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(plain[0].fields.at("layer")), "user-code");
  EXPECT_EQ(pkg::value::Sprint(tagged[0].fields.at("layer")), "user-code");
  EXPECT_EQ(pkg::value::Sprint(tagged[0].fields.at("task-id")), "t1");

  // Another component's "logger" key is not the library's.
  pkg::sync::ContextKey<pkg::log::Entry> other_key{"logger"};
  auto other = pkg::sync::WithValue(pkg::sync::Context::Background(), other_key,
                                    pkg::log::Entry().With("foreign", true));
  EXPECT_TRUE(WithCtx(other).fields().empty());
}

TEST(ContextTest, ConcurrentUse) {
  auto ctx = *NewContext(R"({"k": "v"})");
  ctx->AttachContext(pkg::sync::Context::Background());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        ctx->Store("k" + std::to_string(t), i);
        int v = -1;
        (void)ctx->LoadTo("k" + std::to_string(t), &v);
        ctx->AddWarning("w");
        (void)ctx->IsDone();
        (void)ctx->ConfigValue("k");
        if (t == 0 && i % 50 == 0) (void)ctx->Warnings(true);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(ctx->Warnings(false).size(), kMaxWarnings);
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::plugins::common
