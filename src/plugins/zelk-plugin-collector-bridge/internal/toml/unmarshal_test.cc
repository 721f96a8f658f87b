/*
 * Exercises the TOML reader and writer on small record types declared here. Each struct has a
 * TomlType overload, picked by its Tag, that ties field names to member pointers; Unmarshal and
 * Marshal work from that description. The first tests feed hand-written text to Unmarshal and
 * compare error texts, merged values and raw hook input. The last one sends a filled record
 * through Marshal and back, then parses the written text into a tree to look at its keys.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/encode.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/parse.h"

namespace zelk::plugins::bridge::toml {
namespace {

// A type with an UnmarshalTOML hook: it receives the TOML text of its value instead of a decoded
// value, and keeps a copy of it, since the argument is only a view.
struct Source {
  std::string text;
  Result<void> UnmarshalTOML(std::string_view t) {
    text = std::string(t);
    return {};
  }
};
// Registered without fields, because the hook takes the whole value.
const Type& TomlType(Tag<Source>) {
  static const Type& t = Record<Source>("toml.Source").Done();
  return t;
}

// The defaulted equality lets the tests compare whole records, so a field that was not reset shows
// up too.
struct Server {
  std::string host;
  int port = 0;
  bool operator==(const Server&) const = default;
};
const Type& TomlType(Tag<Server>) {
  static const Type& t = Record<Server>("toml.Server")
                             .Field("Host", &Server::host)
                             .Field("Port", &Server::port)
                             .Done();
  return t;
}

// Target of the error and merge tests, with one member for each rule: a narrow integer, lists, a
// hook, a table and an array of tables.
struct Settings {
  int8_t small = 0;
  int count = 0;
  std::vector<int> ids;
  std::vector<std::string> names;
  Source source;
  Server server;
  std::vector<Server> servers;
};
// The names given here are the ones in error texts, while keys may differ in case: `ids` in the
// text reaches "IDs" and is reported as toml.Settings.IDs.
const Type& TomlType(Tag<Settings>) {
  static const Type& t = Record<Settings>("toml.Settings")
                             .Field("Small", &Settings::small)
                             .Field("Count", &Settings::count)
                             .Field("IDs", &Settings::ids)
                             .Field("Names", &Settings::names)
                             .Field("Source", &Settings::source)
                             .Field("Server", &Settings::server)
                             .Field("Servers", &Settings::servers)
                             .Done();
  return t;
}

// Syntax errors and duplicate keys say "toml: line N", whereas errors met while filling the record
// say "toml: unmarshal: line N" and name the field or type. The two blank lines before `ids` make
// sure the line is counted and not just reported as 1.
TEST(Unmarshal, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"small = 300",
       "toml: unmarshal: line 1: toml.Settings.Small: value 300 is out of range for "
       "`int8` type"},
      {"\n\nids = [1, 2.0]",
       "toml: unmarshal: line 3: toml.Settings.IDs: array cannot contain multiple types"},
      {"[server]\nnope = 1",
       "toml: unmarshal: line 2: field corresponding to `nope' is not defined in `*toml.Server'"},
      {"x = [1 2]", "toml: line 1: parse error"},
      {"a = 1\na = 2", "toml: line 2: key `a' is in conflict with line 1"},
  };
  for (const auto& [text, want] : cases) {
    Settings s;
    Result<void> r = Unmarshal(text, &s);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Text(), want);
  }
  // A typed null pointer, so that the call still picks Settings as its target; it fails even
  // though the empty text has nothing to store.
  Settings* none = nullptr;
  Result<void> r = Unmarshal("", none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "toml: unmarshal: v must not be nil");
}

TEST(Unmarshal, Values) {
  Settings s;
  // Values present before decoding show what a document leaves alone and what it replaces.
  s.small = 1;
  s.names = {"keep"};
  s.server = Server{"old", 7};
  ASSERT_TRUE(Unmarshal("", &s).has_value());
  EXPECT_EQ(s.small, 1);

  // 127 is the largest int8 value, the counterpart of the 300 that fails above. A list holding
  // just one empty string leaves the names already there, as does the empty list further down.
  ASSERT_TRUE(Unmarshal("small = 127\nnames = [\"\"]\ncount = 2.0", &s).has_value());
  EXPECT_EQ(s.small, 127);
  EXPECT_EQ(s.count, 2);  // a whole float, as JSON numbers arrive
  EXPECT_EQ(s.names, std::vector<std::string>{"keep"});
  ASSERT_TRUE(Unmarshal("names = []", &s).has_value());
  EXPECT_EQ(s.names, std::vector<std::string>{"keep"});

  ASSERT_TRUE(Unmarshal("[server]\nhost = \"new\"\n", &s).has_value());
  // A table replaces the whole record: the old port 7 becomes 0 although the text names only the
  // host.
  EXPECT_EQ(s.server, (Server{"new", 0}));

  ASSERT_TRUE(Unmarshal("[[servers]]\nport = 1\n[[servers]]\nport = 2\n", &s).has_value());
  EXPECT_EQ(s.servers, (std::vector<Server>{{"", 1}, {"", 2}}));

  // Hooks see the value as written.
  const std::vector<std::pair<std::string, std::string>> raw = {
      {"source = \"a \\\"b\\\"\"", "\"a \\\"b\\\"\""},
      {"source = 'lit'", "'lit'"},
      {"source = 1_000", "1_000"},
      {"source = [1, [2]]", "[1, [2]]"},
  };
  for (const auto& [text, want] : raw) {
    ASSERT_TRUE(Unmarshal(text, &s).has_value()) << text;
    EXPECT_EQ(s.source.text, want);
  }
  // As the target itself, a hook type gets the entire document, line ends included.
  Source whole;
  ASSERT_TRUE(Unmarshal("a = 1\n[b]\nc = 2\n", &whole).has_value());
  EXPECT_EQ(whole.text, "a = 1\n[b]\nc = 2\n");
}

TEST(Unmarshal, MapOfDynamicValues) {
  std::map<std::string, Any> m;
  ASSERT_TRUE(Unmarshal("a = 2.0\nb = \"x\"\nc = [true, false]\nd = +1_000", &m).has_value());
  // Sprint prints the float 2.0 as "2", just like an integer, which is why the type of `a` is
  // checked separately.
  EXPECT_EQ(pkg::value::Sprint(
                Any(pkg::value::Map{{"a", m["a"]}, {"b", m["b"]}, {"c", m["c"]}, {"d", m["d"]}})),
            "map[a:2 b:x c:[true false] d:1000]");
  EXPECT_EQ(m["a"].type_name(), "float64");
}

// Used below as a direct member, a map value, an optional and a list element, so each way of
// nesting a table is covered.
struct Inner {
  std::string text;
  double ratio = 0;
  bool operator==(const Inner&) const = default;
};
const Type& TomlType(Tag<Inner>) {
  static const Type& t =
      Record<Inner>("toml.Inner").Field("Text", &Inner::text).Field("Ratio", &Inner::ratio).Done();
  return t;
}

struct Base {
  std::string address;
  bool operator==(const Base&) const = default;
};
const Type& TomlType(Tag<Base>) {
  static const Type& t = Record<Base>("toml.Base").Field("Address", &Base::address).Done();
  return t;
}

// One member for each kind of value that must survive the round trip; the defaulted equality
// compares them all at once.
struct Everything {
  Base base;
  std::string text;
  int64_t i = 0;
  uint32_t u = 0;
  float f32 = 0;
  double f64 = 0;
  bool on = false;
  TimePoint when = pkg::timefmt::kZeroTime;
  std::vector<std::string> texts;
  std::vector<std::vector<int>> nested;
  std::map<std::string, std::string> labels;
  std::map<std::string, Inner> by_name;
  std::optional<Inner> maybe;
  std::vector<Inner> list;
  Inner inner;
  int after = 0;
  bool operator==(const Everything&) const = default;
};
// Base is embedded rather than named, and two fields carry a doc text, so the written form has to
// stay readable with both.
const Type& TomlType(Tag<Everything>) {
  static const Type& t = Record<Everything>("toml.Everything")
                             .Embed(&Everything::base)
                             .Field("Text", &Everything::text, {.doc = "a text"})
                             .Field("I", &Everything::i)
                             .Field("U", &Everything::u)
                             .Field("F32", &Everything::f32)
                             .Field("F64", &Everything::f64)
                             .Field("On", &Everything::on)
                             .Field("When", &Everything::when)
                             .Field("Texts", &Everything::texts)
                             .Field("Nested", &Everything::nested)
                             .Field("Labels", &Everything::labels)
                             .Field("ByName", &Everything::by_name)
                             .Field("Maybe", &Everything::maybe)
                             .Field("List", &Everything::list)
                             .Field("Inner", &Everything::inner, {.doc = "inner one"})
                             .Field("After", &Everything::after)
                             .Done();
  return t;
}

// Fixed arrays are written but not read (the reader takes lists only), so they are left out here.
TEST(Marshal, ReadsBackAsWritten) {
  Everything v;
  v.base = Base{"base"};
  // Mixes quotes, backslashes, named and unnamed control characters, and code points of one to
  // four UTF-8 bytes, so that both escaping and plain copying are tried.
  v.text = "q\" b\\ \t\n\r\b\f \x01\x1f\x7f é \u00a0 \U0001F600";
  // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit in the
  // type before the minus sign is applied.
  v.i = -9223372036854775807 - 1;
  v.u = 4294967295u;
  v.f32 = 0.1f;
  v.f64 = 1e-300;
  v.on = true;
  v.when = *pkg::timefmt::ParseRFC3339Nano("2026-12-29T07:00:01.123456789+02:00");
  // An empty string among others is kept, unlike the list in the Values test that holds nothing
  // else.
  v.texts = {"a", "", "c"};
  v.nested = {{1, 2}, {}, {3}};
  // Keys with a space or a dot must be quoted; a bare dot.ted would be read as key `ted` inside
  // table `dot`.
  v.labels = {{"plain", "1"}, {"with space", "2"}, {"dot.ted", "3"}};
  v.by_name = {{"x", Inner{"in x", 1}}, {"y z", Inner{"in y", 2}}};
  v.maybe = Inner{"maybe", 3};
  v.list = {Inner{"l1", 4}, Inner{"l2", 5}};
  v.inner = Inner{"in", 8};
  // Registered behind the tables on purpose of order: in TOML a plain key below a table header
  // belongs to that table, so this value comes back only if it is written ahead of them.
  v.after = 9;
  Result<std::string> text = Marshal(v);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  Everything back;
  Result<void> r = Unmarshal(*text, &back);
  ASSERT_TRUE(r.has_value()) << r.error().Text() << "\n" << *text;
  EXPECT_EQ(back, v) << *text;

  // Bytes that are not UTF-8 come back as U+FFFD.
  Everything bad;
  bad.text = "a\xff";
  text = Marshal(bad);
  ASSERT_TRUE(text.has_value());
  // `back` still holds the values of the first round, so only the text is compared here.
  ASSERT_TRUE(Unmarshal(*text, &back).has_value()) << *text;
  EXPECT_EQ(back.text, "a\ufffd");

  // The tree's keys are the written names.
  Result<std::shared_ptr<ast::Table>> root = Parse(*Marshal(v));
  ASSERT_TRUE(root.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, e] : (*root)->Fields) keys.push_back(k);
  // Names are written in snake case, ByName as by_name, and the embedded Base appears as a table
  // of its own called `base`. The expected list is in sorted order, not in the order of
  // registration.
  EXPECT_EQ(keys, (std::vector<std::string>{"after", "base", "by_name", "f32", "f64", "i", "inner",
                                            "labels", "list", "maybe", "nested", "on", "text",
                                            "texts", "u", "when"}));
}

}  // namespace
}  // namespace zelk::plugins::bridge::toml
