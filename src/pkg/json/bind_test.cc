/*
 * Checks how JSON text is read into C++ structs, comparing stored values and the exact wording of
 * errors. Record tables tie key names to struct members and codecs; they are built on first use,
 * and the table of an outer struct pulls in those of its nested structs. One group of tests uses
 * the lenient reader, which folds case and skips unknown keys; another uses the strict reader,
 * which accepts listed keys only. Structs start from member defaults, so a test can tell a kept
 * value from a written one.
 */
#include "pkg/json/bind.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/json/json.h"

namespace zelk::pkg::json {
namespace {

// The record name "Tls" and the key "TLS" both show up in errors: a bad Enabled is reported as
// Tls.TLS.Enabled, the inner record first and then the path of keys.
struct Tls {
  bool enabled = false;
  std::string cert;
};

struct Entry {
  std::string path;
  std::string tag = "default-tag";
  std::map<std::string, std::string> options;
};

// Target of the lenient tests. Non-zero defaults such as 2, 6000 and 0.5 matter: a member wrongly
// reset to zero would go unnoticed if its default were zero.
struct Arg {
  int log_level = 2;
  int64_t ping_timeout = 6000;
  std::string listen_port = "0";
  bool pprof = false;
  uint8_t small = 0;
  uint64_t big = 0;
  double ratio = 0.5;
  float f32 = 0;
  std::vector<std::string> paths;
  std::map<std::string, int> limits;
  std::optional<int> maybe;
  nlohmann::json any;
  Tls tls;
  std::vector<Entry> entries;
  // Kept in nanoseconds, though the JSON value is in whole seconds: 3 is stored as 3'000'000'000.
  int64_t seconds = 0;
};

// The record is allocated once and never deleted, so references to it stay valid even during
// static destruction. C++ makes the first call thread-safe.
const Record<Tls>& TlsRecord() {
  static const auto* r =
      new Record<Tls>(Record<Tls>("Tls").Field("Enabled", &Tls::enabled).Field("Cert", &Tls::cert));
  return *r;
}

const Record<Entry>& EntryRecord() {
  static const auto* r = new Record<Entry>(Record<Entry>("Entry")
                                               .Field("Path", &Entry::path)
                                               .Field("Tag", &Entry::tag)
                                               .Field("options", &Entry::options));
  return *r;
}

// Keys need not resemble member names: PingTimeoutDuration fills ping_timeout. Nested records are
// passed in, since they name the codec for a struct member.
const Record<Arg>& ArgRecord() {
  static const auto* r = new Record<Arg>(
      Record<Arg>("Arg")
          .Field("LogLevel", &Arg::log_level)
          .Field("PingTimeoutDuration", &Arg::ping_timeout)
          .Field("ListenPort", &Arg::listen_port)
          .Field("Pprof", &Arg::pprof)
          .Field("Small", &Arg::small)
          .Field("Big", &Arg::big)
          .Field("Ratio", &Arg::ratio)
          .Field("F32", &Arg::f32)
          .Field("Paths", &Arg::paths)
          .Field("Limits", &Arg::limits)
          .Field("Maybe", &Arg::maybe)
          .Field("Any", &Arg::any)
          .Field("TLS", &Arg::tls, TlsRecord())
          .Field("Entries", &Arg::entries, ListOf(EntryRecord()))
          .Field("Seconds", &Arg::seconds,
                 Custom<int64_t>("Duration",
                                 [](const nlohmann::json& v, int64_t& out) -> Result<void> {
                                   if (!IsNumber(v)) return Fail("invalid duration");
                                   // Going through the text gives plain and raw numbers one path.
                                   // The spelling decides the kind: a raw 3 is kInt, while a raw
                                   // 3.0 is kFloat and is refused below.
                                   NumberLiteral n = ClassifyNumber(NumberText(v));
                                   if (n.kind != NumberLiteral::Kind::kInt)
                                     return Fail("invalid duration");
                                   out = n.i * 1'000'000'000;
                                   return {};
                                 })));
  return *r;
}

TEST(Decode, CaseInsensitiveOverDefaults) {
  Arg a;
  ASSERT_TRUE(Decode(R"({"loglevel":5,"LISTENPORT":"8181","unknown":[1,2],"pprof":true,
      "big":18446744073709551615,"ratio":1e-3,"f32":0.1,"paths":["/a","/b"],
      "limits":{"x":1},"maybe":7,"any":{"n":1.50},"tls":{"enabled":true},"seconds":3})",
                     a, ArgRecord())
                  .has_value());
  EXPECT_EQ(a.log_level, 5);
  EXPECT_EQ(a.ping_timeout, 6000);  // absent: default kept
  EXPECT_EQ(a.listen_port, "8181");
  EXPECT_TRUE(a.pprof);
  // This is 2^64 - 1, which neither int64_t nor double can hold exactly, so the check fails if the
  // value passes through either.
  EXPECT_EQ(a.big, 18446744073709551615ULL);
  EXPECT_EQ(a.ratio, 1e-3);
  EXPECT_EQ(a.f32, 0.1f);
  EXPECT_EQ(a.paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(a.limits.at("x"), 1);
  EXPECT_EQ(a.maybe, 7);
  // The trailing zero survives because a member of type nlohmann::json receives the number as its
  // source text, not as a double.
  EXPECT_EQ(*Marshal(a.any), R"({"n":1.50})");
  EXPECT_TRUE(a.tls.enabled);
  EXPECT_EQ(a.seconds, 3'000'000'000);
}

TEST(Decode, AnyMemberKeepsNumbersOfAnySize) {
  // An RSA modulus as a JSON integer of 617 digits.
  std::string n(617, '7');
  Arg a;
  ASSERT_TRUE(Decode(R"({"any":{"N":)" + n + R"(,"E":65537}})", a, ArgRecord()).has_value());
  EXPECT_EQ(NumberText(a.any["N"]), n);
  // E comes before N although the input has N first: nlohmann::json objects keep their keys
  // sorted.
  EXPECT_EQ(*Marshal(a.any), R"({"E":65537,"N":)" + n + "}");
}

// Both fields fold to the same name, so each key must look for its exact match first. NAME has no
// exact match, and declaration order decides.
TEST(Decode, ExactNameWinsOverFoldedName) {
  struct Two {
    int lower = 0;
    int upper = 0;
  };
  Record<Two> rec = Record<Two>("Two").Field("name", &Two::lower).Field("Name", &Two::upper);
  Two t;
  ASSERT_TRUE(Decode(R"({"Name":1,"name":2})", t, rec).has_value());
  EXPECT_EQ(t.lower, 2);
  EXPECT_EQ(t.upper, 1);
  Two f;
  ASSERT_TRUE(Decode(R"({"NAME":3})", f, rec).has_value());
  EXPECT_EQ(f.lower, 3);  // the first declared field that folds equal
  EXPECT_EQ(f.upper, 0);
}

// JSON null means two things here: plain numbers and strings keep what they had, while lists,
// maps, optionals and json members are cleared.
TEST(Decode, NullLeavesScalarsAndEmptiesContainers) {
  Arg a;
  a.paths = {"x"};
  a.limits = {{"k", 1}};
  a.maybe = 3;
  a.any = 5;
  ASSERT_TRUE(Decode(R"({"LogLevel":null,"ListenPort":null,"TLS":null,"Paths":null,
      "Limits":null,"Maybe":null,"Any":null})",
                     a, ArgRecord())
                  .has_value());
  EXPECT_EQ(a.log_level, 2);
  EXPECT_EQ(a.listen_port, "0");
  EXPECT_TRUE(a.paths.empty());
  EXPECT_TRUE(a.limits.empty());
  EXPECT_FALSE(a.maybe.has_value());
  EXPECT_TRUE(a.any.is_null());
  Arg b;
  ASSERT_TRUE(Decode("null", b, ArgRecord()).has_value());
  EXPECT_EQ(b.log_level, 2);
}

