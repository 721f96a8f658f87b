/*
 * Checks the flattener from the outside: a document goes in as text, and the table or the error
 * text that comes back is compared with the one written beside the case. Error texts are compared
 * whole, so a change of wording breaks these tests. One test sends the same document through the
 * default handlers and through recording wrappers around them and demands equal tables. The
 * remaining tests swap in handlers that fail or invent members, or call the default handlers and
 * the name cleaning directly.
 */
#include "zelk-nvutils/maps/flatten_json.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelk::nvutils::maps {
namespace {

using Prefix = std::vector<std::string>;
// The empty first element is what makes the keys start with "|". The last one lets a document's
// own "Container" member meet the rule against repeats.
const Prefix kCri = {"", "cri", "container"};

// The table in key order, for comparisons and readable failures.
std::map<std::string, FlatValue> Sorted(const FlatTable& t) { return {t.begin(), t.end()}; }

// In "[[1, 2]]" under "p" the outer position 0 gives "p|0". The inner position 0 repeats it and
// adds nothing, so 1 lands at "p|0" and 2 at "p|0|1". The member " |" is cleaned down to an empty
// name, which still counts as an element and leaves the double bar in "container||x".
TEST(FlattenJSON, TurnsDocumentsIntoKeyPaths) {
  struct Case {
    std::string doc;
    Prefix prefix;
    std::map<std::string, FlatValue> want;
  } cases[] = {
      {R"({"Container": {"x": 1}})", kCri, {{"|cri|container|x", 1.0}}},
      {"[[1, 2]]", {"p"}, {{"p|0", 1.0}, {"p|0|1", 2.0}}},
      {R"({"container": {" |": {"x": 1}}})", kCri, {{"|cri|container||x", 1.0}}},
      {R"({"cpu": {"usage_core_nano_seconds": {"value": 12}}})",
       kCri,
       {{"|cri|container|cpu|usage_core_nano_seconds|value", 12.0}}},
      {R"({"network": [{"rx_bytes": 5}, {"rx_bytes": 7}]})",
       kCri,
       {{"|cri|container|network|0|rx_bytes", 5.0}, {"|cri|container|network|1|rx_bytes", 7.0}}},
      // Names lose what the clean pattern removes and become lower case; prefixes stay.
      {R"({"A b|c": 1, "io.read-ops": 2, "éa": 3, "Foo Bar": 4, "a\u0042": 5})",
       {"Pre Fix"},
       {{"Pre Fix|abc", 1.0},
        {"Pre Fix|io.read-ops", 2.0},
        {"Pre Fix|a", 3.0},
        {"Pre Fix|foobar", 4.0},
        {"Pre Fix|ab", 5.0}}},
      // No element repeats the one before it; without a prefix the first one is free.
      {R"({"a": {"a": 1, "b": {"b": [true]}}})", {}, {{"a", 1.0}, {"a|b|0", true}}},
      // Scalars of every kind; empty containers add nothing.
      {R"({"t": "x\"y", "n": null, "f": false, "d": -1.5e3, "z": -0, "e": {}, "l": [], "o": {"e": []}})",
       {},
       {{"t", std::string("x\"y")}, {"n", nullptr}, {"f", false}, {"d", -1500.0}, {"z", -0.0}}},
      {"{}", kCri, {}},
      {" [ ] ", kCri, {}},
      // Beyond 2^53 an integer becomes the nearest double.
      {R"({"big": 9007199254740993, "huge": 123456789012345678901234567890})",
       {},
       {{"big", 9007199254740992.0}, {"huge", 1.2345678901234568e29}}},
  };
  for (const auto& c : cases) {
    auto table = FlattenJSON(c.doc, c.prefix);
    ASSERT_TRUE(table) << c.doc << ": " << table.error().Text();
    // Variants are equal only when they hold the same alternative, so a true that came out as 1.0
    // would fail here.
    EXPECT_EQ(Sorted(*table), c.want) << c.doc;
  }
  // -0.0 == 0.0 holds for doubles, so the comparison above cannot tell whether the sign survived;
  // the sign bit can.
  auto zero = FlattenJSON(R"({"z": -0})", {});
  ASSERT_TRUE(zero);
  EXPECT_TRUE(std::signbit(std::get<double>(zero->at("z"))));
}

