/*
 * Checks the readers and number helpers from the outside: text goes in through Parse, ParseObject
 * or ParsePlain, and the resulting tree is compared directly, written back with Marshal or
 * converted with ToNativeNumbers. Error cases for the system's own reader compare the whole
 * message, so rewording an error there breaks a test here. The tests share no state beyond a
 * constant set of options and can run in any order.
 */
#include "pkg/json/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelk::pkg::json {
namespace {

// Leaves first_value_only at false, so text after the value is still an error with these options.
constexpr ParseOptions kRaw{.numbers = Numbers::kRaw};

TEST(ParseRaw, RoundTripKeepsEveryDigit) {
  // Members come back sorted; numbers with the digits they were written with.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"a":1,"b":1.5,"c":"x","d":true,"e":null,"f":[1,2]})",
       R"({"a":1,"b":1.5,"c":"x","d":true,"e":null,"f":[1,2]})"},
      {R"({"f":[1,2], "a":1, "e":null})", R"({"a":1,"e":null,"f":[1,2]})"},
      {R"({"x":{"y":[1.50, 1e400, -0, 12345678901234567890123, 1E+2]}})",
       R"({"x":{"y":[1.50,1e400,-0,12345678901234567890123,1E+2]}})"},
      {R"("\u00e9\ud83d\ude00 <tag>")", "\"\u00e9\U0001F600 \\u003ctag\\u003e\""},
      {"[]", "[]"},
      {" {} ", "{}"},
      {R"({"":1,"b":{"":[]}})", R"({"":1,"b":{"":[]}})"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in, kRaw);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Text();
    EXPECT_EQ(*Marshal(*v), c.out);
  }
}

TEST(ParseRaw, NumbersAreRawAndClassifiable) {
  auto v =
      Parse(R"({"i":10,"n":-3,"f":10.0,"e":1e3,"big":9223372036854775808,"huge":1e400})", kRaw);
  ASSERT_TRUE(v.has_value());
  // The list includes 1e400, which native parsing rejects: a raw number is stored as text and
  // needs no double behind it.
  for (const auto& [k, e] : v->items()) EXPECT_TRUE(IsRawNumber(e)) << k;
  EXPECT_EQ(RawNumberText((*v)["f"]), "10.0");

  struct Case {
    const char* lit;
    NumberLiteral::Kind kind;
  } cases[] = {
      {"10", NumberLiteral::Kind::kInt},
      {"-3", NumberLiteral::Kind::kInt},
      {"-9223372036854775808", NumberLiteral::Kind::kInt},
      {"10.0", NumberLiteral::Kind::kFloat},
      {"1e3", NumberLiteral::Kind::kFloat},
      {"9223372036854775808", NumberLiteral::Kind::kFloat},
      {"1e-400", NumberLiteral::Kind::kFloat},  // reads as 0
      {"1e400", NumberLiteral::Kind::kNone},
      {"-1e400", NumberLiteral::Kind::kNone},
      {"0.0000000000000000000000000000001e330", NumberLiteral::Kind::kFloat},
      {"100000000000000000000000000000000e290", NumberLiteral::Kind::kNone},
  };
  // 9223372036854775808 is 2^63, one above the int64 maximum, so it turns into a float, while
  // -9223372036854775808 is exactly the minimum and stays an integer. The two long literals show
  // that the value decides and not the written exponent: leading zeros bring e330 back into the
  // range of a double, and a long integer part pushes e290 out of it.
  for (const auto& c : cases) EXPECT_EQ(ClassifyNumber(c.lit).kind, c.kind) << c.lit;
  EXPECT_EQ(ClassifyNumber("-3").i, -3);
  EXPECT_EQ(ClassifyNumber("1e3").f, 1000.0);
  EXPECT_EQ(ClassifyNumber("1e-400").f, 0.0);
}