// List elements are matched by position, and the result takes the length of the JSON list: two old
// entries and three new ones give three, and an empty list gives none. Maps are merged by key.
TEST(Decode, ListsDecodeOverExistingElementsAndMapsMerge) {
  Arg a;
  a.entries = {Entry{"/var/log/syslog", "sys", {{"a", "1"}, {"b", "2"}}}, Entry{"/old", "old", {}}};
  ASSERT_TRUE(Decode(R"({"entries":[{"options":{"b":"3","c":"4"}},{"path":"/new"},{"tag":"t3"}]})",
                     a, ArgRecord())
                  .has_value());
  ASSERT_EQ(a.entries.size(), 3u);
  // The first entry is read over the existing one: keys it leaves out keep their values.
  EXPECT_EQ(a.entries[0].path, "/var/log/syslog");
  EXPECT_EQ(a.entries[0].tag, "sys");
  EXPECT_EQ(a.entries[0].options,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
  EXPECT_EQ(a.entries[1].path, "/new");
  EXPECT_EQ(a.entries[1].tag, "old");
  EXPECT_EQ(a.entries[2].tag, "t3");  // beyond the old length: starts from Entry{}
  EXPECT_EQ(a.entries[2].path, "");
  ASSERT_TRUE(Decode(R"({"entries":[]})", a, ArgRecord()).has_value());
  EXPECT_TRUE(a.entries.empty());
}

// The literal is quoted when a number misses a numeric type, as in "number 1.5", but left out when
// the target is a bool or string. For an int, 1.0 is refused although it is whole, since the
// literal has a decimal point, and 9999999999 fails because it is above 2147483647.
TEST(Decode, TypeMismatchTable) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {R"({"LogLevel":"5"})",
       "json: cannot unmarshal string into Go struct field Arg.LogLevel of type int"},
      {R"({"LogLevel":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Arg.LogLevel of type int"},
      {R"({"LogLevel":1.0})",
       "json: cannot unmarshal number 1.0 into Go struct field Arg.LogLevel of type int"},
      {R"({"LogLevel":9999999999})",
       "json: cannot unmarshal number 9999999999 into Go struct field Arg.LogLevel of type int"},
      {R"({"Small":300})",
       "json: cannot unmarshal number 300 into Go struct field Arg.Small of type uint8"},
      {R"({"Big":-1})",
       "json: cannot unmarshal number -1 into Go struct field Arg.Big of type uint64"},
      {R"({"Ratio":1e400})",
       "json: cannot unmarshal number 1e400 into Go struct field Arg.Ratio of type float64"},
      {R"({"F32":1e39})",
       "json: cannot unmarshal number 1e39 into Go struct field Arg.F32 of type float32"},
      {R"({"Pprof":1})",
       "json: cannot unmarshal number into Go struct field Arg.Pprof of type bool"},
      {R"({"ListenPort":8080})",
       "json: cannot unmarshal number into Go struct field Arg.ListenPort of type string"},
      {R"({"Paths":"x"})",
       "json: cannot unmarshal string into Go struct field Arg.Paths of type []string"},
      {R"({"Paths":[1]})",
       "json: cannot unmarshal number into Go struct field Arg.Paths of type string"},
      {R"({"Limits":[]})",
       "json: cannot unmarshal array into Go struct field Arg.Limits of type map[string]int"},
      {R"({"Limits":{"a":"b"}})",
       "json: cannot unmarshal string into Go struct field Arg.Limits of type int"},
      {R"({"TLS":{"Enabled":"yes"}})",
       "json: cannot unmarshal string into Go struct field Tls.TLS.Enabled of type bool"},
      {R"({"TLS":[]})", "json: cannot unmarshal array into Go struct field Arg.TLS of type Tls"},
      {R"({"Entries":[{"Tag":{}}]})",
       "json: cannot unmarshal object into Go struct field Entry.Entries.Tag of type string"},
      {R"({"Maybe":"x"})",
       "json: cannot unmarshal string into Go struct field Arg.Maybe of type int"},
      {"[1]", "json: cannot unmarshal array into Go value of type Arg"},
      {R"({"LogLevel":5,)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Arg a;
    auto r = Decode(c.in, a, ArgRecord());
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err) << c.in;
  }
}

