/*
 * Exercises the path from document bytes to a filled record, using a small record and a schema
 * that share most of their keys. The ReadBytes tests stop the pipeline at conversion, validation
 * and decoding in turn and check the errors that come out. The Read tests add the file system and
 * then swap the process-wide reader and validator, which have to be put back because later tests
 * in the same process use them too.
 */
#include "pkg/cfgfile/cfgfile.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/value/value.h"
#include "testing/support/temp_dir.h"

namespace zelk::pkg::cfgfile {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::zelk::testing::support::TempDir;

struct Section {
  // The defaults differ from the values in the documents below, so a field that was never decoded
  // shows up as a mismatch.
  int64_t max_running_plugins = 100;
  std::string listen_addr = "127.0.0.1";
  bool pprof = false;
  std::vector<std::string> paths;
  std::map<std::string, std::string> tags;
};

struct Doc {
  Section control;
};

const json::Record<Doc>& DocRecord() {
  // The names given to the records and fields appear in decoding errors, as in
  // "Section.control.pprof" further down.
  static const auto* r = new json::Record<Doc>(json::Record<Doc>("Doc").Field(
      "control", &Doc::control,
      json::Record<Section>("Section")
          .Field("max_running_plugins", &Section::max_running_plugins)
          .Field("listen_addr", &Section::listen_addr)
          .Field("pprof", &Section::pprof)
          .Field("paths", &Section::paths)
          .Field("tags", &Section::tags)));
  return *r;
}

// additionalProperties is false at both levels, so a misspelt key is a violation. The keys
// plugin_trust_level, password and timeout have no field in Section; they serve the validation
// tests only. Nothing is required, so "{}" satisfies the schema.
constexpr std::string_view kSchema = R"({
  "$schema": "http://json-schema.org/draft-04/schema#",
  "type": ["object", "null"],
  "additionalProperties": false,
  "properties": {"control": {"$ref": "#/definitions/control"}},
  "definitions": {
    "control": {
      "type": ["object", "null"],
      "additionalProperties": false,
      "properties": {
        "max_running_plugins": {"type": "integer"},
        "listen_addr": {"type": "string"},
        "pprof": {"type": "boolean"},
        "plugin_trust_level": {"type": "integer", "minimum": 0, "maximum": 2},
        "paths": {"type": "array", "items": {"type": "string"}},
        "tags": {"type": ["object", "null"]},
        "password": {"type": "string"},
        "timeout": {"anyOf": [{"type": "integer"}, {"type": "string"}]}
      }
    }
  }
})";

// Gives the field as printed text, so the number 7 compares equal to "7". A missing key yields
// "<absent>" rather than failing, and the caller's comparison then reports it.
std::string Field(const core::serror::ZelkErrorPtr& e, const std::string& key) {
  auto it = e->Fields().find(key);
  return it == e->Fields().end() ? "<absent>" : value::Sprint(it->second);
}

TEST(ReadBytesTest, YamlAndJsonDecodeToTheSameRecord) {
  // YAML 1.1 reads the bare word yes as true and 0x10 as 16. Had either stayed a string, the
  // schema's boolean and integer types would have refused it.
  constexpr std::string_view yaml = R"(
control:
  max_running_plugins: 0x10   # YAML 1.1 hex
  listen_addr: "0.0.0.0"
  pprof: yes
  paths: [a, b]
  tags:
    k: v
)";
  constexpr std::string_view json_text =
      R"({"control":{"max_running_plugins":16,"listen_addr":"0.0.0.0","pprof":true,)"
      R"("paths":["a","b"],"tags":{"k":"v"}}})";
  Doc from_yaml, from_json;
  EXPECT_TRUE(ReadBytes(yaml, DecodeInto(from_yaml, DocRecord()), kSchema).empty());
  EXPECT_TRUE(ReadBytes(json_text, DecodeInto(from_json, DocRecord()), kSchema).empty());
  for (const Doc* d : {&from_yaml, &from_json}) {
    EXPECT_EQ(d->control.max_running_plugins, 16);
    EXPECT_EQ(d->control.listen_addr, "0.0.0.0");
    EXPECT_TRUE(d->control.pprof);
    EXPECT_EQ(d->control.paths, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(d->control.tags, (std::map<std::string, std::string>{{"k", "v"}}));
  }
}

