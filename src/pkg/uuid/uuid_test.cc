/*
 * Draws 100 UUIDs and checks the shape of each and that none repeats.
 */
#include "pkg/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace zelk::pkg::uuid {
namespace {

TEST(NewRandom, GivesDistinctVersionFourTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewRandom();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    // Character 14 opens the third group and holds the version digit.
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace zelk::pkg::uuid
