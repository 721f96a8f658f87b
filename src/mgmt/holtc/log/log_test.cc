#include "mgmt/holtc/log/log.h"

#include <gtest/gtest.h>

#include <memory>

namespace zelk::mgmt::holtc::log {
namespace {

TEST(FromCtxTest, GivesTheContextsEntryElseAPlainOneOfTheDaemonLogger) {
  const pkg::log::Entry plain = FromCtx(pkg::sync::Context());
  EXPECT_TRUE(plain.fields().empty());
  EXPECT_EQ(plain.logger(), pkg::log::Default());

  auto logger = std::make_shared<pkg::log::Logger>();
  auto lines = pkg::log::CaptureForTest(logger);
  auto ctx = pkg::sync::WithValue(pkg::sync::Context(), kLogKey,
                                  pkg::log::Entry(logger).With("module", "holtc-client"));
  // A context made from it still carries the entry; an unrelated "log" key does not count.
  auto [child, cancel] = pkg::sync::WithCancel(ctx);
  const pkg::sync::ContextKey<pkg::log::Entry> other{"log"};
  auto shadowed = pkg::sync::WithValue(pkg::sync::Context(), other, pkg::log::Entry(logger));
  EXPECT_TRUE(FromCtx(shadowed).fields().empty());
  EXPECT_EQ(FromCtx(shadowed).logger(), pkg::log::Default());

  FromCtx(child).With("block", "client").Warn("Connected to HOLTC");
  cancel();
  const auto records = lines->WithMessage("Connected to HOLTC");
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(pkg::value::Sprint(records[0].fields.at("module")), "holtc-client");
  EXPECT_EQ(pkg::value::Sprint(records[0].fields.at("block")), "client");
}

}  // namespace
}  // namespace zelk::mgmt::holtc::log
