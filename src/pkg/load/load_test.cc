#include "pkg/load/load.h"

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace zelk::pkg::load {
namespace {

TEST(LoadToTest, StoresOnlyIntoExactlyTheValueType) {
  int64_t i64 = 7;
  LoadTo(int64_t{5}, &i64);
  EXPECT_EQ(i64, 5);

  // Another integer type, even one that could hold the value, stores nothing.
  LoadTo(9, &i64);
  LoadTo(int32_t{9}, &i64);
  LoadTo(uint64_t{9}, &i64);
  EXPECT_EQ(i64, 5);

  int32_t i32 = 1;
  LoadTo(int64_t{3}, &i32);
  EXPECT_EQ(i32, 1);

  std::string s = "old";
  LoadTo("literal", &s);  // a char array is not a std::string
  EXPECT_EQ(s, "old");
  LoadTo(std::string("new"), &s);
  EXPECT_EQ(s, "new");

  const std::string named = "named";
  LoadTo(named, &s);  // a const lvalue of the type stores a copy
  EXPECT_EQ(s, "named");
  EXPECT_EQ(named, "named");
}

TEST(LoadToTest, NullNonPointerAndConstTargetsAreIgnored) {
  int64_t* null_target = nullptr;
  LoadTo(int64_t{5}, null_target);
  LoadTo(int64_t{5}, nullptr);

  int64_t plain = 1;
  LoadTo(int64_t{5}, plain);  // not a pointer
  EXPECT_EQ(plain, 1);

  int64_t held = 1;
  const int64_t* read_only = &held;
  LoadTo(int64_t{5}, read_only);
  EXPECT_EQ(held, 1);
}

TEST(LoadToTest, MovesRecordsIn) {
  std::map<std::string, int> target{{"keep", 1}};
  std::map<std::string, int> value{{"a", 2}};
  LoadTo(std::move(value), &target);
  EXPECT_EQ(target, (std::map<std::string, int>{{"a", 2}}));
}

}  // namespace
}  // namespace zelk::pkg::load
