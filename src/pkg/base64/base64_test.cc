/*
 * Checks both base64 variants against tables of texts with their decoded bytes or exact error
 * messages, then encodes and decodes byte strings of many lengths. The tables pin the reported
 * offsets, which count line breaks as part of the text.
 */
#include "pkg/base64/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::pkg::base64 {
namespace {

struct Case {
  const char* in;
  const char* out;    // nullptr: refused
  const char* error;  // when refused
};

// A null `out` selects the refusal branch, where the whole message must match. The ASSERTs return
// from this function only, so the remaining cases still run, and the trace names the input that
// failed.
void Check(const Case& c, Result<std::string> got) {
  SCOPED_TRACE(c.in);
  if (c.out != nullptr) {
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.out);
  } else {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

// "+/+/" stands for the values 62, 63, 62, 63, the two characters in which the alphabets differ.
TEST(Base64, StandardTextsComeInWholeGroupsWithTheirFill) {
  const Case cases[] = {
      {"", "", nullptr},
      {"YQ==", "a", nullptr},
      {"YWI=", "ab", nullptr},
      {"YWJj", "abc", nullptr},
      {"+/+/", "\xfb\xff\xbf", nullptr},
      {"YWJj\nZGVm\r\n", "abcdef", nullptr},  // line breaks, as in PEM-wrapped text
      {"YQ=\n=", "a", nullptr},               // even inside the fill
      {"YWI", nullptr, "illegal base64 data at input byte 0"},         // no fill
      {"YWJjZ", nullptr, "illegal base64 data at input byte 4"},       // a lone character
      {"YQ=", nullptr, "illegal base64 data at input byte 3"},         // half the fill
      {"YQ=x", nullptr, "illegal base64 data at input byte 2"},        // fill then a character
      {"YQ==YQ==", nullptr, "illegal base64 data at input byte 4"},    // text after the fill
      {"YQ==\n\nYQ", nullptr, "illegal base64 data at input byte 6"},  // counted in the text
      {"Y===", nullptr, "illegal base64 data at input byte 1"},
      {"=", nullptr, "illegal base64 data at input byte 0"},
      {"YW-j", nullptr, "illegal base64 data at input byte 2"},  // the URL alphabet
      {"YW j", nullptr, "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) Check(c, DecodeStd(c.in));
}

// "aGVsb" leaves one character after a whole group and is refused at 4. In "aGVsbG8=" the '='
// itself is refused at 7, although the same text would be valid in the standard form.
TEST(Base64, URLTextsEndWithoutFill) {
  const Case cases[] = {
      {"", "", nullptr},
      {"aGVsbG8", "hello", nullptr},
      {"-_8", "\xfb\xff", nullptr},
      {"aGVs\nbG8", "hello", nullptr},
      {"aGVsb", nullptr, "illegal base64 data at input byte 4"},
      {"aGVsbG8=", nullptr, "illegal base64 data at input byte 7"},
      {"aG+s", nullptr, "illegal base64 data at input byte 2"},  // the standard alphabet
  };
  for (const Case& c : cases) Check(c, DecodeRawURL(c.in));
}

TEST(Base64, EveryByteAndLengthComesBackFromItsText) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Lengths go from 0 to 8 one by one, which covers the three possible remainders of a group, then
  // in steps of 37 from 45 to 230. The longer ones include bytes above 0x7f, where a signed char
  // would show.
  for (size_t n = 0; n <= bytes.size(); n += (n < 8 ? 1 : 37)) {
    const std::string part = bytes.substr(0, n);
    const std::string std_text = EncodeStd(part);
    EXPECT_EQ(std_text.size() % 4, 0u) << n;
    EXPECT_EQ(DecodeStd(std_text).value(), part) << n;
    const std::string url_text = EncodeRawURL(part);
    EXPECT_EQ(url_text.find_first_of("=+/"), std::string::npos) << n;
    EXPECT_EQ(DecodeRawURL(url_text).value(), part) << n;
  }
  // Fixed texts are needed as well, because a mistake made alike in encoding and decoding would
  // survive the round trip above.
  EXPECT_EQ(EncodeStd("a"), "YQ==");
  EXPECT_EQ(EncodeStd("ab"), "YWI=");
  EXPECT_EQ(EncodeStd("\xfb\xff\xbf"), "+/+/");
  EXPECT_EQ(EncodeRawURL("\xfb\xff"), "-_8");
}

}  // namespace
}  // namespace zelk::pkg::base64
