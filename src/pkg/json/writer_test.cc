/*
 * Checks the JSON writer byte for byte, first through its static append functions, then through
 * whole records, value trees and the indenter. Expected texts are spelled out in full, so a change
 * in spacing, member order or number form makes a test fail. Str and WritePlugin are small helpers
 * that turn one call into one text; the tests share no mutable state and can run in any order.
 * Finish takes its writer as an rvalue, so a writer is given up at that call and not used again.
 */
#include "pkg/json/writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/json/json.h"

namespace zelk::pkg::json {
namespace {

// Starts from an empty string, so the result holds just what AppendString added, both quotes
// included.
std::string Str(std::string_view s, bool html = true) {
  std::string out;
  Writer::AppendString(out, s, html);
  return out;
}

// Where the expected side is a raw literal, a backslash in it is a real backslash of the output;
// the input side uses ordinary literals whose escapes are resolved at compile time. The control
// character input needs its explicit length of 5, because it begins with a zero byte that would
// otherwise end it.
TEST(WriterString, EscapingTable) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\n\r\t", R"("\n\r\t")"},
      // Other control characters, backspace and form feed included, take the long form.
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\u2028sep\u2029end", R"("line\u2028sep\u2029end")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      // Invalid UTF-8: each byte that does not start a valid sequence is one U+FFFD.
      {"a\xff", R"("a\ufffd")"},
      {"\xc3", R"("\ufffd")"},                                // truncated two-byte sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated three-byte sequence
      {"\xe2\x28\xa1", R"("\ufffd(\ufffd")"},                 // bad continuation
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong three-byte form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate encoded in UTF-8
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\x80x", R"("\ufffdx")"},                              // lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.out) << c.in;
}

TEST(WriterString, HtmlEscapingCanBeOff) {
  EXPECT_EQ(Str("<a&b>", false), R"("<a&b>")");
  // Line separators are escaped even with HTML escaping off, as the flag covers just the three
  // HTML characters.
  EXPECT_EQ(Str("\u2028", false), R"("\u2028")");
}

// The rows sit on both sides of each switch of form: 1e-6 is still plain and 1e-7 is not, 1e20 is
// plain and 1e21 is not. The input 9007199254740993 is 2^53 + 1, which a double cannot hold, so
// the literal itself is already rounded to the even neighbour ending in 2.
TEST(WriterNumber, FloatTable) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {2.0, "2"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e21, "1.2345e+21"},
      {123456789012345678901.0, "123456789012345680000"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.25, "-1.25"},
      {3.14159, "3.14159"},
      {1e6, "1000000"},
      {123456.789, "123456.789"},
      {0.000123, "0.000123"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(Writer::AppendDouble(out, c.in));
    EXPECT_EQ(out, c.out) << c.out;
    // The text reads back to the same value.
    double back = std::strtod(out.c_str(), nullptr);
    // Negative and positive zero compare equal here, so the sign of "-0" is checked by the text
    // comparison above and not by this one.
    EXPECT_EQ(back, c.in) << c.out;
  }
}

// Widening 0.1f to a double first would give 0.10000000149011612, so the float path needs its own
// shortest form. The text is cleared between cases because the function appends.
TEST(WriterNumber, Float32UsesItsOwnShortestForm) {
  std::string out;
  ASSERT_TRUE(Writer::AppendFloat32(out, 0.1f));
  EXPECT_EQ(out, "0.1");
  out.clear();
  ASSERT_TRUE(Writer::AppendFloat32(out, 1e-7f));
  EXPECT_EQ(out, "1e-7");
  out.clear();
  ASSERT_TRUE(Writer::AppendFloat32(out, 16777216.0f));
  EXPECT_EQ(out, "16777216");
}

TEST(WriterNumber, IntegersAreExact) {
  Writer w;
  w.BeginArray()
      .Int(std::numeric_limits<int64_t>::min())
      .Int(std::numeric_limits<int64_t>::max())
      .Uint(std::numeric_limits<uint64_t>::max())
      .Int(0)
      .EndArray();
  EXPECT_EQ(*std::move(w).Finish(),
            "[-9223372036854775808,9223372036854775807,18446744073709551615,0]");
}

TEST(WriterNumber, NonFiniteFloatsAreErrors) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Writer w;
    // The chain goes on after the bad value: later calls on a failed writer are allowed, and
    // Finish still returns the error of the field that caused it.
    w.BeginObject().Field("a", 1).Field("f", c.v).EndObject();
    EXPECT_FALSE(w.ok());
    auto r = std::move(w).Finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // The same value inside a tree takes the route through Marshal and must end in the same error.
  auto m = Marshal(nlohmann::json{{"x", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "json: unsupported value: NaN");
}

struct Plugin {
  std::string name;
  int64_t version = 0;
  std::string uri;
  std::vector<std::string> tags;
  std::optional<std::string> binary;
  double load_timeout = 0;
  bool signed_ = false;
};

// Dereferences the result of Finish without a test, so it is meant for finite timeouts. "tags"
// goes through Field, which is why an empty list shows up as [] instead of being left out.
std::string WritePlugin(const Plugin& p, WriterOptions options = {}) {
  Writer w(std::move(options));
  w.BeginObject()
      .Field("name", p.name)
      .Field("version", p.version)
      .FieldOmitEmpty("uri", p.uri)
      .Field("tags", p.tags)
      .FieldOmitEmpty("binary", p.binary)
      .FieldOmitEmpty("load_timeout", p.load_timeout)
      .FieldOmitEmpty("signed", p.signed_)
      .EndObject();
  return *std::move(w).Finish();
}

TEST(WriterRecord, FieldsInDeclaredOrderWithOmitEmpty) {
  Plugin p;
  p.name = "cpu";
  p.version = 2;
  p.tags = {"a", "b"};
  EXPECT_EQ(WritePlugin(p), R"({"name":"cpu","version":2,"tags":["a","b"]})");
  p.uri = "http://x";
  // An optional counts as empty when it holds no value, so an empty text inside it is still
  // written as "binary":"".
  p.binary = "";
  p.load_timeout = 1.5;
  p.signed_ = true;
  EXPECT_EQ(WritePlugin(p),
            R"({"name":"cpu","version":2,"uri":"http://x","tags":["a","b"],"binary":"",)"
            R"("load_timeout":1.5,"signed":true})");
}

TEST(WriterRecord, Indented) {
  Plugin p;
  p.name = "cpu";
  p.version = 2;
  p.tags = {"a"};
  EXPECT_EQ(WritePlugin(p, IndentedOptions()),
            "{\n  \"name\": \"cpu\",\n  \"version\": 2,\n  \"tags\": [\n    \"a\"\n  ]\n}");
  Plugin empty;
  EXPECT_EQ(WritePlugin(empty, IndentedOptions()),
            "{\n  \"name\": \"\",\n  \"version\": 0,\n  \"tags\": []\n}");
}

TEST(WriterRecord, PutContainers) {
  std::map<std::string, std::vector<int>> m{{"b", {1, 2}}, {"a", {}}};
  Writer w;
  w.BeginObject().Field("m", m).Field("o", std::optional<int>()).Field("c", "x<y").EndObject();
  EXPECT_EQ(*std::move(w).Finish(), R"({"m":{"a":[],"b":[1,2]},"o":null,"c":"x\u003cy"})");
}

// Two ways to break the nesting: a key left without its value, and an array closed as an object.
// Both surface as an error at Finish.
TEST(WriterRecord, MisuseIsAnError) {
  Writer w;
  w.BeginObject().Key("a");
  EXPECT_FALSE(std::move(w).Finish().has_value());
  Writer w2;
  w2.BeginArray().EndObject();
  EXPECT_FALSE(std::move(w2).Finish().has_value());
}

// Constant keys give the bytes Key gives, in every layout, and are refused where Key is.
TEST(WriterRecord, ConstKeysWriteWhatKeyWrites) {
  for (const WriterOptions& options :
       {WriterOptions{}, IndentedOptions(), WriterOptions{.escape_html = false, .indent = ""}}) {
    Writer keyed(options);
    keyed.BeginObject().Field("id", "a\"b").Key("nested").BeginObject();
    keyed.FieldOmitEmpty("zero", 0).FieldOmitEmpty("n", 3).Field("x-y_z 1.2", true);
    keyed.EndObject().Key("").Null().EndObject();
    Writer plain(options);
    plain.BeginObject().ConstField("id", "a\"b").ConstKey("nested").BeginObject();
    plain.ConstFieldOmitEmpty("zero", 0).ConstFieldOmitEmpty("n", 3).ConstField("x-y_z 1.2", true);
    plain.EndObject().ConstKey("").Null().EndObject();
    EXPECT_EQ(*std::move(plain).Finish(), *std::move(keyed).Finish()) << options.indent.size();
  }
  Writer outside;
  outside.BeginArray().ConstKey("a");
  EXPECT_FALSE(std::move(outside).Finish().has_value());
  Writer twice;
  twice.BeginObject().ConstKey("a").ConstKey("b");
  EXPECT_FALSE(std::move(twice).Finish().has_value());
}

TEST(MarshalTree, SortedKeysAndIndent) {
  // nlohmann::json reads a braced list as an object when each element is a pair that starts with a
  // text, and as an array otherwise. So the value of "a" becomes an object, while {true, false}
  // stays an array.
  nlohmann::json v = {{"z", 1},
                      {"a", {{"y", nullptr}, {"b", {true, false}}}},
                      {"m", "<&>"},
                      {"e", nlohmann::json::object()},
                      {"l", nlohmann::json::array()}};
  EXPECT_EQ(*Marshal(v),
            R"({"a":{"b":[true,false],"y":null},"e":{},"l":[],"m":"\u003c\u0026\u003e","z":1})");
  EXPECT_EQ(*MarshalIndent(v), R"({
  "a": {
    "b": [
      true,
      false
    ],
    "y": null
  },
  "e": {},
  "l": [],
  "m": "\u003c\u0026\u003e",
  "z": 1
})");
  EXPECT_EQ(*Marshal(nlohmann::json(2.0)), "2");
  EXPECT_EQ(*Marshal(nlohmann::json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
}

TEST(MarshalTree, RawNumbersKeepTheirDigits) {
  // Neither number would survive a double: 1.50 would lose its last zero and 1e400 is beyond the
  // range. Below, the malformed "1." is reported by Marshal, when the tree is written.
  nlohmann::json v = {{"a", MakeRawNumber("1.50")}, {"b", {MakeRawNumber("1e400")}}};
  EXPECT_EQ(*Marshal(v), R"({"a":1.50,"b":[1e400]})");
  auto bad = Marshal(nlohmann::json{{"a", MakeRawNumber("1.")}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), R"(json: invalid number literal "1.")");
  // A binary value has no JSON form, so writing one has to fail.
  auto bin = Marshal(nlohmann::json::binary({1, 2}));
  ASSERT_FALSE(bin.has_value());
}

TEST(IndentTest, LaysOutEveryLevelAlike) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,null]})", "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ]\n}"},
      {R"({"e":{},"l":[],"s":[ ]})", "{\n  \"e\": {},\n  \"l\": [],\n  \"s\": []\n}"},
      // Texts stay as they are: brackets, commas, colons and escaped quotes inside them.
      {R"(["{a:[1,2]}","q\"{,"])", "[\n  \"{a:[1,2]}\",\n  \"q\\\"{,\"\n]"},
      // A piece laid out already (raw JSON in a compact text) comes out like the rest.
      {"{\"w\":{\n    \"x\": [ 1 ]\n}}", "{\n  \"w\": {\n    \"x\": [\n      1\n    ]\n  }\n}"},
      {"7", "7"},
      {"{}", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Indent(c.in, "  "), c.out) << c.in;
  }
}

}  // namespace
}  // namespace zelk::pkg::json

