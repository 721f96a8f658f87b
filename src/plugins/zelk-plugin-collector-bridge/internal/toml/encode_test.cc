/*
 * Compares the encoder's output and error messages with expected texts, mostly through the Marshal
 * template, while two tests call SnakeCase and QuoteString directly. Each sample struct is paired
 * with a TomlType overload that describes it once, in a function-local static, under declared
 * names whose snake-case forms turn up as keys. Most tests fill a struct, marshal it and compare
 * the whole text, so a change in field order, header form or number format shows up at once. The
 * samples use std::map, so entries are expected in key order.
 */
#include "plugins/zelk-plugin-collector-bridge/internal/toml/encode.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"

namespace zelk::plugins::bridge::toml {
namespace {

struct Host {
  std::string host;
};
const Type& TomlType(Tag<Host>) {
  static const Type& t = Record<Host>("toml.Host").Field("Host", &Host::host).Done();
  return t;
}

// Plain values, a list of records and a map in one record, so that lines, [[servers]] headers and
// a [tags] header appear together.
struct Layout {
  std::string name;
  int count = 0;
  std::vector<Host> servers;
  std::map<std::string, int> tags;
};
const Type& TomlType(Tag<Layout>) {
  static const Type& t = Record<Layout>("toml.Layout")
                             .Field("Name", &Layout::name)
                             .Field("Count", &Layout::count, {.doc = "how many"})
                             .Field("Servers", &Layout::servers)
                             .Field("Tags", &Layout::tags)
                             .Done();
  return t;
}

TEST(Marshal, PlainValuesThenTables) {
  // The tags are given as b, a, but std::map sorts them, so a=2 is expected first. The name holds
  // a quote and a line end, which must come out escaped for the value to stay on one line.
  Layout v{"a\"b\nc", 3, {{"x"}, {"y"}}, {{"b", 1}, {"a", 2}}};
  Result<std::string> text = Marshal(v);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text,
            "name=\"a\\\"b\\nc\"\n"
            "count=3 # how many\n"
            "[[servers]]\n"
            "host=\"x\"\n"
            "[[servers]]\n"
            "host=\"y\"\n"
            "[tags]\n"
            "a=2\n"
            "b=1\n");
  // Through any number of references.
  auto ref = std::make_unique<Layout>(v);
  // Marshal follows the unique_ptr to the record, so the text must equal that of the record
  // itself.
  EXPECT_EQ(Marshal(ref), text);
}

// Covers the scalar kinds and inline lists. The field none stays empty to show that a list without
// omitempty is still written, as [].
struct Scalars {
  bool on = false;
  int8_t i8 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::vector<int> list;
  std::vector<std::string> none;
  std::array<int, 2> fixed{};
  TimePoint when = pkg::timefmt::kZeroTime;
};
const Type& TomlType(Tag<Scalars>) {
  static const Type& t = Record<Scalars>("toml.Scalars")
                             .Field("On", &Scalars::on)
                             .Field("I8", &Scalars::i8)
                             .Field("I64", &Scalars::i64)
                             .Field("U64", &Scalars::u64)
                             .Field("F32", &Scalars::f32)
                             .Field("F64", &Scalars::f64)
                             .Field("List", &Scalars::list)
                             .Field("None", &Scalars::none)
                             .Field("Fixed", &Scalars::fixed)
                             .Field("When", &Scalars::when)
                             .Done();
  return t;
}

TEST(Marshal, ScalarForms) {
  Scalars v;
  v.on = true;
  v.i8 = -8;
  // The two extremes need separate signed and unsigned paths, since the uint64 maximum does not
  // fit in an int64.
  v.i64 = std::numeric_limits<int64_t>::min();
  v.u64 = std::numeric_limits<uint64_t>::max();
  // 0.1f is not exactly 0.1, and as a double it takes 17 digits to write. The 100 below shows the
  // other end, where one digit and an exponent are enough.
  v.f32 = 0.1f;
  v.f64 = 100;
  v.list = {1, 2, 3};
  v.fixed = {4, 5};
  // The offset is one hour ahead of UTC, so 07:32 must come out as 06:32 with a Z. The half second
  // stays as .5, without trailing zeros.
  Result<pkg::timefmt::TimePoint> when =
      pkg::timefmt::ParseRFC3339Nano("1979-05-27T07:32:00.5+01:00");
  ASSERT_TRUE(when.has_value());
  v.when = *when;
  Result<std::string> text = Marshal(v);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text,
            "on=true\n"
            "i8=-8\n"
            "i64=-9223372036854775808\n"
            "u64=18446744073709551615\n"
            "f32=1.0000000149011612e-01\n"
            "f64=1e+02\n"
            "list=[1,2,3]\n"
            "none=[]\n"
            "fixed=[4,5]\n"
            "when=1979-05-27T06:32:00.5Z\n");
}

