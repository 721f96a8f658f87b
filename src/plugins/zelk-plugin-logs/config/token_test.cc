#include "plugins/zelk-plugin-logs/config/token.h"

#include <string>

#include <gtest/gtest.h>

namespace zelk::plugins::logs::config {
namespace {

// 28 + 43 characters of the URL-safe alphabet.
const std::string kKETKEN =
    "abcdefghijklmnopqrstuvwxyz-_"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_abcde";

std::string WithCharAt(std::string s, size_t i, char c) {
  s[i] = c;
  return s;
}

TEST(VerifyToken, AcceptsTheThreeFormsAndListsEveryReason) {
  ASSERT_EQ(kKETKEN.size(), 71u);
  struct Case {
    std::string name;
    std::string token;
    std::string want;  // empty: accepted
  };
  const std::string uuid = "123e4567-E89b-12d3-a456-426614174000";
  for (const Case& c : std::initializer_list<Case>{
           {"empty", "",
            "invalid token: [invalid UUID length: 0 invalid token length: 0 != 28 token not "
            "provided]"},
           {"any 28 bytes", "  !@#$%^&*() punctuation ok!", ""},
           {"28 with a leading space", " " + std::string(27, 'x'), ""},
           {"uuid", uuid, ""},
           {"uuid in braces", "{" + uuid + "}", ""},
           {"uuid between any two characters", "x" + uuid + "|", ""},
           {"urn uuid in any case", "URN:Uuid:" + uuid, ""},
           {"32 hex digits", "123e4567e89b12d3A456426614174000", ""},
           {"ketken", kKETKEN, ""},
           {"ketken with a trailing line feed", kKETKEN + "\n", ""},
           {"ketken between spaces", "  " + kKETKEN + " \t", ""},
           {"bad urn prefix", "urx:uuid:" + uuid,
            "invalid token: [invalid urn prefix: \"urx:uuid:\" invalid token length: 45 != 28 "
            "invalid token length: 45 != 71]"},
           {"uuid with a leading space", " " + uuid.substr(0, 35),
            "invalid token: [invalid UUID format invalid token length: 36 != 28 invalid token "
            "length: 35 != 71]"},  // the KETKEN form counts the trimmed text
           {"32 with a non-hex digit", "123e4567e89b12d3a45642661417400g",
            "invalid token: [invalid UUID format invalid token length: 32 != 28 invalid token "
            "length: 32 != 71]"},
           {"plus as sixth character", WithCharAt(kKETKEN, 5, '+'),
            "invalid token: [invalid UUID length: 71 invalid token length: 71 != 28 invalid "
            "token format: illegal base64 data at input byte 5]"},
           {"slash in the second part", WithCharAt(kKETKEN, 30, '/'),
            "invalid token: [invalid UUID length: 71 invalid token length: 71 != 28 invalid "
            "token format: illegal base64 data at input byte 2]"},
           {"padding is refused", WithCharAt(kKETKEN, 70, '='),
            "invalid token: [invalid UUID length: 71 invalid token length: 71 != 28 invalid "
            "token format: illegal base64 data at input byte 42]"},
           {"70 characters", std::string(70, 'a'),
            "invalid token: [invalid UUID length: 70 invalid token length: 70 != 28 invalid "
            "token length: 70 != 71]"},
       }) {
    auto got = VerifyToken(c.token);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelk::plugins::logs::config