// A type mismatch does not stop the read: the bad member keeps its value, the rest are still
// filled, and the error comes back at the end. On failure the target may therefore be partly
// written.
TEST(Decode, MismatchKeepsDecodingAndReportsTheFirst) {
  Arg a;
  // Keys are read in ascending order: ListenPort, LogLevel, Pprof.
  auto r = Decode(R"({"LogLevel":"x","ListenPort":5,"Pprof":true})", a, ArgRecord());
  ASSERT_FALSE(r.has_value());
  // LogLevel is wrong too and stands first in the text, but ListenPort sorts before it and so is
  // met first.
  EXPECT_EQ(r.error().Text(),
            "json: cannot unmarshal number into Go struct field Arg.ListenPort of type string");
  EXPECT_TRUE(a.pprof);  // later keys were still read
  EXPECT_EQ(a.log_level, 2);
  EXPECT_EQ(a.listen_port, "0");
}

// LogLevel is valid and comes before the broken member, yet stays 2: the whole text has to parse
// before the first member is written.
TEST(Decode, SyntaxErrorStoresNothing) {
  Arg a;
  EXPECT_FALSE(Decode(R"({"LogLevel":5, "x": })", a, ArgRecord()).has_value());
  EXPECT_EQ(a.log_level, 2);
}

