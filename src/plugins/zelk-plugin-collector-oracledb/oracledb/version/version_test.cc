#include "plugins/zelk-plugin-collector-oracledb/oracledb/version/version.h"

#include <gtest/gtest.h>

namespace zelk::plugins::oracledb::oracledb::version {
namespace {

TEST(ProgramVersion, ComparesAndRefusesAsTheCatalogueNeeds) {
  auto v = NewOracleDbVersion("11.2.0.4.0");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->GE(*NewOracleDbVersion("11.1")));
  EXPECT_FALSE(v->LE(*NewOracleDbVersion("9.9.9999.9999")));
  auto short_form = NewOracleDbVersion("11.1");
  auto long_form = NewOracleDbVersion("11.1.0.0.0");
  ASSERT_TRUE(short_form && long_form);
  EXPECT_TRUE(short_form->GE(*long_form) && short_form->LE(*long_form));
  EXPECT_TRUE(long_form->GE(*short_form) && long_form->LE(*short_form));

  for (const char* bad : {"1.2.3.4.5.6", ""}) {
    auto r = NewOracleDbVersion(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), std::string("invalid version syntax: ") + bad);
  }
  auto x = NewOracleDbVersion("11.x");
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().Text().find("invalid version syntax"), std::string::npos) << x.error().Text();
}

}  // namespace
}  // namespace zelk::plugins::oracledb::oracledb::version