namespace zelk::pkg::json {
namespace {

// Texts are scanned eight bytes at a time: a byte that needs escaping is found at every place
// of a long text, and the plain runs around it are copied whole.
TEST(WriterLongTexts, EscapesAtEveryPosition) {
  struct Case {
    std::string byte;
    std::string html;   // written with HTML escaping
    std::string plain;  // without
  };
  const Case cases[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {std::string(1, '\x01'), "\\u0001", "\\u0001"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"<", "\\u003c", "<"},
      {">", "\\u003e", ">"},
      {"&", "\\u0026", "&"},
      {"\x7f", "\x7f", "\x7f"},
      {"é", "é", "é"},
      {"\xff", "\\ufffd", "\\ufffd"},
      {"\xe2\x80\xa8", "\\u2028", "\\u2028"},
      {" ", " ", " "},
  };
  const std::string plain = "abcdefghijklmnopqrstuvwx";
  for (const Case& c : cases) {
    // The plain text has 24 letters, three groups of eight, and `at` runs from 0 to 24. The byte
    // under test thus lands on each offset within a group, at both ends of the text and, for
    // longer sequences, across a group boundary: at 7, a three-byte sequence fills positions 7 to
    // 9.
    for (size_t at = 0; at <= plain.size(); ++at) {
      const std::string text = plain.substr(0, at) + c.byte + plain.substr(at);
      std::string html, raw;
      Writer::AppendString(html, text, true);
      Writer::AppendString(raw, text, false);
      EXPECT_EQ(html, "\"" + plain.substr(0, at) + c.html + plain.substr(at) + "\"")
          << "byte " << int(static_cast<unsigned char>(c.byte[0])) << " at " << at;
      EXPECT_EQ(raw, "\"" + plain.substr(0, at) + c.plain + plain.substr(at) + "\"")
          << "byte " << int(static_cast<unsigned char>(c.byte[0])) << " at " << at;
    }
  }
}

TEST(WriterInto, ReusesTheBufferItIsHanded) {
  std::string buffer;
  // The large capacity puts the text on the heap. A short string may live inside the string object
  // itself, and its address would then change with each move, so the pointer comparison at the end
  // would prove nothing.
  buffer.reserve(4096);
  buffer = "old text";
  const char* storage = buffer.data();
  Writer w = Writer::Into(std::move(buffer));
  w.BeginObject().Field("a", 1).EndObject();
  auto text = std::move(w).Finish();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"a":1})");
  EXPECT_EQ(text->data(), storage);
}

}  // namespace
}  // namespace zelk::pkg::json
