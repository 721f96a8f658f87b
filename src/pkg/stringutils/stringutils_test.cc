/*
 * Feeds the clean-up, trimming and decoding functions short literals, with the bytes of multi-byte
 * characters mostly spelled as escapes so that broken sequences can be written too.
 */
#include "pkg/stringutils/stringutils.h"

#include <gtest/gtest.h>

namespace zelk::pkg::stringutils {
namespace {

TEST(SanitizeString, RemovesLineBreaksWithoutReplacingThem) {
  EXPECT_EQ(SanitizeString("line1\r\nline2"), "line1line2");
  EXPECT_EQ(SanitizeString("\n\r\n"), "");
  EXPECT_EQ(SanitizeString("plain text\twith tab"), "plain text\twith tab");
  EXPECT_EQ(SanitizeString(""), "");
}

TEST(SanitizeError, GivesAPlainErrorWithTheCleanedText) {
  Error cause("root\ncause");
  // The one argument fills the first placeholder and the cause's text the second, so there is a
  // line break from each source to remove.
  Error wrapped = Wrapf(cause, "loading {} failed: {}", "a\rb");
  Error clean = SanitizeError(wrapped);
  EXPECT_EQ(clean.Text(), "loading ab failed: rootcause");
  EXPECT_EQ(clean.Cause(), nullptr);
  EXPECT_FALSE(clean.Is(cause));

  EXPECT_FALSE(SanitizeError(std::optional<Error>()).has_value());
  auto some = SanitizeError(std::optional<Error>(Error("x\ny")));
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(some->Text(), "xy");
}

TEST(StringutilsTrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  // The zero-width space is U+200B, one past the end of the U+2000..U+200A range, so it stays.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"  1.2 \t\n", "1.2"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"x\xC3\xA9", "x\xC3\xA9"},          // a letter with two bytes at the end stays
      {"\xFF x", "\xFF x"},                // invalid bytes are not white space
      {"x \xFF", "x \xFF"},
      {"", ""},
      {" \r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(StringutilsDecodeRune, RejectsOverlongAndTruncatedSequences) {
  size_t n = 0;
  // The trailing "s" shows that decoding stops after the two bytes of the first character.
  EXPECT_EQ(DecodeRune("\xC2\xB5s", n), U'\u00B5');
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(DecodeRune("\xC0\x80", n), 0xFFFDu);  // overlong NUL
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(DecodeRune("\xE3\x80", n), 0xFFFDu);      // truncated
  // ED A0 80 would decode to U+D800, the first surrogate.
  EXPECT_EQ(DecodeRune("\xED\xA0\x80", n), 0xFFFDu);  // surrogate
  // F0 9F 98 80 gives 0x1F000 | 0x600 | 0 = U+1F600.
  EXPECT_EQ(DecodeRune("\xF0\x9F\x98\x80", n), U'\U0001F600');
  EXPECT_EQ(n, 4u);
}

}  // namespace
}  // namespace zelk::pkg::stringutils
