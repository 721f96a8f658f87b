/*
 * Parses each document with raw and with native numbers and expects the same %+v text from both
 * trees, so the way numbers are stored must not show in the output.
 */
#include "pkg/json/to_value.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/json/json.h"

namespace zelk::pkg::json {
namespace {

TEST(ToValue, PrintsAsTheUntypedDecoderReadsIt) {
  struct Case {
    const char* json;
    const char* plus;
  } cases[] = {
      {R"({"b":[1,2.5,"x"],"a":null,"c":{"t":true}})", "map[a:<nil> b:[1 2.5 x] c:map[t:true]]"},
      {"3.0", "3"},
      {"1e21", "1e+21"},
      {"0.000001", "1e-06"},
      // Integers keep all 64 bits instead of passing through a float.
      {"9007199254740993", "9007199254740993"},
      {"1e400", "1e400"},
      {"[]", "[]"},
      {"{}", "map[]"},
  };
  for (const auto& c : cases) {
    for (Numbers numbers : {Numbers::kRaw, Numbers::kNative}) {
      // Native parsing fails on 1e400, which leaves no tree to convert in that mode.
      if (numbers == Numbers::kNative && std::string_view(c.json) == "1e400") continue;
      auto v = Parse(c.json, {.numbers = numbers});
      ASSERT_TRUE(v) << c.json;
      EXPECT_EQ(value::SprintPlus(ToValue(*v)), c.plus) << c.json;
    }
  }
}

}  // namespace
}  // namespace zelk::pkg::json
