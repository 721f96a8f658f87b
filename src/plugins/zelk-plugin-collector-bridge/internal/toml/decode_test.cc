/*
 * Checks decoding at three levels: key lookup with FindField, hand-built syntax trees passed to
 * UnmarshalTable, and TOML text that goes through the parser first. The tree builders at the top
 * put together nodes with chosen lines and source text, so a case can state exactly which line an
 * error names and which text a hook receives. Settings and the smaller records are the
 * destinations, each described once by a TomlType function whose registered names reappear in the
 * expected messages. The last group writes a record with Marshal and reads it back, tying encoder
 * and decoder together.
 */
#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/encode.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/parse.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/titlecase.h"

namespace zelk::plugins::bridge::toml {
namespace {

// Tree builders: nodes as the parser makes them, with their source text.
std::u32string U32(std::string_view s) {
  std::u32string out;
  // Widens byte by byte without decoding UTF-8, which is enough for the ASCII sources used here.
  // The cast matters where char is signed: byte 0xFF would otherwise turn into 0xFFFFFFFF instead
  // of 0xFF.
  for (char c : s) out.push_back(static_cast<unsigned char>(c));
  return out;
}

// Common maker of the scalar nodes. `value` is the text the decoder converts and `source` the text
// a hook receives; among the callers below they differ for strings alone, where the source has
// quotes.
template <typename Node>
std::shared_ptr<ast::Value> Scalar(std::string value, std::string source) {
  return std::make_shared<Node>(ast::Position{}, std::move(value), ast::Text(U32(source)));
}
std::shared_ptr<ast::Value> Int(std::string v) { return Scalar<ast::Integer>(v, v); }
std::shared_ptr<ast::Value> Float(std::string v) { return Scalar<ast::Float>(v, v); }
std::shared_ptr<ast::Value> Bool(std::string v) { return Scalar<ast::Boolean>(v, v); }
std::shared_ptr<ast::Value> Time(std::string v) { return Scalar<ast::Datetime>(v, v); }
// Adds the quotes but escapes nothing, so `v` should hold no quote or backslash if the source is
// to be valid TOML.
std::shared_ptr<ast::Value> Str(std::string v) { return Scalar<ast::String>(v, "\"" + v + "\""); }
// The elements go in as given, so mixed kinds can be built on purpose. The default source does for
// fields without a hook; a case that reads the source back passes its own.
std::shared_ptr<ast::Value> Arr(std::vector<std::shared_ptr<ast::Value>> elems,
                                std::string source = "[...]") {
  auto a = std::make_shared<ast::Array>();
  a->Value = std::move(elems);
  a->Data = ast::Text(U32(source));
  return a;
}

// One member of a table under construction. The field holds a pair, a sub-table or a list of
// tables, made by KV, Sub and List.
struct Entry {
  std::string key;
  ast::Field field;
};

// `line` is what errors about the table itself report, while each pair carries its own. `source`
// matters when the table is handed to a type that decodes itself.
std::shared_ptr<ast::Table> Tab(std::vector<Entry> entries, int64_t line = 1,
                                std::string source = "") {
  auto t = std::make_shared<ast::Table>();
  t->Line = line;
  t->Data = ast::Text(U32(source));
  for (auto& e : entries) t->Fields.emplace(e.key, std::move(e.field));
  return t;
}
Entry KV(std::string key, std::shared_ptr<ast::Value> v, int64_t line = 1) {
  auto kv = std::make_shared<ast::KeyValue>();
  // Copied here, because the key is needed again for the Entry and is moved only in the return.
  kv->Key = key;
  kv->Value = std::move(v);
  kv->Line = line;
  return Entry{std::move(key), kv};
}
Entry Sub(std::string key, std::shared_ptr<ast::Table> t) { return Entry{std::move(key), t}; }
Entry List(std::string key, ast::TableList tables) { return Entry{std::move(key), tables}; }

// Remembers the text it was decoded from.
struct Raw {
  std::string text;
  Result<void> UnmarshalTOML(std::string_view t) {
    // The comparison includes the quotes, since the hook receives source text: Str("fail") arrives
    // as six characters. On this path `text` keeps its former content.
    if (t == "\"fail\"") return Fail("no good");
    // Makes its own copy, so the record does not depend on how long the viewed buffer lives.
    text = std::string(t);
    return {};
  }
};
// The description is a function-local static: it is built on the first call, once even if several
// threads arrive together, and later calls return the same object. No field is registered, so any
// pair decoded into a Raw by name would fail.
const Type& TomlType(Tag<Raw>) {
  static const Type& t = Record<Raw>("toml.Raw").Done();
  return t;
}

// Equality lets whole records and lists of them be compared in one expectation.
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

// Embedded into Settings, so that its fields can be reached by keys of the outer table.
struct Common {
  std::string address;
  int timeout = 0;
};
const Type& TomlType(Tag<Common>) {
  static const Type& t = Record<Common>("toml.Common")
                             .Field("Address", &Common::address)
                             .Field("Timeout", &Common::timeout)
                             .Done();
  return t;
}

// Has a field for each kind of destination: narrow and wide numbers, lists, maps, owned and
// optional records, a dynamic value and types with a hook. Cases start from a fresh object or set
// the old values they rely on.
struct Settings {
  Common common;
  int max_connections = 0;
  // Has a tag, so the key `max_conn` reaches it although its declared name is unrelated.
  int tagged = 0;
  int8_t small = 0;
  uint16_t port = 0;
  uint64_t big = 0;
  int64_t wide = 0;
  float f32 = 0;
  double f64 = 0;
  bool on = false;
  std::string name;
  TimePoint when{};
  std::vector<int64_t> ids;
  std::vector<std::string> names;
  // A fixed array is not a list to the decoder, so arrays and arrays of tables aimed at it are
  // refused.
  std::array<int, 2> pair{};
  std::map<std::string, int> tags;
  std::map<std::string, Server> by_name;
  Server server;
  std::unique_ptr<Server> extra;
  std::vector<Server> servers;
  std::vector<std::unique_ptr<Server>> server_refs;
  Any any;
  Raw raw;
  std::optional<Raw> maybe_raw;
  // Registered below under two names, `hidden` and `_hidden`, neither of which may be found by a
  // key.
  int hidden = 0;
};
// The first argument of each Field is the declared name that keys are matched against and errors
// print, not the C++ member name: IDs stands for `ids`.
const Type& TomlType(Tag<Settings>) {
  static const Type& t = Record<Settings>("toml.Settings")
                             .Embed(&Settings::common)
                             .Field("MaxConnections", &Settings::max_connections)
                             .Field("Tagged", &Settings::tagged, {.toml = "max_conn,omitempty"})
                             .Field("Small", &Settings::small)
                             .Field("Port", &Settings::port)
                             .Field("Big", &Settings::big)
                             .Field("Wide", &Settings::wide)
                             .Field("F32", &Settings::f32)
                             .Field("F64", &Settings::f64)
                             .Field("On", &Settings::on)
                             .Field("Name", &Settings::name)
                             .Field("When", &Settings::when)
                             .Field("IDs", &Settings::ids)
                             .Field("Names", &Settings::names)
                             .Field("Pair", &Settings::pair)
                             .Field("Tags", &Settings::tags)
                             .Field("ByName", &Settings::by_name)
                             .Field("Server", &Settings::server)
                             .Field("Extra", &Settings::extra)
                             .Field("Servers", &Settings::servers)
                             .Field("ServerRefs", &Settings::server_refs)
                             .Field("Any", &Settings::any)
                             .Field("Raw", &Settings::raw)
                             .Field("MaybeRaw", &Settings::maybe_raw)
                             .Field("hidden", &Settings::hidden)
                             .Field("_hidden", &Settings::hidden)
                             .Done();
  return t;
}

// Decodes the one pair `key` = `v` (line 1) into `s`.
Result<void> DecodePair(Settings& s, const std::string& key, std::shared_ptr<ast::Value> v) {
  return UnmarshalTable(*Tab({KV(key, std::move(v))}), &s);
}

TEST(FindField, KeysFindTheirFields) {
  struct Case {
    std::string key;
    bool found;
    std::string name;
  };
  // MAXCONNECTIONS misses because lookup does not ignore case: the lower-cased name is
  // `maxconnections`, and none of the forms derived from the key equals `MaxConnections`. The
  // empty key and `_` both lead to an empty candidate, which must not match anything.
  const std::vector<Case> cases = {
      {"maxconnections", true, "MaxConnections"},   // its declared name lower-cased
      {"max_connections", true, "MaxConnections"},  // camel case, second pass
      {"MAXCONNECTIONS", false, ""},
      {"max_conn", true, "Tagged"},  // the tag, first pass
      {"tagged", true, "Tagged"},    // title-cased, second pass
      {"max-conn", false, ""},
      {"ids", true, "IDs"},
      {"by_name", true, "ByName"},
      {"address", true, "Address"},  // through the embedded record
      {"common", true, "Common"},    // the embedded record itself
      {"hidden", false, ""},         // not exported
      {"_hidden", false, ""},
      {"", false, ""},
      {"_", false, ""},
  };
  for (const auto& c : cases) {
    Settings s;
    FoundField f = FindField(PlaceOf(s), c.key);
    EXPECT_EQ(f.found, c.found) << c.key;
    // For a key that finds nothing the name must stay empty as well.
    EXPECT_EQ(f.name, c.name) << c.key;
  }
  Settings s;
  FoundField f = FindField(PlaceOf(s), "address");
  // Comparing addresses shows that the place points into this very object, even through the
  // embedded record, and not at a copy.
  EXPECT_EQ(f.place.ptr, &s.common.address);
  f = FindField(PlaceOf(s), "max_conn");
  EXPECT_EQ(f.place.ptr, &s.tagged);
  ASSERT_NE(f.info, nullptr);
  // The tag is kept whole, options included; splitting it is left to extractTag.
  EXPECT_EQ(f.info->toml_tag, "max_conn,omitempty");
}

// A tag takes the place of the lower-cased declared name in the first pass. So `maxconnections` no
// longer matches, while `max_connections` still does in the second pass, because its camel-cased
// form is the exact declared name.
TEST(FindField, TaggedFieldIsFoundByItsTagAndItsCamelCase) {
  struct Tagged {
    int max_connections = 0;
  };
  static const Type& type =
      Record<Tagged>("toml.Tagged")
          .Field("MaxConnections", &Tagged::max_connections, {.toml = "max_conn"})
          .Done();
  Tagged t;
  Place p{&type, &t};
  EXPECT_TRUE(FindField(p, "max_conn").found);
  EXPECT_EQ(FindField(p, "max_connections").name, "MaxConnections");
  EXPECT_FALSE(FindField(p, "maxconnections").found);
}

// Every thread keeps its own lookups of a record type; they must find the same fields.
TEST(FindField, SeveralThreadsLookUpTheSameType) {
  std::vector<std::thread> threads;
  // Shared by all the threads through a reference, so it must be atomic and must outlive them; the
  // joins below come before it is read.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; t++) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 300; i++) {
        // A new object each round, so a lookup that remembered an address instead of a field would
        // be caught by the pointer checks below.
        Settings s;
        // Runs through 50 unknown keys, each six times in 300 rounds, shifted by the thread
        // number. A miss must stay a miss when it is asked for again.
        const std::string key = "key_" + std::to_string((i + t) % 50);
        if (FindField(PlaceOf(s), key).found) wrong++;
        if (FindField(PlaceOf(s), "max_connections").place.ptr != &s.max_connections) wrong++;
        if (FindField(PlaceOf(s), "address").place.ptr != &s.common.address) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(FindField, MapTargetGivesANewValueNamedByTheKey) {
  std::map<std::string, int> m{{"a", 5}};
  FoundField f = FindField(PlaceOf(m), "a");
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.name, "a");
  // The entry in the map is 5, yet the place holds 0: lookup hands out a fresh element and does
  // not read the existing one. The pointer is good while `f` lives, since its owner holds the
  // value.
  EXPECT_EQ(*static_cast<int*>(f.place.ptr), 0);
  int x = 0;
  // An int has neither fields nor keys, so nothing is found and no error is raised.
  EXPECT_FALSE(FindField(PlaceOf(x), "a").found);
}

TEST(CaseHelpers, CamelCaseAndTags) {
  // Underscores split words and vanish, and empty words add nothing: `a__b` gives `AB`. The
  // accented case needs whole characters to be cased, not single bytes.
  const std::vector<std::pair<std::string, std::string>> camel = {
      {"", ""},
      {"_", ""},
      {"max_connections", "MaxConnections"},
      {"dsn", "Dsn"},
      {"a__b", "AB"},
      {"already_Camel", "AlreadyCamel"},
      {"_x_", "X"},
      {"élan_vital", "ÉlanVital"},
  };
  for (const auto& [in, out] : camel) EXPECT_EQ(toCamelCase(in), out) << in;

  // The split is at the first comma, so `name,omitempty,other` keeps `omitempty,other` as one
  // options text. Blanks around both halves are trimmed.
  const std::vector<std::tuple<std::string, std::string, std::string>> tags = {
      {"", "", ""},
      {"name", "name", ""},
      {" name , omitempty ", "name", "omitempty"},
      {"name,omitempty,other", "name", "omitempty,other"},
      {",omitempty", "", "omitempty"},
  };
  for (const auto& [tag, name, options] : tags) {
    EXPECT_EQ(extractTag(tag), std::make_pair(name, options)) << tag;
  }
}

TEST(UnmarshalTable, ScalarsGoIntoTheirFields) {
  Settings s;
  // 127 is the largest int8 and must still be accepted. `address` is not a field of Settings
  // itself and lands in the embedded record.
  auto t = Tab({KV("max_connections", Int("12")), KV("small", Int("127")), KV("port", Int("8080")),
                KV("big", Int("9223372036854775807")), KV("wide", Int("-5")),
                KV("f32", Float("1.5")), KV("f64", Float("-2.25")), KV("on", Bool("true")),
                KV("name", Str("x y")), KV("when", Time("1979-05-27T07:32:00Z")),
                KV("address", Str("db:5432")), KV("any", Int("7"))});
  ASSERT_TRUE(UnmarshalTable(*t, &s).has_value());
  EXPECT_EQ(s.max_connections, 12);
  EXPECT_EQ(s.small, 127);
  EXPECT_EQ(s.port, 8080);
  EXPECT_EQ(s.big, 9223372036854775807u);
  EXPECT_EQ(s.wide, -5);
  // Exact comparison is sound here, as 1.5 and -2.25 have exact binary forms.
  EXPECT_EQ(s.f32, 1.5f);
  EXPECT_EQ(s.f64, -2.25);
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.name, "x y");
  // Compared as UTC text, so the check does not depend on the local time zone.
  EXPECT_EQ(pkg::timefmt::FormatRFC3339(s.when, pkg::timefmt::Zone::kUTC), "1979-05-27T07:32:00Z");
  EXPECT_EQ(s.common.address, "db:5432");
  // A dynamic destination has no type of its own to convert to, so the integer arrives as int64.
  EXPECT_EQ(s.any.type_name(), "int64");
  EXPECT_EQ(s.any.AsInt(), 7);
}

TEST(UnmarshalTable, FloatsIntoIntegersAreCutWhenTheyFit) {
  struct Case {
    std::string key;
    std::string value;
    std::string error;  // empty: stored
  };
  // What counts is the value after cutting: 127.9 becomes 127 and fits int8, 128.0 does not;
  // 65535.5 fits uint16 as 65535. A negative float for an unsigned field has its own message,
  // printed with six decimals. 3.4e38 lies just below the largest float, about 3.4028e38.
  const std::vector<Case> cases = {
      {"max_connections", "2.0", ""},
      {"max_connections", "-2.9", ""},
      {"small", "127.9", ""},
      {"small", "128.0", "value 128 is out of range for `int8` type"},
      {"wide", "1e20", "value 1e+20 is out of range for `int64` type"},
      {"port", "65535.5", ""},
      {"port", "65536.0", "value 65536 is out of range for `uint16` type"},
      {"port", "-1.5", "cannot convert float (-1.500000) to uint"},
      {"f32", "1e39", "value 1e+39 is out of range for `float32` type"},
      {"f32", "3.4e38", ""},
      {"name", "1.0", "`string' is not float32 or float64"},
  };
  for (const auto& c : cases) {
    Settings s;
    Result<void> r = DecodePair(s, c.key, Float(c.value));
    if (c.error.empty()) {
      // The streamed operands are evaluated only if the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.key << "=" << c.value << ": " << r.error().Text();
    } else {
      // Looks up the declared name for the expected message, which prints `MaxConnections` and not
      // the key.
      FoundField f = FindField(PlaceOf(s), c.key);
      ASSERT_FALSE(r.has_value()) << c.key << "=" << c.value;
      EXPECT_EQ(r.error().Text(), "line 1: toml.Settings." + f.name + ": " + c.error);
    }
  }
  Settings s;
  ASSERT_TRUE(DecodePair(s, "max_connections", Float("-2.9")).has_value());
  // Cutting goes toward zero; rounding down would have given -3.
  EXPECT_EQ(s.max_connections, -2);
  ASSERT_TRUE(DecodePair(s, "port", Float("65535.5")).has_value());
  EXPECT_EQ(s.port, 65535);
}

TEST(UnmarshalTable, ValueErrorsNameLineRecordAndField) {
  struct Case {
    std::string key;
    std::shared_ptr<ast::Value> value;
    std::string error;
  };
  // The wording depends on the node: integer nodes complain that the field is no kind of int,
  // strings, booleans and times that their type is not assignable, arrays that the field is no
  // slice. Types appear under their described names, such as `float64' for a double and `[2]int'
  // for the fixed array. An unknown key has no field to name, so that message gives the key and
  // the record type instead.
  const std::vector<Case> cases = {
      {"small", Int("300"),
       "line 1: toml.Settings.Small: value 300 is out of range for `int8` type"},
      {"small", Int("-129"),
       "line 1: toml.Settings.Small: value -129 is out of range for `int8` type"},
      {"port", Int("-1"), "line 1: toml.Settings.Port: value -1 is out of range for `uint16` type"},
      {"port", Int("70000"),
       "line 1: toml.Settings.Port: value 70000 is out of range for `uint16` type"},
      {"name", Int("1"), "line 1: toml.Settings.Name: `string' is not any types of int"},
      {"f64", Int("1"), "line 1: toml.Settings.F64: `float64' is not any types of int"},
      {"max_connections", Str("1"),
       "line 1: toml.Settings.MaxConnections: `string' type is not assignable to `int' type"},
      {"name", Bool("true"),
       "line 1: toml.Settings.Name: `bool' type is not assignable to `string' type"},
      {"name", Time("1979-05-27T07:32:00Z"),
       "line 1: toml.Settings.Name: `time.Time' type is not assignable to `string' type"},
      {"ids", Arr({Int("1"), Float("2.0")}),
       "line 1: toml.Settings.IDs: array cannot contain multiple types"},
      {"ids", Arr({Str("a")}),
       "line 1: toml.Settings.IDs: `string' type is not assignable to `int64' type"},
      {"pair", Arr({Int("1"), Int("2")}),
       "line 1: toml.Settings.Pair: `[2]int' is not slice or interface"},
      {"name", Arr({Str("a")}), "line 1: toml.Settings.Name: `string' is not slice or interface"},
      // A pair that names a map field is a value like any other.
      {"tags", Str("a"),
       "line 1: toml.Settings.Tags: `string' type is not assignable to `map[string]int' type"},
      {"tags", Arr({Int("1")}),
       "line 1: toml.Settings.Tags: `map[string]int' is not slice or interface"},
      {"server", Int("1"), "line 1: toml.Settings.Server: `toml.Server' is not any types of int"},
      {"raw", Str("fail"), "line 1: toml.Settings.Raw: no good"},
      {"nope", Int("1"),
       "line 1: field corresponding to `nope' is not defined in `*toml.Settings'"},
  };
  for (const auto& c : cases) {
    Settings s;
    Result<void> r = DecodePair(s, c.key, c.value);
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(UnmarshalTable, ArraysReplaceListsUnlessEmpty) {
  Settings s;
  s.names = {"keep"};
  s.ids = {9};
  // An array with no elements does not clear the list. The next two calls show that a single
  // element with empty text counts as empty too, even an integer, which therefore succeeds instead
  // of failing to convert.
  ASSERT_TRUE(DecodePair(s, "names", Arr({})).has_value());
  ASSERT_TRUE(DecodePair(s, "names", Arr({Str("")})).has_value());
  ASSERT_TRUE(DecodePair(s, "ids", Arr({Int("")})).has_value());
  EXPECT_EQ(s.names, std::vector<std::string>{"keep"});
  EXPECT_EQ(s.ids, std::vector<int64_t>{9});

  ASSERT_TRUE(DecodePair(s, "names", Arr({Str("a"), Str("b")})).has_value());
  EXPECT_EQ(s.names, (std::vector<std::string>{"a", "b"}));
  // A failing element leaves the list as it was.
  ASSERT_FALSE(DecodePair(s, "ids", Arr({Int("1"), Int("x")})).has_value());
  EXPECT_EQ(s.ids, std::vector<int64_t>{9});

  // Into an interface: a list of dynamic values, nested arrays too.
  ASSERT_TRUE(DecodePair(s, "any", Arr({Arr({Int("1"), Int("2")}), Arr({Str("a")})})).has_value());
  EXPECT_EQ(pkg::value::Sprint(s.any), "[[1 2] [a]]");
}

TEST(UnmarshalTable, HooksGetTheSourceText) {
  Settings s;
  // The array's source is given explicitly because the hook's result is compared with it. The
  // optional starts empty and must be filled before its hook can run.
  auto t = Tab({KV("raw", Str("a b")), KV("maybe_raw", Arr({Int("1"), Int("2")}, "[1, 2]"))});
  ASSERT_TRUE(UnmarshalTable(*t, &s).has_value());
  EXPECT_EQ(s.raw.text, "\"a b\"");
  ASSERT_TRUE(s.maybe_raw.has_value());
  EXPECT_EQ(s.maybe_raw->text, "[1, 2]");

  // A destination that decodes itself gets the whole table's text, and nothing else is decoded.
  Raw whole;
  // Raw has no field called `name`, so this call would fail if the pairs were decoded as well as
  // the text handed over.
  ASSERT_TRUE(
      UnmarshalTable(*Tab({KV("name", Str("x"))}, 1, "name = \"x\"\n"), &whole).has_value());
  EXPECT_EQ(whole.text, "name = \"x\"\n");
}

TEST(UnmarshalTable, SubTablesReplaceRecordsAndMaps) {
  Settings s;
  // Old values are set first to tell replacing from merging. The table names only `host`, so
  // {"old", 5} must become {"new", 0}, not {"new", 5}.
  s.server = Server{"old", 5};
  s.max_connections = 3;
  s.tags = {{"old", 1}};
  auto t = Tab({Sub("server", Tab({KV("host", Str("new"), 3)}, 2)),
                Sub("tags", Tab({KV("a", Int("1"), 5), KV("b", Int("2"), 6)}, 4)),
                Sub("extra", Tab({KV("port", Int("9"), 8)}, 7)),
                Sub("by_name", Tab({Sub("x", Tab({KV("port", Int("1"))})),
                                    Sub("y", Tab({KV("host", Str("h"))}))}))});
  ASSERT_TRUE(UnmarshalTable(*t, &s).has_value());
  EXPECT_EQ(s.server.host, "new");
  EXPECT_EQ(s.server.port, 0);      // not named by the table: reset
  EXPECT_EQ(s.max_connections, 3);  // absent from the document: kept
  EXPECT_EQ(s.tags, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  ASSERT_NE(s.extra, nullptr);
  EXPECT_EQ(s.extra->port, 9);
  ASSERT_EQ(s.by_name.size(), 2u);
  EXPECT_EQ(s.by_name["x"].port, 1);
  EXPECT_EQ(s.by_name["y"].host, "h");

  // A failure inside a sub-table keeps the record as it was and names the sub-table's record.
  s.server = Server{"old", 5};
  // The new record is filled apart from the old one and stored on success. The message names
  // toml.Server, the innermost record, and the line of the pair (4), not that of the table (3).
  Result<void> r = UnmarshalTable(*Tab({Sub("server", Tab({KV("port", Str("x"), 4)}, 3))}), &s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "line 4: toml.Server.Port: `string' type is not assignable to `int' type");
  EXPECT_EQ(s.server.host, "old");

  // The sub-table is empty, yet still refused: the kind of the field is checked whatever the table
  // contains.
  r = UnmarshalTable(*Tab({Sub("small", Tab({}, 6))}), &s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "line 6: `toml.Settings.Small' must be struct or map, but int8 given");
  r = UnmarshalTable(*Tab({Sub("server", Tab({Sub("nope", Tab({}, 9))}, 8))}), &s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "line 9: field corresponding to `nope' is not defined in `*toml.Server'");
}

TEST(UnmarshalTable, ArraysOfTablesAppend) {
  Settings s;
  s.servers = {Server{"kept", 1}};
  // Unlike an array value, an array of tables adds to what is there: one kept server and two
  // tables give three. Each element starts from defaults, so the second new one has a port and no
  // host.
  auto t = Tab({List("servers", {Tab({KV("host", Str("a"))}, 2), Tab({KV("port", Int("2"))}, 4)}),
                List("server_refs", {Tab({KV("host", Str("r"))}, 6)}),
                List("raw", {Tab({}, 7, "[[raw]]\nx=1"), Tab({}, 8, "[[raw]]\nx=2")})});
  ASSERT_TRUE(UnmarshalTable(*t, &s).has_value());
  ASSERT_EQ(s.servers.size(), 3u);
  EXPECT_EQ(s.servers[0].host, "kept");
  EXPECT_EQ(s.servers[1].host, "a");
  EXPECT_EQ(s.servers[2].port, 2);
  ASSERT_EQ(s.server_refs.size(), 1u);
  EXPECT_EQ(s.server_refs[0]->host, "r");
  // The hook sees all the tables' sources joined by a newline. One call per table would have left
  // just the last text, since UnmarshalTOML overwrites.
  EXPECT_EQ(s.raw.text, "[[raw]]\nx=1\n[[raw]]\nx=2");

  Result<void> r = UnmarshalTable(*Tab({List("server", {Tab({}, 3)})}), &s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "line 3: `toml.Settings.Server' must be slice type, but struct given");
  // The fixed array fails under the kind name `array`, where the record above fails as `struct`.
  r = UnmarshalTable(*Tab({List("pair", {Tab({}, 3)})}), &s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "line 3: `toml.Settings.Pair' must be slice type, but array given");
  r = UnmarshalTable(*Tab({List("nope", {Tab({}, 5)})}), &s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "line 5: field corresponding to `nope' is not defined in `*toml.Settings'");
}

TEST(UnmarshalTable, MapOfDynamicValues) {
  std::map<std::string, Any> m;
  auto t = Tab({KV("i", Int("1")), KV("f", Float("2.5")), KV("s", Str("x")), KV("b", Bool("false")),
                KV("l", Arr({Int("1"), Int("2")})), KV("t", Time("1979-05-27T07:32:00.5+01:00"))});
  ASSERT_TRUE(UnmarshalTable(*t, &m).has_value());
  // Gathered into one dynamic map so that a single string can be compared; Sprint prints the keys
  // in sorted order, not in the order listed here.
  EXPECT_EQ(pkg::value::Sprint(pkg::value::Value(pkg::value::Map{
                {"i", m["i"]}, {"f", m["f"]}, {"s", m["s"]}, {"b", m["b"]}, {"l", m["l"]}})),
            "map[b:false f:2.5 i:1 l:[1 2] s:x]");
  EXPECT_EQ(m["t"].type_name(), "time.Time");
  // The offset is applied and the fraction kept: 07:32:00.5 at +01:00 is 06:32:00.5 UTC.
  EXPECT_EQ(pkg::value::Sprint(m["t"]), "1979-05-27T06:32:00.5Z");

  // A dynamic element takes scalars and arrays, but no sub-table, as it does not say whether a
  // record or a map should be made.
  Result<void> r = UnmarshalTable(*Tab({Sub("sub", Tab({}, 2))}), &m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "line 2: `map[string]interface {}.sub' must be struct or map, but interface given");
  r = UnmarshalTable(*Tab({List("list", {Tab({}, 3)})}), &m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "line 3: `map[string]interface {}.list' must be slice type, but interface given");

  // Maps of records and of maps take sub-tables.
  std::map<std::string, std::map<std::string, Server>> nested;
  ASSERT_TRUE(
      UnmarshalTable(*Tab({Sub("a", Tab({Sub("b", Tab({KV("port", Int("3"))}))}))}), &nested)
          .has_value());
  // operator[] would add a missing entry with port 0, so reading 3 also proves that both levels
  // were stored.
  EXPECT_EQ(nested["a"]["b"].port, 3);
}

TEST(UnmarshalTable, DestinationsAndReferences) {
  // A typed null pointer, because the template could not deduce its type from a bare nullptr.
  Settings* none = nullptr;
  Result<void> r = UnmarshalTable(*Tab({}), none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "v must not be nil");

  // A reference destination keeps its target, or gets one.
  std::unique_ptr<Server> ref;
  ASSERT_TRUE(UnmarshalTable(*Tab({KV("port", Int("4"))}), &ref).has_value());
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->port, 4);
  Server* kept = ref.get();
  ASSERT_TRUE(UnmarshalTable(*Tab({KV("host", Str("h"))}), &ref).has_value());
  // The target is decoded in place: the pointer is unchanged and port 4 survives a table that
  // names only `host`. This differs from a sub-table, which resets its record.
  EXPECT_EQ(ref.get(), kept);
  EXPECT_EQ(ref->port, 4);

  r = UnmarshalTable(*Tab({KV("x", Int("1"), 2)}), &ref);
  ASSERT_FALSE(r.has_value());
  // The destination is a reference to a record, hence one star more than in the messages for a
  // plain record.
  EXPECT_EQ(r.error().Text(),
            "line 2: field corresponding to `x' is not defined in `**toml.Server'");

  // An empty table changes nothing.
  Settings s;
  s.max_connections = 5;
  ASSERT_TRUE(UnmarshalTable(*Tab({}), &s).has_value());
  EXPECT_EQ(s.max_connections, 5);
}

TEST(TitleCase, RootLocale) {
  // A word's first character is title-cased and the rest lower-cased, so `SSL` gives `Ssl`.
  // Neither an underscore nor a digit begins a new word: `max_connections` changes only its `m`,
  // and `3rd` stays as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"servers", "Servers"},
      {"max_connections", "Max_connections"},
      {"SSL ca", "Ssl Ca"},
      {"élan", "Élan"},
      {"ǆemal", "ǅemal"},  // U+01C6 takes its title form U+01C5, not the capital U+01C4
      {"ǉ ǌ ǳ", "ǈ ǋ ǲ"},
      {"ǄEMAL", "ǅemal"},
      {"3rd x", "3rd X"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TitleCase(in), out) << in;
  // The sharp s has no single-character capital in the simple mapping and is left alone. The
  // digraph takes its full capital here, not the title form used above.
  EXPECT_EQ(ToUpper("straße ǆ"), "STRAßE Ǆ");
  // A byte that is not valid UTF-8 passes through unchanged.
  EXPECT_EQ(ToLower("ÀB\xff"), "àb\xff");
}

// Decoding text: the parser and the decoder together.

struct TextSettings {
  int8_t small = 0;
  int count = 0;
  std::vector<int> ids;
  std::vector<std::string> names;
  Raw source;
  Server server;
  std::vector<Server> servers;
};
// Registered as toml.Settings although the C++ type has another name, so the messages below print
// that name.
const Type& TomlType(Tag<TextSettings>) {
  static const Type& t = Record<TextSettings>("toml.Settings")
                             .Field("Small", &TextSettings::small)
                             .Field("Count", &TextSettings::count)
                             .Field("IDs", &TextSettings::ids)
                             .Field("Names", &TextSettings::names)
                             .Field("Source", &TextSettings::source)
                             .Field("Server", &TextSettings::server)
                             .Field("Servers", &TextSettings::servers)
                             .Done();
  return t;
}

TEST(Unmarshal, Errors) {
  // The prefix tells the two stages apart: decoding errors carry `toml: unmarshal:`, parse errors
  // just `toml:`. The blank lines in the second case show that lines are counted from the start of
  // the text, and a repeated key reports both of its lines.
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
    TextSettings s;
    Result<void> r = Unmarshal(text, &s);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Text(), want);
  }
  TextSettings* none = nullptr;
  // Empty text parses without error, so the call gets as far as the null check.
  Result<void> r = Unmarshal("", none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "toml: unmarshal: v must not be nil");
}

TEST(Unmarshal, Values) {
  // The same object goes through all the steps below, so each one starts from what the earlier
  // ones left behind.
  TextSettings s;
  s.small = 1;
  s.names = {"keep"};
  s.server = Server{"old", 7};
  ASSERT_TRUE(Unmarshal("", &s).has_value());
  EXPECT_EQ(s.small, 1);

  ASSERT_TRUE(Unmarshal("small = 127\nnames = [\"\"]\ncount = 2.0", &s).has_value());
  EXPECT_EQ(s.small, 127);
  EXPECT_EQ(s.count, 2);  // a whole float, as JSON numbers arrive
  EXPECT_EQ(s.names, std::vector<std::string>{"keep"});
  ASSERT_TRUE(Unmarshal("names = []", &s).has_value());
  EXPECT_EQ(s.names, std::vector<std::string>{"keep"});

  ASSERT_TRUE(Unmarshal("[server]\nhost = \"new\"\n", &s).has_value());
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
  Raw whole;
  ASSERT_TRUE(Unmarshal("a = 1\n[b]\nc = 2\n", &whole).has_value());
  // For the root table the source is the entire document, headers and final newline included.
  EXPECT_EQ(whole.text, "a = 1\n[b]\nc = 2\n");
}

TEST(Unmarshal, MapOfDynamicValues) {
  std::map<std::string, Any> m;
  // The plus sign and the underscore belong to the notation; the stored number is 1000.
  ASSERT_TRUE(Unmarshal("a = 2.0\nb = \"x\"\nc = [true, false]\nd = +1_000", &m).has_value());
  EXPECT_EQ(pkg::value::Sprint(
                Any(pkg::value::Map{{"a", m["a"]}, {"b", m["b"]}, {"c", m["c"]}, {"d", m["d"]}})),
            "map[a:2 b:x c:[true false] d:1000]");
  // 2.0 prints as `2`, so the text above cannot tell a float from an integer; the type has to be
  // checked separately.
  EXPECT_EQ(m["a"].type_name(), "float64");
}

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

// The record for the round trip. Its equality covers every member, so a field lost or altered on
// the way makes the comparison fail.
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
  // A plain value declared after the records. In TOML a pair below an `[inner]` header belongs to
  // that table, so `after` has to be written ahead of the headers to come back to this field.
  int after = 0;
  bool operator==(const Everything&) const = default;
};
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
  // Mixes quotes, backslashes, named escapes, bare control characters and characters of two and
  // four bytes, so that each way of writing a character is used.
  v.text = "q\" b\\ \t\n\r\b\f \x01\x1f\x7f é \u00a0 \U0001F600";
  // The smallest int64 has to be computed, as 9223372036854775808 does not fit the type before the
  // minus sign is applied.
  v.i = -9223372036854775807 - 1;
  v.u = 4294967295u;
  // 0.1 has no exact binary form, so enough digits must be written for reading to reach the same
  // float again.
  v.f32 = 0.1f;
  v.f64 = 1e-300;
  v.on = true;
  // The same instant as 05:00:01.123456789 UTC; all nine digits of the fraction have to survive.
  v.when = *pkg::timefmt::ParseRFC3339Nano("2026-12-29T07:00:01.123456789+02:00");
  // The empty string stands among others on purpose: a list holding just one empty string would be
  // read as empty and not stored.
  v.texts = {"a", "", "c"};
  v.nested = {{1, 2}, {}, {3}};
  // A bare TOML key cannot hold a space, and an unquoted dot would split it, so these keys come
  // back only if they are quoted. The map of records below needs the same for `y z` in a table
  // header.
  v.labels = {{"plain", "1"}, {"with space", "2"}, {"dot.ted", "3"}};
  v.by_name = {{"x", Inner{"in x", 1}}, {"y z", Inner{"in y", 2}}};
  v.maybe = Inner{"maybe", 3};
  v.list = {Inner{"l1", 4}, Inner{"l2", 5}};
  v.inner = Inner{"in", 8};
  v.after = 9;
  Result<std::string> text = Marshal(v);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  Everything back;
  Result<void> r = Unmarshal(*text, &back);
  ASSERT_TRUE(r.has_value()) << r.error().Text() << "\n" << *text;
  EXPECT_EQ(back, v) << *text;

  // Bytes that are not UTF-8 come back as U+FFFD.
  Everything bad;
  // Byte 0xFF cannot occur in valid UTF-8.
  bad.text = "a\xff";
  text = Marshal(bad);
  ASSERT_TRUE(text.has_value());
  // `back` still holds the values of the first reading, and arrays of tables would append to its
  // list, so only the text is compared afterwards.
  ASSERT_TRUE(Unmarshal(*text, &back).has_value()) << *text;
  EXPECT_EQ(back.text, "a\ufffd");

  // The tree's keys are the written names.
  Result<std::shared_ptr<ast::Table>> root = Parse(*Marshal(v));
  ASSERT_TRUE(root.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, e] : (*root)->Fields) keys.push_back(k);
  // Declared names are written in snake case, ByName as `by_name`, and the embedded record appears
  // under its own key `base` instead of having its fields merged into the root. The tree lists
  // keys in sorted order, not in the order written.
  EXPECT_EQ(keys, (std::vector<std::string>{"after", "base", "by_name", "f32", "f64", "i", "inner",
                                            "labels", "list", "maybe", "nested", "on", "text",
                                            "texts", "u", "when"}));
}

}  // namespace
}  // namespace zelk::plugins::bridge::toml
