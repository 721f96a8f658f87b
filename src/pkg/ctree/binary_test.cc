/*
 * Writes values with the writer, reads them back in the same order, and then feeds the reader
 * hand-made broken bytes. The broken inputs are named strings because the reader only keeps a view
 * and refuses temporary strings.
 */
#include "pkg/ctree/binary.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zelk::pkg::ctree {
namespace {

TEST(Binary, RoundTripOfEveryKind) {
  // 63 and -64 are the last values that fit one varint byte (126 and 127 after zig-zag), 64 the
  // first that needs two; the minimum takes all ten.
  const int64_t ints[] = {0,
                          1,
                          -1,
                          63,
                          -64,
                          64,
                          1LL << 53,
                          std::numeric_limits<int64_t>::max(),
                          std::numeric_limits<int64_t>::min()};
  const double floats[] = {0.0, -0.0, 1.5, 1e300, -1e-300, std::numeric_limits<double>::infinity()};
  const std::string texts[] = {"", "a", std::string("a\0b", 3), std::string(300, 'x')};

  BinaryWriter w;
  // Only a header: nothing ties the count to the values that follow.
  w.List(3);
  for (int64_t i : ints) w.Int(i);
  for (double f : floats) w.Float(f);
  for (const auto& s : texts) w.String(s);
  // The literal becomes a view that stops at the zero byte, so a single 0xff is written.
  w.Bytes("\xff\x00");
  w.Bool(true);
  w.Bool(false);
  w.Nil();
  w.Map(2);
  std::string bytes = std::move(w).Take();

  BinaryReader r(bytes);
  EXPECT_EQ(*r.List(), 3u);
  for (int64_t i : ints) EXPECT_EQ(*r.Int(), i);
  for (double f : floats) {
    double got = *r.Float();
    EXPECT_EQ(got, f);
    // Needed for -0.0, which compares equal to 0.0.
    EXPECT_EQ(std::signbit(got), std::signbit(f));
  }
  for (const auto& s : texts) EXPECT_EQ(*r.String(), s);
  EXPECT_EQ(*r.Bytes(), std::string("\xff\x00", 1));
  EXPECT_TRUE(*r.Bool());
  EXPECT_FALSE(*r.Bool());
  EXPECT_TRUE(r.TakeNil());
  // A map header of two entries needs at least four more bytes.
  EXPECT_EQ(r.Map().error().Text(), "binary: unexpected end of data");
}

TEST(Binary, MismatchesAndCorruptionFail) {
  BinaryWriter w;
  w.String("x");
  std::string bytes = std::move(w).Take();
  BinaryReader r(bytes);
  EXPECT_EQ(r.Int().error().Text(), "binary: expected integer, found text");
  EXPECT_EQ(*r.String(), "x");  // a failed read leaves the reader where it was
  EXPECT_TRUE(r.Finish().has_value());

  // A length beyond the data, and a count that could not fit in it.
  const std::string short_text = std::string("s\x05") + "ab";
  // Five bytes are announced and two follow.
  EXPECT_FALSE(BinaryReader(short_text).String().has_value());
  const std::string huge_list = "l\xff\xff\xff\xff\x0f";
  // The count decodes to 4294967295 with no bytes left after it.
  EXPECT_FALSE(BinaryReader(huge_list).List().has_value());
  const std::string bad_bool = "b\x07";
  EXPECT_EQ(BinaryReader(bad_bool).Bool().error().Text(), "binary: invalid truth value");
  const std::string ff(11, '\xff');
  // The tag is refused before any varint is read.
  EXPECT_EQ(BinaryReader(ff).Int().error().Text(), "binary: expected integer, found unknown tag");
  const std::string long_varint = "i" + std::string(10, '\xff');
  // All ten bytes have the continuation bit set, so no byte ends the number.
  EXPECT_EQ(BinaryReader(long_varint).Int().error().Text(), "binary: varint too long");
}

}  // namespace
}  // namespace zelk::pkg::ctree