TEST(ReadBytesTest, EveryViolationIsReportedWithItsPlaceAndNothingIsDecoded) {
  Doc doc;
  bool called = false;
  // Succeeds if called, so only the flag can reveal that decoding ran after a failed validation.
  Decoder decode = [&](std::string_view) {
    called = true;
    return Result<void>();
  };
  // Holds four separate violations: a quoted "3" where an integer is due, 3 above the maximum of
  // 2, a key the schema does not list, and the number 7 at index 1 of a list of strings.
  auto errs = ReadBytes(R"(
control:
  max_running_plugins: "3"
  plugin_trust_level: 3
  unknown_key: 1
  paths: [a, 7]
)",
                        decode, kSchema);
  EXPECT_FALSE(called);
  EXPECT_EQ(doc.control.max_running_plugins, 100);
  ASSERT_EQ(errs.size(), 4u) << [&] {
    std::string all;
    for (const auto& e : errs) all += e->Error() + "\n";
    return all;
  }();
  // Looking errors up by place keeps the test independent of the order in which the validator
  // reports them; the four places are distinct, so none hides another.
  std::map<std::string, core::serror::ZelkErrorPtr> by_context;
  for (const auto& e : errs) {
    EXPECT_EQ(e->Unwrap().Text(), "Validate schema error");
    EXPECT_EQ(e->Fields().size(), 3u);
    by_context.emplace(Field(e, "context"), e);
  }
  ASSERT_TRUE(by_context.contains("(root)::control::max_running_plugins"));
  EXPECT_EQ(Field(by_context["(root)::control::max_running_plugins"], "value"), "3");
  ASSERT_TRUE(by_context.contains("(root)::control::plugin_trust_level"));
  EXPECT_EQ(Field(by_context["(root)::control::plugin_trust_level"], "description"),
            "Expected number less than or equal to 2");
  ASSERT_TRUE(by_context.contains("(root)::control::paths::1"));
  EXPECT_EQ(Field(by_context["(root)::control::paths::1"], "value"), "7");
  // An unknown key is reported on the object that holds it, naming the key.
  ASSERT_TRUE(by_context.contains("(root)::control"));
  EXPECT_THAT(Field(by_context["(root)::control"], "description"), HasSubstr("'unknown_key'"));
  EXPECT_THAT(Field(by_context["(root)::control"], "value"), HasSubstr("unknown_key:1"));
}

TEST(ReadBytesTest, AlternativesReportOneFailureAndSecretsAreMasked) {
  // Should validation ever let the document through, this decoder's error would carry no fields,
  // and the context check below would see "<absent>".
  Decoder never = [](std::string_view) { return Fail("decoded"); };
  // A boolean fits neither the integer nor the string branch. Both branches fail with the same
  // text at the same place, which is reported once; the failed anyOf itself makes the second
  // error.
  auto errs = ReadBytes(R"({"control":{"timeout":true}})", never, kSchema);
  std::vector<std::string> descriptions;
  for (const auto& e : errs) {
    EXPECT_EQ(Field(e, "context"), "(root)::control::timeout");
    descriptions.push_back(Field(e, "description"));
  }
  EXPECT_THAT(descriptions,
              ::testing::UnorderedElementsAre("Value type not permitted by 'type' constraint.",
                                              "Failed to validate against any schemas allowed by "
                                              "anyOf constraint."));

  // The two violations expose the secrets by different routes: password is itself the offending
  // value, while extra is reported on the control object, whose printed value contains both the
  // password and the nested token.
  errs = ReadBytes(R"({"control":{"password":12345678,"extra":{"token":"abc"}}})", never, kSchema);
  ASSERT_EQ(errs.size(), 2u);
  for (const auto& e : errs) {
    EXPECT_THAT(e->Error(), ::testing::Not(HasSubstr("12345678")));
    EXPECT_THAT(e->Error(), ::testing::Not(HasSubstr("abc")));
  }
}