TEST(ParseNative, NumberKinds) {
  auto v = Parse(R"([1, -2, 18446744073709551615, 18446744073709551616, 1.5, 1e2])");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)[0].is_number_integer());
  EXPECT_EQ((*v)[1].get<int64_t>(), -2);
  // 18446744073709551615 is 2^64 - 1, the last value uint64 holds; the next element is one larger
  // and becomes a double. nlohmann's is_number_integer also holds for unsigned values, so this
  // stricter check is what tells the two apart.
  EXPECT_TRUE((*v)[2].is_number_unsigned());
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_EQ((*v)[5].get<double>(), 100.0);

  auto f = Parse("[1, 2]", ParseOptions{.numbers = Numbers::kFloat64});
  ASSERT_TRUE(f.has_value());
  // A whole number without a fraction must still be stored as a double in this mode.
  EXPECT_TRUE((*f)[0].is_number_float());

  auto huge = Parse("[1e400]");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Text(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
}

TEST(Parse, SyntaxErrors) {
  struct Case {
    std::string in;
    const char* err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{x}", "invalid character 'x' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nil", "invalid character 'i' in literal null (expecting 'u')"},
      {"fals", "unexpected end of JSON input"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\xc3\xa9", "invalid character '\u00c3' looking for beginning of value"},
  };
  // Some cases look alike but end differently. "tru" is still a prefix of true, so the input
  // merely ends early, while "trux" has a wrong byte to name. In "01" the zero is already a
  // complete number, which makes the 1 trailing text. The two bytes c3 a9 form one character, yet
  // the error names the first byte alone, as U+00C3.
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Text(), c.err) << c.in;
  }
}

TEST(Parse, FirstValueOnly) {
  ParseOptions first{.numbers = Numbers::kRaw, .first_value_only = true};
  auto v = Parse(R"({"a":1} trailing garbage)", first);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*Marshal(*v), R"({"a":1})");
  // Blank input and a value cut short have different texts, so a caller reading values one after
  // another can tell a normal end from truncation.
  EXPECT_EQ(Parse("  ", first).error().Text(), "EOF");
  EXPECT_EQ(Parse(R"({"a":)", first).error().Text(), "unexpected EOF");
  // A wrong byte inside the value is reported with the same text as in whole-text mode.
  EXPECT_EQ(Parse("[x", first).error().Text(),
            "invalid character 'x' looking for beginning of value");
}

TEST(Parse, Strings) {
  // The byte 0xff comes from an ordinary literal between two raw ones, because inside a raw
  // literal \xff would be four characters and reach the reader as a bad escape.
  auto v = Parse(R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e9", "\ud800", "\udc00x", "\ud83dz", "a)"
                 "\xff"
                 R"("])");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "A\u00e9");
  // Lone surrogates and invalid UTF-8 become U+FFFD.
  EXPECT_EQ((*v)[2], "\uFFFD");
  // Only the lone low surrogate is replaced; the x after it must survive.
  EXPECT_EQ((*v)[3], "\uFFFDx");
  // A high surrogate followed by something other than a low one must not swallow that next
  // character.
  EXPECT_EQ((*v)[4], "\uFFFDz");
  EXPECT_EQ((*v)[5], "a\uFFFD");
}

TEST(Parse, DuplicateKeysLastWins) {
  auto v = Parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], 2);
}

