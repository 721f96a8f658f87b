/*
 * Checks ParseImageManifest from the outside: one full manifest read field by field, one minimal
 * manifest without an app, and a table of texts that must be refused. The refusals are matched by
 * a fragment of the error message, so they also show which rule stopped the parser.
 */
#include "pkg/aci/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelk::pkg::aci {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Covers the modelled sections together with "ports" and "dependencies", which have no field of
// their own and must not cause a refusal.
TEST(ParseImageManifest, ReadsEverySection) {
  // The version has both optional parts: the check cuts off "git", then "rc.1", and is left with
  // "0.8.11".
  constexpr std::string_view kText = R"({
    "acKind": "ImageManifest",
    "acVersion": "0.8.11-rc.1+git",
    "name": "example.com/plugins/collector-cpu",
    "labels": [{"name": "version", "value": "1.2.3"}, {"name": "arch", "value": "amd64"}],
    "app": {
      "exec": ["/bin/collector-cpu", "--debug"],
      "user": "0", "group": "0",
      "workingDirectory": "/opt",
      "environment": [{"name": "LANG", "value": "C"}],
      "ports": [{"name": "rpc", "protocol": "tcp", "port": 8181}]
    },
    "annotations": [{"name": "authors", "value": "someone"}],
    "dependencies": []
  })";
  auto m = ParseImageManifest(kText);
  // Fatal on failure, since the lines below dereference m; the size checks guard the indexing in
  // the same way.
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->ac_kind, "ImageManifest");
  EXPECT_EQ(m->ac_version, "0.8.11-rc.1+git");
  EXPECT_EQ(m->name, "example.com/plugins/collector-cpu");
  ASSERT_EQ(m->labels.size(), 2u);
  EXPECT_EQ(m->labels[0].name, "version");
  EXPECT_EQ(m->labels[0].value, "1.2.3");
  ASSERT_TRUE(m->app.has_value());
  EXPECT_THAT(m->Exec(), ElementsAre("/bin/collector-cpu", "--debug"));
  EXPECT_EQ(m->app->working_directory, "/opt");
  ASSERT_EQ(m->app->environment.size(), 1u);
  EXPECT_EQ(m->app->environment[0].value, "C");
  ASSERT_EQ(m->annotations.size(), 1u);
  // The text must match byte for byte, spaces and line breaks included, so writing the parsed
  // document back out would not do.
  EXPECT_EQ(m->json, kText);
}

// These three keys are the least that is accepted; "a" is also the shortest possible identifier.
// Exec() must work here although there is no app to take a list from.
TEST(ParseImageManifest, AnImageWithoutAppHasNothingToRun) {
  auto m = ParseImageManifest(R"({"acKind":"ImageManifest","acVersion":"0.8.11","name":"a"})");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_FALSE(m->app.has_value());
  EXPECT_TRUE(m->Exec().empty());
}

// The parser stops at the first broken rule, so a case has to satisfy the checks that run before
// the one it aims at. A new check placed earlier in the parser can therefore change the message
// that a case gets.
TEST(ParseImageManifest, RefusesManifestsThatBreakTheFormatsRules) {
  // The two members that most cases need to get past the version check. It has no braces and no
  // trailing comma; a case adds "{" before it and then either "}" or a comma and further members.
  const std::string head = R"("acKind":"ImageManifest","acVersion":"0.8.11")";
  struct Case {
    std::string json;
    // A fragment of the message, not the whole: for the empty text the rest comes from the JSON
    // library, and only its start is compared.
    std::string want;
  } cases[] = {
      {"", "image manifest: [json.exception.parse_error"},
      {"[1, 2]", "the document must be a JSON object"},
      {R"({"acVersion":"0.8.11","name":"a"})", "missing or bad acKind"},
      {R"({"acKind":"PodManifest","acVersion":"0.8.11","name":"a"})", "missing or bad acKind"},
      {R"({"acKind":5})", "\"acKind\" must be a string"},
      {R"({"acKind":"ImageManifest","name":"a"})", "acVersion must be set"},
      {R"({"acKind":"ImageManifest","acVersion":"1.2","name":"a"})", "not a semantic version"},
      {R"({"acKind":"ImageManifest","acVersion":"01.2.3","name":"a"})", "not a semantic version"},
      {"{" + head + "}", "name must be set"},
      {"{" + head + R"(,"name":"Example.com/x"})", "not a valid AC identifier"},
      {"{" + head + R"(,"name":"a//b"})", "not a valid AC identifier"},
      {"{" + head + R"(,"name":"a-"})", "not a valid AC identifier"},
      {"{" + head + R"(,"name":"a","labels":{"os":"linux"}})", "\"labels\" must be a list"},
      {"{" + head + R"(,"name":"a","labels":[{"name":"os","value":1}]})",
       "labels: \"value\" must be a string"},
      {"{" + head + R"(,"name":"a","labels":[{"name":"OS","value":"x"}]})",
       "label name \"OS\" is not a valid AC identifier"},
      {"{" + head + R"(,"name":"a","labels":[{"name":"os"},{"name":"os"}]})",
       "duplicate label of name \"os\""},
      {"{" + head + R"(,"name":"a","annotations":[{"name":"x"},{"name":"x"}]})",
       "duplicate annotation"},
      {"{" + head + R"(,"name":"a","app":[]})", "\"app\" must be an object"},
      {"{" + head + R"(,"name":"a","app":{"exec":"/bin/sh"}})", "must be a list of strings"},
      {"{" + head + R"(,"name":"a","app":{"exec":["/bin/sh",3]}})", "must be a list of strings"},
      {"{" + head + R"(,"name":"a","app":{"exec":["bin/plugin"]}})",
       "exec[0] must be an absolute path"},
      {"{" + head + R"(,"name":"a","app":{"exec":["/bin/plugin",""]}})",
       "exec elements must not be empty"},
      {"{" + head + R"(,"name":"a","app":{"workingDirectory":"opt"}})",
       "workingDirectory must be an absolute path"},
      {"{" + head + R"(,"name":"a","app":{"environment":[{"name":"A=B"}]}})",
       "invalid environment variable name \"A=B\""},
      {"{" + head + R"(,"name":"a","app":{"environment":[{"name":"A"},{"name":"A"}]}})",
       "duplicate environment variable \"A\""},
  };
  for (const Case& c : cases) {
    auto m = ParseImageManifest(c.json);
    // A manifest accepted by mistake ends the test here, because there is no error to read; a
    // wrong message is only recorded, and the loop goes on.
    ASSERT_FALSE(m.has_value()) << c.json;
    EXPECT_THAT(m.error().Text(), HasSubstr(c.want)) << c.json;
  }
}

}  // namespace
}  // namespace zelk::pkg::aci
