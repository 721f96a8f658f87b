/*
 * Round-trips a compressible text through Gzip and Gunzip, then checks that damaged input and an
 * exceeded bound fail with distinct errors.
 */
#include "pkg/gzip/gzip.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::pkg::gzip {
namespace {

TEST(Gzip, RoundTripsAndRefusesWhatIsNoWholeStreamOrTooLong) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  auto z = Gzip(text);
  ASSERT_TRUE(z) << z.error().Text();
  EXPECT_TRUE(IsGzip(*z));
  EXPECT_LT(z->size(), text.size() / 3);
  auto back = Gunzip(*z, text.size());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, text);

  auto empty = Gzip("");
  ASSERT_TRUE(empty);
  // A bound of 0 admits an empty result, since 0 + 0 is not more than 0.
  EXPECT_EQ(Gunzip(*empty, 0).value(), "");

  EXPECT_FALSE(IsGzip("\x0a\x01r"));
  EXPECT_FALSE(IsGzip("\x1f"));
  // A bad header, a stream cut inside its 8-byte trailer, and a whole stream with bytes after it.
  for (const std::string& bad :
       {std::string("\x1f\x8b garbage"), z->substr(0, z->size() - 3), *z + "tail"}) {
    auto r = Gunzip(bad, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "gunzip: not one whole gzip stream");
  }
  auto big = Gunzip(*z, text.size() - 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "gunzip: more than " + std::to_string(text.size() - 1) + " bytes");
  EXPECT_TRUE(big.error().Is(ErrTooLarge()));
  EXPECT_FALSE(Gunzip("\x1f\x8b garbage", 1 << 20).error().Is(ErrTooLarge()));
}

}  // namespace
}  // namespace zelk::pkg::gzip