// Top levels such as "7" are valid JSON and fail only for their kind, while "7 8" reports the
// trailing text instead: the syntax of the whole input is judged before its kind.
TEST(FlattenJSON, RefusesWhatIsNotAnArrayOrObjectOfJSON) {
  struct Case {
    std::string doc, want;
  } cases[] = {
      {"7", "invalid data format"},
      {R"("text")", "invalid data format"},
      {" true ", "invalid data format"},
      {"null", "invalid data format"},
      {"", "unexpected end of JSON input"},
      {R"({"a": 1)", "unexpected end of JSON input"},
      {R"({"a": 1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a": [1 2]})", "invalid character '2' after array element"},
      {R"({"a": 01})", "invalid character '1' after object key:value pair"},
      {R"({"a": 1} x)", "invalid character 'x' after top-level value"},
      {"7 8", "invalid character '8' after top-level value"},
      {R"({"a": tru})", "invalid character '}' in literal true (expecting 'e')"},
      {"{\"a\": \"\x01\"}", "invalid character '\\x01' in string literal"},
      {R"({"a": "\q"})", "invalid character 'q' in string escape code"},
      {R"({"a": 1e400})", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {std::string(10001, '[') + std::string(10001, ']'),
       "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto table = FlattenJSON(c.doc, kCri);
    // The cut to 40 characters keeps the 20002-character nesting case from flooding a failure
    // message.
    ASSERT_FALSE(table) << c.doc.substr(0, 40);
    EXPECT_EQ(table.error().Text(), c.want) << c.doc.substr(0, 40);
  }
  // As deep as the reader allows still flattens.
  auto deep = FlattenJSON(std::string(10000, '[') + "1" + std::string(10000, ']'), {});
  ASSERT_TRUE(deep) << deep.error().Text();
  // All 10000 positions are "0" and each repeats the one before, so the whole path collapses to
  // the single key "0".
  EXPECT_EQ(deep->size(), 1u);
}

// A flattener whose handlers are not the default ones takes the road through member texts: with
// handlers that split as the defaults do, it must come to the same table.
TEST(FlattenJSON, HandlersSeeRawTextsAndSplitAsTheDefaultsDo) {
  const std::string doc = R"({"Attributes": {"labels": {"io.x/Name": "web", "n": "0"}},
    "blkio": {"list": [{"op": "Read", "value": 10}, [1, [2, 3]], "s"]}, "n\u00e9": null,
    "cpu": {"cpu": {"Value": 1.25}}, "e": {}, "l": [], "t": true})";
  // Declared before the flattener whose handlers hold a reference to it, so it outlives them. Each
  // raw text is stored as a string of its own and does not depend on the view passed in.
  std::vector<std::string> seen;
  auto wrapped = DefaultJSONFlattener();
  wrapped->SetSliceHandler([&](std::string_view raw) {
    seen.emplace_back(raw);
    return DefaultSliceHandler(raw);
  });
  wrapped->SetMapHandler([&](std::string_view raw) {
    seen.emplace_back(raw);
    return DefaultMapHandler(raw);
  });
  auto want = DefaultJSONFlattener()->FlattenJSON(doc, kCri);
  auto got = wrapped->FlattenJSON(doc, kCri);
  // Both results must hold a table before the lines below dereference them.
  ASSERT_TRUE(want) << want.error().Text();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Sorted(*got), Sorted(*want));
  EXPECT_EQ(want->at("|cri|container|cpu|value"), FlatValue(1.25));
  // Positions follow the rule against repeats too: [1, [2, 3]] at position 1 gives 1|0 = 2 over
  // the 1, and 3 at the path 1 itself.
  EXPECT_EQ(want->at("|cri|container|blkio|list|1"), FlatValue(3.0));
  EXPECT_EQ(want->at("|cri|container|blkio|list|1|0"), FlatValue(2.0));
  // The member is "né"; cleaning drops the é and leaves "n". The other "n" sits under
  // attributes|labels and keeps its own key.
  EXPECT_EQ(want->at("|cri|container|n"), FlatValue(nullptr));
  // Two labels, the op and value of list entry 0, two keys from the nested arrays at entry 1
  // (where 2 replaced 1), "s", "n", the cpu value and "t" make 10. The empty "e" and "l" add none.
  EXPECT_EQ(want->size(), 10u);
  // The top level is handed over whole, then every nested array and object as written.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), doc);
  EXPECT_THAT(seen, testing::Contains(R"({"op": "Read", "value": 10})"));
  EXPECT_THAT(seen, testing::Contains("[2, 3]"));
}