TEST(Parse, DeepNestingIsBoundedAndDoesNotUseTheCallStack) {
  std::string ok(9999, '[');
  ok += std::string(9999, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  // The arrays are never closed, so a reader without the depth limit would report an unexpected
  // end of input instead of the error expected below.
  std::string deep(10001, '[');
  auto r = Parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid character '[' exceeded max depth");
}

TEST(ParseObject, NullIsEmptyAndOtherKindsFail) {
  auto n = ParseObject("null", kRaw);
  ASSERT_TRUE(n.has_value());
  // The result has to be an empty object and not null, so that callers can look up members without
  // a special case.
  EXPECT_TRUE(n->is_object());
  EXPECT_TRUE(n->empty());
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"[1]", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"\"x\"", "json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {"3", "json: cannot unmarshal number into Go value of type map[string]interface {}"},
      {"true", "json: cannot unmarshal bool into Go value of type map[string]interface {}"},
      {"{", "unexpected end of JSON input"},
  };
  // In raw mode the 3 is stored as a binary value, yet the message must still call it a number.
  // The last case fails while parsing, before the kind of the value matters.
  for (const auto& c : cases) {
    auto r = ParseObject(c.in, kRaw);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(RawNumbers, Helpers) {
  auto raw = MakeRawNumber("1.50");
  EXPECT_TRUE(IsNumber(raw));
  // nlohmann sees a binary value here, so its own is_number cannot be used on trees that may hold
  // raw numbers.
  EXPECT_FALSE(raw.is_number());
  EXPECT_EQ(NumberText(raw), "1.50");
  EXPECT_EQ(NumberText(nlohmann::json(2.0)), "2");
  EXPECT_EQ(NumberText(nlohmann::json(1e21)), "1e+21");
  EXPECT_EQ(NumberText(nlohmann::json("x")), "");
  // An ordinary number has no stored literal, so the result is empty even though the value is a
  // number.
  EXPECT_EQ(RawNumberText(nlohmann::json(1)), "");

  auto tree = Parse(R"({"a":[1,-2,1.5,18446744073709551615],"b":{"c":1e2}})", kRaw);
  ASSERT_TRUE(tree.has_value());
  auto native = ToNativeNumbers(*tree);
  ASSERT_TRUE(native.has_value());
  EXPECT_EQ((*native)["a"][0], 1);
  EXPECT_TRUE((*native)["a"][0].is_number_integer());
  EXPECT_EQ((*native)["a"][1], -2);
  EXPECT_EQ((*native)["a"][2], 1.5);
  EXPECT_TRUE((*native)["a"][3].is_number_unsigned());
  EXPECT_EQ((*native)["b"]["c"], 100.0);
  // One number without a double, even nested, makes the whole conversion fail.
  EXPECT_FALSE(ToNativeNumbers(nlohmann::json::array({MakeRawNumber("1e400")})).has_value());
}

TEST(ParsePlain, NlohmannSemanticsWithReadableError) {
  auto v = ParsePlain(R"({"a":[1,2.5]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"][1], 2.5);
  auto bad = ParsePlain("{x");
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 matches only at the start of the text, so the rest of nlohmann's message
  // is left open.
  EXPECT_EQ(bad.error().Text().rfind("parse error at line 1, column 2", 0), 0u)
      << bad.error().Text();
}

TEST(NumberReaders, PlatformRules) {
  int64_t i;
  EXPECT_TRUE(ParseInt64("+5", i));
  EXPECT_EQ(i, 5);
  EXPECT_FALSE(ParseInt64("5.0", i));
  EXPECT_FALSE(ParseInt64("", i));
  EXPECT_FALSE(ParseInt64("-", i));
  EXPECT_FALSE(ParseInt64("9223372036854775808", i));
  uint64_t u;
  // Unlike the signed reader above, the unsigned one takes no plus sign.
  EXPECT_FALSE(ParseUint64("+5", u));
  EXPECT_FALSE(ParseUint64("18446744073709551616", u));
  double d;
  // ".5" and "-1." are accepted here although the JSON number grammar has neither form, so this
  // reader cannot stand in for IsNumberLiteral.
  EXPECT_TRUE(ParseFloat64(".5", d));
  EXPECT_EQ(d, 0.5);
  EXPECT_TRUE(ParseFloat64("-1.", d));
  EXPECT_EQ(d, -1.0);
  EXPECT_FALSE(ParseFloat64("inf", d));
  EXPECT_FALSE(ParseFloat64("1e", d));
  EXPECT_TRUE(ParseFloat64("-1e-400", d));
  // A value too small for a double reads as zero but keeps its sign.
  EXPECT_TRUE(std::signbit(d));
  float f;
  // The largest float is about 3.4028e38, so 1e39 fails and 3.4e38 just fits.
  EXPECT_FALSE(ParseFloat32("1e39", f));
  EXPECT_TRUE(ParseFloat32("3.4e38", f));
}

}  // namespace
}  // namespace zelk::pkg::json
