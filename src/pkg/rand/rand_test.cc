/*
 * Checks Int64n's range, its coverage of small ranges, its spread over a huge one, and its answer
 * to bounds below one.
 */
#include "pkg/rand/rand.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

namespace zelk::pkg::rand {
namespace {

TEST(Int64nTest, StaysInRangeAndCoversIt) {
  for (int64_t n : {int64_t{1}, int64_t{2}, int64_t{7}, int64_t{100}}) {
    std::set<int64_t> seen;
    for (int i = 0; i < 4000; ++i) {
      int64_t v = Int64n(n);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, n);
      seen.insert(v);
    }
    // 4000 draws over at most 100 values leave none out but with negligible chance.
    EXPECT_EQ(static_cast<int64_t>(seen.size()), n) << "n=" << n;
  }
}

// 100 draws form 4950 pairs over about 9.2e18 values, so a repeat by chance is negligible.
TEST(Int64nTest, LargeBoundDrawsDiffer) {
  const int64_t n = std::numeric_limits<int64_t>::max();
  std::set<int64_t> seen;
  for (int i = 0; i < 100; ++i) seen.insert(Int64n(n));
  EXPECT_EQ(seen.size(), 100u);
}

// These return before drawing; a modulo by zero would otherwise follow.
TEST(Int64nTest, NonPositiveBoundGivesZero) {
  EXPECT_EQ(Int64n(0), 0);
  EXPECT_EQ(Int64n(-5), 0);
}

}  // namespace
}  // namespace zelk::pkg::rand