TEST(FlattenJSON, HandlerFailuresAndTheirTexts) {
  // The text is captured by copy because the handler runs long after this call has returned.
  auto failing = [](std::string text) {
    return [text](std::string_view) -> Result<RawMembers> { return Fail(text); };
  };
  // Ignores its input and answers every array with one member "m" of the given text. For "[[1]]"
  // the top-level call already hands back that text, so it is the text that gets parsed, not the
  // inner [1].
  auto renaming = [](std::string member_text) {
    return [member_text](std::string_view) -> Result<RawMembers> {
      return RawMembers{{"m", member_text}};
    };
  };
  struct Case {
    std::string name, doc;
    // A null entry means the default handler stays in place; the loop below sets only the handlers
    // a case supplies.
    DataHandler slice, map;
    std::string want;
  } cases[] = {
      {"top-level handler error as it is", "[1]", failing("no slice"), nullptr, "no slice"},
      {"nested array", R"({"a": [1]})", failing("no slice"), nullptr,
       "processing slice data failed: no slice"},
      {"nested object", R"([{"a": 1}])", nullptr, failing("no map"),
       "processing map data failed: no map"},
      {"member text not JSON", "[[1]]", renaming("{"), nullptr,
       "unmarshaling data failed: unexpected end of JSON input"},
      {"member text with trailing data", "[[1]]", renaming("1 2"), nullptr,
       "unmarshaling data failed: invalid character '2' after top-level value"},
      // A document that is not JSON fails as such before any handler is asked.
      {"document not JSON", R"([{"a": 1}, x])", nullptr, failing("no map"),
       "invalid character 'x' looking for beginning of value"},
      {"document not JSON behind a handler's bad text", R"([[1], x])", renaming("{"), nullptr,
       "invalid character 'x' looking for beginning of value"},
  };
  for (auto& c : cases) {
    // A fresh flattener for each case keeps one case's handlers from leaking into the next.
    auto f = DefaultJSONFlattener();
    if (c.slice) f->SetSliceHandler(c.slice);
    if (c.map) f->SetMapHandler(c.map);
    auto table = f->FlattenJSON(c.doc, {"p"});
    ASSERT_FALSE(table) << c.name;
    EXPECT_EQ(table.error().Text(), c.want) << c.name;
  }
  // A handler's members of any JSON text: scalars, containers walked further.
  auto f = DefaultJSONFlattener();
  // The 0 in the document never reaches the table, since only the handler's members count. "Dev X"
  // is cleaned to "devx", and its text, spaces around it included, is parsed as an object and
  // split by the default map handler.
  f->SetSliceHandler([](std::string_view) -> Result<RawMembers> {
    return RawMembers{{"Dev X", R"( {"read": 10} )"}, {"s", "\"t\""}};
  });
  auto table = f->FlattenJSON("[0]", {"p"});
  ASSERT_TRUE(table) << table.error().Text();
  EXPECT_EQ(Sorted(*table),
            (std::map<std::string, FlatValue>{{"p|devx|read", 10.0}, {"p|s", std::string("t")}}));
}

TEST(FlattenJSON, DefaultHandlersSplitRawTexts) {
  auto slice = DefaultSliceHandler(R"( [1, {"a": [2]}, "x"] )");
  ASSERT_TRUE(slice) << slice.error().Text();
  ASSERT_EQ(slice->size(), 3u);
  EXPECT_EQ((*slice)[1].name, "1");
  // The element's text comes without the separators around it but keeps its inner spacing as
  // written.
  EXPECT_EQ((*slice)[1].text, R"({"a": [2]})");
  auto map = DefaultMapHandler(R"({"k\n": [1], "b": 2})");
  ASSERT_TRUE(map) << map.error().Text();
  ASSERT_EQ(map->size(), 2u);
  // The raw string holds a backslash and an n; the handler decodes the escape to a line break but
  // does not clean the name.
  EXPECT_EQ((*map)[0].name, "k\n");
  EXPECT_EQ((*map)[0].text, "[1]");
  // null splits into no members and is no error, unlike a value of the wrong kind such as "{}"
  // below.
  auto empty = DefaultSliceHandler("null");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(DefaultSliceHandler("[1,").error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(DefaultSliceHandler("{}").error().Text(),
            "json: cannot unmarshal object into Go value of type []json.RawMessage");
  EXPECT_EQ(DefaultMapHandler("[]").error().Text(),
            "json: cannot unmarshal array into Go value of type map[string]json.RawMessage");
}

TEST(FlattenJSON, SanitizeNameKeepsTheCleanPatternsSet) {
  EXPECT_EQ(SanitizeName("Foo Bar"), "foobar");
  EXPECT_EQ(SanitizeName("io.read-ops"), "io.read-ops");
  EXPECT_EQ(SanitizeName("ÄrgerX"), "rgerx");
  EXPECT_EQ(SanitizeName(" |#@[]"), "");
  EXPECT_EQ(SanitizeName(R"(A:;+=.,/\_-z09)"), R"(a:;+=.,/\_-z09)");
  // The explicit length 4 carries the text past its zero byte; without it the string would end
  // after "a".
  EXPECT_EQ(SanitizeName(std::string("a\0b\xff", 4)), "ab");
}

}  // namespace
}  // namespace zelk::nvutils::maps