// LogLevel sorts before Seconds, so its mismatch is met first, yet the codec's own error is what
// the caller gets. It also comes through without the Go struct field wording.
TEST(Decode, CustomErrorEndsDecodingUnchanged) {
  Arg a;
  auto r = Decode(R"({"Seconds":"1s","LogLevel":"bad"})", a, ArgRecord());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid duration");
}

TEST(Decode, DefaultCodecsForPlainTypes) {
  std::map<std::string, std::vector<int64_t>> m;
  ASSERT_TRUE(Decode(R"({"a":[1,2],"b":[]})", m).has_value());
  EXPECT_EQ(m["a"], (std::vector<int64_t>{1, 2}));
  // A vector of bool hands out proxy objects instead of bool references, so decoding over its
  // elements needs its own check.
  std::vector<bool> flags{true};
  ASSERT_TRUE(Decode("[false, true]", flags).has_value());
  EXPECT_EQ(flags, (std::vector<bool>{false, true}));
  int i = 0;
  auto r = Decode("\"x\"", i);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "json: cannot unmarshal string into Go value of type int");
  uint64_t u = 0;
  // Named changes the type shown in the message to uint, while the target remains a uint64_t.
  auto named = Decode("-1", u, DefaultCodec<uint64_t>().Named("uint"));
  EXPECT_EQ(named.error().Text(), "json: cannot unmarshal number -1 into Go value of type uint");
}

// Numbers built in code carry no source text, so 4.0 counts as the whole number 4 and fits an int,
// whereas the text 1.0 is refused in the mismatch table. A value of 1.5 still fails.
TEST(Decode, FromValueTreesWithPlainNumbers) {
  Arg a;
  nlohmann::json v = {{"LogLevel", 4.0}, {"Ratio", 2}, {"Big", 5u}, {"Small", 1.5}};
  auto r = DecodeValue(v, a, ArgRecord());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "json: cannot unmarshal number 1.5 into Go struct field Arg.Small of type uint8");
  EXPECT_EQ(a.log_level, 4);
  EXPECT_EQ(a.ratio, 2.0);
  EXPECT_EQ(a.big, 5u);
}

// A strict record as the task reader uses one.
struct Task {
  std::string name;
  int64_t version = 0;
  int max_failures = 10;
  std::map<std::string, std::string> tags;
  nlohmann::json workflow;
};