TEST(Marshal, Floats) {
  // The exponent has a sign and at least two digits, as in 1e+00, and grows to three where needed,
  // as in -2.5e-300.
  const std::vector<std::pair<double, std::string>> cases = {
      {1, "1e+00"}, {1.5, "1.5e+00"},         {0.001, "1e-03"}, {123456789, "1.23456789e+08"},
      {0, "0e+00"}, {-2.5e-300, "-2.5e-300"},
  };
  for (const auto& [f, want] : cases) {
    Scalars v;
    v.f64 = f;
    Result<std::string> text = Marshal(v);
    ASSERT_TRUE(text.has_value());
    // The line ends on both sides make the search match a whole line, so extra digits after the
    // wanted text would fail. The leading one is there to be found because other fields come
    // before f64.
    EXPECT_NE(text->find("\nf64=" + want + "\n"), std::string::npos) << *text;
  }
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    Scalars v;
    v.f64 = bad;
    Result<std::string> text = Marshal(v);
    ASSERT_FALSE(text.has_value());
    // rfind with position 0 can match only at the start, so this fixes the prefix and leaves the
    // spelling of the value open.
    EXPECT_EQ(text.error().Text().rfind("toml: marshal: unsupported value: ", 0), 0u)
        << text.error().Text();
  }
}

TEST(Marshal, SnakeCase) {
  // Several cases show the limits of the word rules. TLSCA matches TLS, and the C and A left over
  // become words of their own. IDSQL holds two initialisms in a row. Max_Size keeps its own
  // underscore and gains another before the S, hence max__size. ÉtatX shows that case is changed
  // for letters outside ASCII too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Address", "address"},
      {"MaxLifetime", "max_lifetime"},
      {"UserID", "user_id"},
      {"APIKey", "api_key"},
      {"IDSQL", "id_sql"},
      {"IPAddress", "ip_address"},
      {"TLSCA", "tls_c_a"},
      {"HTTPServer", "httpserver"},
      {"Max_Size", "max__size"},
      {"UTF8Name", "utf8_name"},
      {"ÉtatX", "état_x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SnakeCase(in), out) << in;
}

TEST(Marshal, Quoting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain é", "\"plain é\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x07\x0b\x1f\x7f", 5), "\"\\u0000\\u0007\\u000b\\u001f\\u007f\""},
      {"nb\u00a0sp", "\"nb\\u00a0sp\""},
      {"bad\xff\xc3", "\"bad\\ufffd\\ufffd\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\U000e0001", "\"\\U000e0001\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(QuoteString(in), out) << in;
}

// The smallest table, with one key. Outer holds it directly, by reference, in a fixed array and in
// a list, so the same record is seen under different headers.
struct Inner {
  int value = 0;
};
const Type& TomlType(Tag<Inner>) {
  static const Type& t = Record<Inner>("toml.Inner").Field("Value", &Inner::value).Done();
  return t;
}

// Writes its own text.
struct Own {
  std::string text = "own";
  // The quotes are added here because the encoder copies this text verbatim. Setting text to
  // "fail" gives the error path.
  Result<std::string> MarshalTOML() const {
    if (text == "fail") return Fail("own failed");
    return "\"" + text + "\"";
  }
};
// No fields are described, so if this were treated as an ordinary record the output would have a
// bare [outer.own] header in place of a value.
const Type& TomlType(Tag<Own>) {
  static const Type& t = Record<Own>("toml.Own").Done();
  return t;
}

// Tables and plain values are mixed on purpose, with a map first. Written in declared order,
// after=1 would land below [outer.first] and read back as one of its keys.
struct Outer {
  std::map<std::string, int> first;
  int after = 1;
  Inner inner;
  std::unique_ptr<Inner> ref;
  std::array<Inner, 1> fixed{};
  Own own;
  TimePoint when = pkg::timefmt::kZeroTime;
  std::vector<Inner> empty;
};
const Type& TomlType(Tag<Outer>) {
  static const Type& t = Record<Outer>("toml.Outer")
                             .Field("First", &Outer::first)
                             .Field("After", &Outer::after)
                             .Field("Inner", &Outer::inner, {.doc = "nested"})
                             .Field("Ref", &Outer::ref)
                             .Field("Fixed", &Outer::fixed)
                             .Field("Own", &Outer::own)
                             .Field("When", &Outer::when)
                             .Field("Empty", &Outer::empty)
                             .Done();
  return t;
}

