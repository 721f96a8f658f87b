#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

const Error kNotFound("not found");

Result<int> Find(bool ok) {
  if (!ok) return Fail(kNotFound);
  return 7;
}

TEST(ErrorTest, WrapKeepsIdentityAndText) {
  auto r = Find(false);
  ASSERT_FALSE(r.has_value());
  Error wrapped = Wrapf(r.error(), "lookup of {} failed: {}", "cpu");
  // The cause text is the last format argument.
  EXPECT_EQ(wrapped.Text(), "lookup of cpu failed: not found");
  Error w2 = Wrapf(r.error(), "could not find: {}");
  EXPECT_EQ(w2.Text(), "could not find: not found");
  EXPECT_TRUE(w2.Is(kNotFound));
  EXPECT_FALSE(Error("not found").Is(kNotFound));  // same text, other identity
  ASSERT_NE(w2.Cause(), nullptr);
  EXPECT_EQ(w2.Cause()->Text(), "not found");
  EXPECT_EQ(Find(true).value(), 7);
}

TEST(ErrorTest, KindAndFormatting) {
  Error e = Errorf("value {} out of range", 3).WithKind("range");
  EXPECT_EQ(e.Kind(), "range");
  EXPECT_EQ(fmt::format("[{}]", e), "[value 3 out of range]");
}

}  // namespace
}  // namespace zelk
