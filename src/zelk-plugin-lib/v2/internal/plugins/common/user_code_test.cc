/*
 * Runs CallUserCode with a logger that writes to memory and compares both the returned Result and
 * the records left behind. Normal returns have to leave the log empty, while a throw leaves an
 * error record followed by a trace record.
 */
#include "zelk-plugin-lib/v2/internal/plugins/common/user_code.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace zelk::plugin_lib::v2::internal::plugins::common {
namespace {

// The logger is set to trace level because UserCodePanic skips the stack record at any higher
// level.
class UserCodeTest : public ::testing::Test {
 protected:
  UserCodeTest() {
    logger_->SetSink(sink_);
    logger_->SetLevel(pkg::log::Level::kTrace);
  }
  std::shared_ptr<pkg::log::MemorySink> sink_ = std::make_shared<pkg::log::MemorySink>();
  std::shared_ptr<pkg::log::Logger> logger_ = std::make_shared<pkg::log::Logger>();
  pkg::log::Entry lg_{logger_};
};

TEST_F(UserCodeTest, ResultsAndValuesPassThrough) {
  Result<void> ok = CallUserCode(lg_, [] { return Result<void>(); });
  EXPECT_TRUE(ok);
  // AsResult keeps a returned Result<int> as Result<int> instead of nesting it; the plain string
  // below is wrapped into Result<std::string>.
  Result<int> failed = CallUserCode(lg_, []() -> Result<int> { return Fail("no"); });
  EXPECT_EQ(failed.error().Text(), "no");
  Result<std::string> value = CallUserCode(lg_, [] { return std::string("v"); });
  EXPECT_EQ(*value, "v");
  EXPECT_TRUE(sink_->Records().empty());
}

TEST_F(UserCodeTest, AThrowBecomesTheErrorAndIsLoggedWithTheStack) {
  Result<void> thrown =
      CallUserCode(lg_, []() -> Result<void> { throw std::runtime_error("index out of range"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Text(),
            "user-defined function has ended with panic: index out of range");
  auto entries = sink_->WithMessage("user-defined function has ended with panic");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, pkg::log::Level::kError);
  EXPECT_EQ(pkg::value::Sprint(entries[0].fields.at("error")), "index out of range");
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, pkg::log::Level::kTrace);
  EXPECT_EQ(pkg::value::Sprint(records[1].fields.at("block")), "recover");
  EXPECT_FALSE(records[1].message.empty());

  // An int is not a std::exception and has no text of its own, so the error ends in the fixed
  // words "unknown exception".
  Result<int> odd = CallUserCode(lg_, []() -> Result<int> { throw 42; });
  EXPECT_EQ(odd.error().Text(), "user-defined function has ended with panic: unknown exception");
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::plugins::common