// Puts Outer one level down, so that the tables inside it need a dotted prefix.
struct Top {
  Outer outer;
};
const Type& TomlType(Tag<Top>) {
  static const Type& t = Record<Top>("toml.Top").Field("Outer", &Top::outer).Done();
  return t;
}

TEST(Marshal, FieldsArePlacedByTheirWrittenForm) {
  // The expected text has after, own and when directly below [outer], then the tables in declared
  // order. The doc of Inner stands above its header, and the empty list of records leaves no
  // trace.
  Top v;
  v.outer.first = {{"k", 1}};
  v.outer.ref = std::make_unique<Inner>(Inner{2});
  v.outer.fixed[0].value = 3;
  Result<std::string> text = Marshal(v);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text,
            "[outer]\n"
            "after=1\n"
            "own=\"own\"\n"
            "when=0001-01-01T00:00:00Z\n"
            "[outer.first]\n"
            "k=1\n"
            "# nested\n"
            "[outer.inner]\n"
            "value=0\n"
            "[outer.ref]\n"
            "value=2\n"
            "[[outer.fixed]]\n"
            "value=3\n");

  // The type's own error must come back unchanged through both levels of records, without a "toml:
  // marshal:" prefix.
  v.outer.own.text = "fail";
  text = Marshal(v);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Text(), "own failed");
}

struct Service {
  std::string address;
};
const Type& TomlType(Tag<Service>) {
  static const Type& t =
      Record<Service>("inputs.Service").Field("Address", &Service::address).Done();
  return t;
}

// The tags cover an option with no name, which falls back to the snake-case name, a name with an
// option, a name alone, and "-".
struct Tagged {
  Service service;
  int zero = 0;
  std::string empty;
  bool off = false;
  std::unique_ptr<int> absent;
  std::vector<int> no_list;
  std::map<std::string, int> no_map;
  int set = 5;
  int skipped = 9;
  int renamed = 7;
  int lower = 1;
};
const Type& TomlType(Tag<Tagged>) {
  static const Type& t = Record<Tagged>("toml.Tagged")
                             .Embed(&Tagged::service)
                             .Field("Zero", &Tagged::zero, {.toml = ",omitempty"})
                             .Field("Empty", &Tagged::empty, {.toml = "e,omitempty"})
                             .Field("Off", &Tagged::off, {.toml = "off,omitempty"})
                             .Field("Absent", &Tagged::absent, {.toml = "absent,omitempty"})
                             .Field("NoList", &Tagged::no_list, {.toml = "l,omitempty"})
                             .Field("NoMap", &Tagged::no_map, {.toml = "m,omitempty"})
                             .Field("Set", &Tagged::set, {.toml = "set,omitempty"})
                             .Field("Skipped", &Tagged::skipped, {.toml = "-"})
                             .Field("Renamed", &Tagged::renamed, {.toml = "new_name"})
                             .Field("lower", &Tagged::lower)
                             .Done();
  return t;
}

TEST(Marshal, TagsOmitEmptyAndEmbedded) {
  Tagged v;
  Result<std::string> text = Marshal(v);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  // Only set and new_name remain among the plain lines: the zero values have omitempty, skipped
  // has "-", and lower is left out as not exported. The embedded service is declared first but is
  // a table, so it goes last, and its empty address is written because it has no omitempty.
  EXPECT_EQ(*text, "set=5\nnew_name=7\n[service]\naddress=\"\"\n");
  v.zero = 1;
  // A reference to 0 is not an absent one, and a list holding 0 is not an empty one, so omitempty
  // keeps both.
  v.absent = std::make_unique<int>(0);
  v.no_list = {0};
  text = Marshal(v);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "zero=1\nabsent=0\nl=[0]\nset=5\nnew_name=7\n[service]\naddress=\"\"\n");
}

struct Dynamic {
  Any any;
  std::vector<Any> list;
  std::map<std::string, Any> map;
};
const Type& TomlType(Tag<Dynamic>) {
  static const Type& t = Record<Dynamic>("toml.Dynamic")
                             .Field("Any", &Dynamic::any, {.doc = "no comment for it"})
                             .Field("List", &Dynamic::list)
                             .Field("Map", &Dynamic::map)
                             .Done();
  return t;
}