TEST(ReadBytesTest, ConversionDecodingAndSchemaFailures) {
  Doc doc;
  // The bracket is never closed, so conversion fails before the schema or the decoder is
  // consulted.
  auto errs = ReadBytes("control: [unclosed", DecodeInto(doc, DocRecord()), kSchema);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_THAT(errs[0]->Error(), StartsWith("error converting YAML to JSON: yaml: "));
  EXPECT_TRUE(errs[0]->Fields().empty());

  // Decoder refusals come back with the wrappers of other readers removed.
  struct Case {
    std::string decoder_error;
    std::string want;
  };
  // The last case carries both prefixes and needs both removals: first "error converting YAML to
  // JSON: yaml: ", then "error unmarshaling JSON: json: ", which leaves "both".
  for (const Case& c : std::vector<Case>{
           {"bad value", "Error while parsing configuration file: bad value"},
           {"error converting YAML to JSON: yaml: line 1: x",
            "Error while parsing configuration file: line 1: x"},
           {"error unmarshaling JSON: json: cannot unmarshal",
            "Error while parsing configuration file: cannot unmarshal"},
           {"error converting YAML to JSON: yaml: error unmarshaling JSON: json: both",
            "Error while parsing configuration file: both"},
       }) {
    Decoder refuse = [&](std::string_view) { return Fail(c.decoder_error); };
    // An empty object passes the schema, so the error can only come from the decoder.
    errs = ReadBytes("{}", refuse, kSchema);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0]->Error(), c.want);
  }

  // A type the schema admits but the record does not take.
  constexpr std::string_view lax = R"({"type": "object"})";
  // The lax schema says nothing about control, so the string reaches the decoder, which refuses it
  // for a bool field.
  errs = ReadBytes(R"({"control": {"pprof": "yes please"}})", DecodeInto(doc, DocRecord()), lax);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]->Error(),
            "Error while parsing configuration file: json: cannot unmarshal string into Go "
            "struct field Section.control.pprof of type bool");

  // Each schema fails at a different step: the first is not JSON, the second uses pattern as a
  // keyword with a text value, and the third refers to a remote schema, which surfaces as an
  // exception while the schema is being built. All three share one message prefix.
  for (std::string_view bad_schema :
       {std::string_view("{not json"),
        std::string_view(R"({"properties": {"a": {"type": "string", "pattern": "^x+$"}}})"),
        std::string_view(R"({"properties": {"a": {"$ref": "http://example.invalid/s"}}})")}) {
    errs = ReadBytes("{}", DecodeInto(doc, DocRecord()), bad_schema);
    ASSERT_EQ(errs.size(), 1u) << bad_schema;
    EXPECT_THAT(errs[0]->Error(), StartsWith("cannot load the JSON schema: "));
    EXPECT_TRUE(errs[0]->Fields().empty());
  }
  // A property merely named like a keyword is allowed.
  errs = ReadBytes(R"({"pattern": "x"})", [](std::string_view) { return Result<void>(); },
                   R"({"properties": {"pattern": {"type": "string"}}})");
  EXPECT_TRUE(errs.empty());
}

TEST(ReadTest, ReadsFilesThroughTheReaderSeam) {
  TempDir dir;
  std::string path = dir.Write("conf.yaml", "control:\n  listen_addr: 10.0.0.1\n");
  Doc doc;
  // The default reader cleans the path first.
  EXPECT_TRUE(
      Read(dir.path() + "/./sub/../conf.yaml", DecodeInto(doc, DocRecord()), kSchema).empty());
  EXPECT_EQ(doc.control.listen_addr, "10.0.0.1");

  auto errs = Read(dir.path() + "/missing.yaml", DecodeInto(doc, DocRecord()), kSchema);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]->Error(), "open " + dir.path() + "/missing.yaml: no such file or directory");
  EXPECT_TRUE(errs[0]->Fields().empty());

  // Knows one path and touches no disk.
  class FakeReader final : public reader {
   public:
    Result<std::string> ReadFile(const std::string& p) const override {
      if (p == "/virtual") return std::string(R"({"control":{"pprof":true}})");
      return Fail("no such thing");
    }
  };
  auto previous = SetReader(std::make_shared<FakeReader>());
  EXPECT_TRUE(Read("/virtual", DecodeInto(doc, DocRecord()), kSchema).empty());
  EXPECT_TRUE(doc.control.pprof);
  // This file does exist on disk, so the failure shows that the replacement reader was asked and
  // not the default one.
  errs = Read(path, DecodeInto(doc, DocRecord()), kSchema);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]->Error(), "no such thing");
  SetReader(previous);
}

TEST(ReadTest, TheValidatorSeamCanBeReplaced) {
  class Refuser final : public schemaValidator {
   public:
    core::serror::ZelkErrors validateSchema(std::string_view schema,
                                            std::string_view document) const override {
      // Echoes both arguments, so the test can see exactly which texts the validator was given.
      return {core::serror::New(Errorf("refused {} against {}", document, schema))};
    }
  };
  auto previous = SetSchemaValidator(std::make_shared<Refuser>());
  Doc doc;
  auto errs = ReadBytes("a: 1", DecodeInto(doc, DocRecord()), "S");
  // Restored before the assertions, because a failing ASSERT returns from the test at once and
  // would leave Refuser in place.
  SetSchemaValidator(previous);
  ASSERT_EQ(errs.size(), 1u);
  // The document arrives already converted, "a: 1" as {"a":1}, while the schema text is passed on
  // untouched.
  EXPECT_EQ(errs[0]->Error(), R"(refused {"a":1} against S)");
}

}  // namespace
}  // namespace zelk::pkg::cfgfile