// WrapError applies to the field declared just before it and puts that field's error in place of
// %v. The tags field has none, so its errors appear bare. For workflow the function receives the
// whole Task and does its own type check.
const Record<Task>& TaskRecord() {
  static const auto* r =
      new Record<Task>(Record<Task>("TaskCreationRequest")
                           .Field("name", &Task::name)
                           .WrapError("%v (while parsing 'name')")
                           .Field("version", &Task::version)
                           .WrapError("%v (while parsing 'version')")
                           .Field("max-failures", &Task::max_failures)
                           .WrapError("%v (while parsing 'max-failures')")
                           .Field("tags", &Task::tags)
                           .Field("workflow", [](const nlohmann::json& v, Task& t) -> Result<void> {
                             if (!v.is_object()) return Fail("workflow must be an object");
                             t.workflow = v;
                             return {};
                           }));
  return *r;
}

constexpr std::string_view kUnknownTask = "Unrecognized key '%v' in task creation request";

// Null is accepted at both levels: for max-failures it keeps the default 10, and as the whole
// document it is a success.
TEST(DecodeStrict, KnownKeysExactly) {
  Task t;
  ASSERT_TRUE(DecodeStrict(R"({"name":"t1","version":2,"tags":{"a":"b"},"workflow":{"x":1},
      "max-failures":null})",
                           t, TaskRecord(), kUnknownTask)
                  .has_value());
  EXPECT_EQ(t.name, "t1");
  EXPECT_EQ(t.version, 2);
  EXPECT_EQ(t.max_failures, 10);
  EXPECT_EQ(t.tags.at("a"), "b");
  EXPECT_EQ(*Marshal(t.workflow), R"({"x":1})");
  Task n;
  EXPECT_TRUE(DecodeStrict("null", n, TaskRecord(), kUnknownTask).has_value());
}

// Unlike in the lenient reader, Name does not match name. With two unknown keys the one that sorts
// first, aaa, is reported, not the first in the text. Errors here also lack the struct field path
// and speak of a plain Go value.
TEST(DecodeStrict, FailureTable) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {R"({"Name":"t1"})", "Unrecognized key 'Name' in task creation request"},
      {R"({"version":1,"zzz":1,"aaa":2})", "Unrecognized key 'aaa' in task creation request"},
      {R"({"name":5})",
       "json: cannot unmarshal number into Go value of type string (while parsing 'name')"},
      {R"({"max-failures":"x"})",
       "json: cannot unmarshal string into Go value of type int (while parsing 'max-failures')"},
      {R"({"tags":{"a":1}})", "json: cannot unmarshal number into Go value of type string"},
      {R"({"workflow":[]})", "workflow must be an object"},
      {"[]", "json: cannot unmarshal array into Go value of type map[string]json.RawMessage"},
      {R"({"name":)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Task t;
    auto r = DecodeStrict(c.in, t, TaskRecord(), kUnknownTask);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err) << c.in;
  }
}

// Wrapping adds the field name to the message, while Cause() still gives the decoder's own error
// without the suffix.
TEST(DecodeStrict, WrappedErrorKeepsItsCause) {
  Task t;
  auto r = DecodeStrict(R"({"version":"x"})", t, TaskRecord(), kUnknownTask);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Text(), "json: cannot unmarshal string into Go value of type int64");
}

// One argument fills one placeholder: later ones stay as text, and a template without any is
// returned as is, with the argument dropped.
TEST(FormatTemplate, ReplacesTheFirstPlaceholder) {
  EXPECT_EQ(FormatTemplate("Unrecognized key '%v' in x", "k"), "Unrecognized key 'k' in x");
  EXPECT_EQ(FormatTemplate("no placeholder", "k"), "no placeholder");
  EXPECT_EQ(FormatTemplate("%v and %v", "a"), "a and %v");
}

}  // namespace
}  // namespace zelk::pkg::json