TEST(Marshal, Interfaces) {
  Dynamic v;
  // Boolean, signed, unsigned, float and text in one list; 0.5f comes out as 5e-01. The field any
  // stays empty, so neither its key nor its doc may appear.
  v.list = {Any(true), Any(int8_t{-1}), Any(uint16_t{2}), Any(0.5f), Any("s")};
  // The space keeps "b key" from being a bare key, so it is quoted in the output. It sorts after
  // a.
  v.map = {{"b key", Any(int64_t{1})}, {"a", Any(2.0)}};
  Result<std::string> text = Marshal(v);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, "list=[true,-1,2,5e-01,\"s\"]\n[map]\na=2e+00\n\"b key\"=1\n");

  // The list has no accepted kind, and the other two carry type names that are not accepted: a
  // text named inputs.Name is refused although a plain string would pass. The message begins with
  // the key, any, and ends with the printed value.
  const std::vector<std::pair<Any, std::string>> bad = {
      {Any(pkg::value::List{Any(1), Any(2)}), "[1 2]"},
      {Any::Named(Any("x"), "inputs.Name"), "x"},
      {Any::Stringer("1979-05-27T07:32:00Z", "time.Time"), "1979-05-27T07:32:00Z"},
  };
  for (const auto& [held, shown] : bad) {
    Dynamic d;
    d.any = held;
    text = Marshal(d);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().Text(),
              "name: any, err: toml: marshal: unable to detect a type of value `" + shown + "'");
  }
}

// With all its fields empty this record can be written, so each case below spoils one field and
// the error must come from that field.
struct Unwritable {
  std::vector<std::map<std::string, int>> maps;
  std::vector<std::vector<Inner>> lists;
  std::vector<std::unique_ptr<int>> refs;
  std::vector<std::unique_ptr<Inner>> record_refs;
  std::vector<Any> anys;
  std::map<std::string, int> keys;
};
const Type& TomlType(Tag<Unwritable>) {
  static const Type& t = Record<Unwritable>("toml.Unwritable")
                             .Field("Maps", &Unwritable::maps)
                             .Field("Lists", &Unwritable::lists)
                             .Field("Refs", &Unwritable::refs)
                             .Field("RecordRefs", &Unwritable::record_refs)
                             .Field("Anys", &Unwritable::anys)
                             .Field("Keys", &Unwritable::keys)
                             .Done();
  return t;
}

TEST(Marshal, WhatHasNoTomlFormFails) {
  // One empty element is enough to fail. A map or a list of records inside a list is refused
  // before its size is looked at, and the new pointers and the interface value are absent ones. A
  // list of absent numbers is reported by element type, a list of absent records by list type and
  // key. The last two keys fail because quoted keys have no escapes.
  const std::vector<std::pair<std::function<void(Unwritable&)>, std::string>> cases = {
      {[](Unwritable& u) { u.maps.emplace_back(); },
       "toml: marshal: a list of `map[string]int' cannot be written"},
      {[](Unwritable& u) { u.lists.emplace_back(); },
       "toml: marshal: a list of `[]toml.Inner' cannot be written"},
      {[](Unwritable& u) { u.refs.emplace_back(); },
       "toml: marshal: a list of `*int' holds an absent value"},
      {[](Unwritable& u) { u.record_refs.emplace_back(); },
       "toml: marshal: `[]*toml.Inner' holds an absent value in `record_refs'"},
      {[](Unwritable& u) { u.anys.emplace_back(); },
       "toml: marshal: a list holds an empty interface value"},
      {[](Unwritable& u) { u.keys["a\"b"] = 1; },
       "toml: marshal: key \"a\\\"b\" cannot be written"},
      {[](Unwritable& u) { u.keys["a\nb"] = 1; }, "toml: marshal: key \"a\\nb\" cannot be written"},
  };
  for (const auto& [make, want] : cases) {
    Unwritable u;
    make(u);
    Result<std::string> text = Marshal(u);
    ASSERT_FALSE(text.has_value()) << want;
    EXPECT_EQ(text.error().Text(), want);
  }

  // An int is turned down in Marshal itself, before any encoding starts.
  int n = 1;
  Result<std::string> text = Marshal(n);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Text(), "toml: marshal: only records can be written, not `int'");
  // The message carries the star of the pointer type, since Marshal keeps the name it had before
  // following references.
  std::unique_ptr<Inner> absent;
  text = Marshal(absent);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Text(), "toml: marshal: cannot write an absent `*toml.Inner'");
}

}  // namespace
}  // namespace zelk::plugins::bridge::toml
