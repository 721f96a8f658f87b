#include "plugins/zelk-plugin-logs/utils/version.h"

#include <gtest/gtest.h>

namespace zelk::plugins::logs::utils {
namespace {

TEST(SafeParseVersion, ReadsTolerantlyAndNeverFails) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"v1.2", "1.2.0"},
           {" 01.02.03 ", "1.2.3"},
           {"17.4.8", "17.4.8"},
           {"1.2.3-rc.1+b5", "1.2.3-rc.1+b5"},
           {"1", "1.0.0"},
           {"v00.0.010", "0.0.10"},
           {"1.2-beta", "0.0.0"},  // a short version may not carry pre-release identifiers
           {"1+b5", "0.0.0"},
           {"", "0.0.0"},
           {"   ", "0.0.0"},
           {"x.y.z", "0.0.0"},
           {"1.2.3.4", "0.0.0"},
           {"1.2.3-01", "0.0.0"},  // numeric pre-release identifiers keep the strict rule
       }) {
    EXPECT_EQ(SafeParseVersion(c.text).String(), c.want) << "'" << c.text << "'";
  }

  auto v = SafeParseVersion("1.2.3-rc.1+b5");
  ASSERT_EQ(v.pre.size(), 2u);
  EXPECT_EQ(v.pre[0].text, "rc");
  EXPECT_TRUE(v.pre[1].numeric);
  EXPECT_EQ(v.pre[1].number, 1u);
  ASSERT_EQ(v.build.size(), 1u);
  EXPECT_EQ(v.build[0], "b5");
}

}  // namespace
}  // namespace zelk::plugins::logs::utils
