/*
 * Feeds literal JSON and YAML to the workflow map readers and compares what comes out: the map,
 * the converted workflow, the written forms or the error text. Read and ReadError cover the two
 * outcomes of the JSON reader, and the tests carry the map on to ToWorkflow, the writers or the
 * typed configuration. Refusals come at two stages: the reader rejects unknown keys and badly
 * shaped values, while ToWorkflow rejects a missing collect node, missing metrics and
 * configuration values without a type. Expected texts are mostly compared whole, so a change of
 * wording, key order, spacing or escaping shows up here. The tests share no state; each builds its
 * own maps.
 */
#include "scheduler/wfconfig/v1/wmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ctypes/ctypes.h"

namespace zelk::scheduler::wfconfig::v1 {
namespace {

using ::testing::HasSubstr;
using workflow::TaskVersion;
namespace ctypes = core::ctypes;

WorkflowMap Read(std::string_view text) {
  WorkflowMap m;
  auto r = UnmarshalJSON(text, m);
  // ASSERT_TRUE cannot be used here because it returns without a value, which a function returning
  // a map does not allow. After a failed read the test therefore goes on with whatever the map
  // holds. The streamed text is evaluated on failure alone, so error() is not called on a good
  // result.
  EXPECT_TRUE(r) << text << ": " << r.error().Text();
  return m;
}

// A successful read gives a marker instead of an empty text, so a case that was meant to fail
// shows a readable mismatch.
std::string ReadError(std::string_view text) {
  WorkflowMap m;
  auto r = UnmarshalJSON(text, m);
  return r ? std::string("<no error>") : r.error().Text();
}

TEST(WorkflowMap, CollectAndPublishBecomeAWorkflow) {
  WorkflowMap m =
      Read(R"({"collect":{"metrics":{"/demo/mock/foo":{}},"publish":[{"plugin_name":"File"}]}})");
  auto wf = m.ToWorkflow(TaskVersion::kPluginsV1);
  ASSERT_TRUE(wf) << wf.error().Text();
  EXPECT_EQ(wf->Version, TaskVersion::kPluginsV1);
  ASSERT_EQ(wf->Metrics.size(), 1u);
  EXPECT_EQ(wf->Metrics[0]->Namespace().Strings(),
            (std::vector<std::string>{"demo", "mock", "foo"}));
  // A metric without a version keeps 0.0.0, unlike the publish node below, whose missing version
  // is replaced during conversion. The two must not be given the same default.
  EXPECT_EQ(wf->Metrics[0]->Version().String(), "0.0.0");
  ASSERT_EQ(wf->PublishNodes.size(), 1u);
  EXPECT_EQ(wf->PublishNodes[0]->Name(), "file");
  EXPECT_EQ(wf->PublishNodes[0]->Version().String(), "0.0.0-take-any-newer-version");
  // The kind follows from the node having no "target", which means the plugin runs under this
  // daemon.
  EXPECT_EQ(wf->PublishNodes[0]->RuntimeKind(), core::plugin::RuntimeKind::kLocal);
  EXPECT_TRUE(wf->PluginName.empty());
  ASSERT_NE(wf->ConfigTree, nullptr);

  // Written with "publish" beside "collect", the publisher belongs to no record.
  EXPECT_EQ(ReadError(R"({"collect":{"metrics":{"/demo/mock/foo":{}}},)"
                      R"("publish":[{"plugin_name":"File"}]})"),
            "Unrecognized key 'publish' in workflow of task.");
}

TEST(WorkflowMap, ConfigValuesAreTyped) {
  // The values sit on the edges of the integer rule: 3.0 and 1e3 equal their whole part and become
  // integers, 3.5 stays a float, and "3" stays a text because it is quoted. 9007199254740993 is
  // 2^53 + 1, which a double cannot hold; read through one it would end in 992, so the number's
  // literal has to survive until it is typed.
  WorkflowMap m = Read(R"({"collect":{"metrics":{"/a":{}},"config":{"/a":{
      "i":3,"f0":3.0,"f":3.5,"s":"3","b":true,"big":9007199254740993,"e":1e3}}}})");
  auto wf = m.ToWorkflow(TaskVersion::kUnknown);
  ASSERT_TRUE(wf) << wf.error().Text();
  EXPECT_EQ(wf->Version, TaskVersion::kUnknown);
  auto node = wf->ConfigTree->Get({"a"});
  ASSERT_NE(node, nullptr);
  ctypes::ConfigTable t = node->TableCopy();
  EXPECT_EQ(t.at("i"), ctypes::ConfigValue(ctypes::ConfigValueInt{3}));
  EXPECT_EQ(t.at("f0"), ctypes::ConfigValue(ctypes::ConfigValueInt{3}));
  EXPECT_EQ(t.at("f"), ctypes::ConfigValue(ctypes::ConfigValueFloat{3.5}));
  EXPECT_EQ(t.at("s"), ctypes::ConfigValue(ctypes::ConfigValueStr{"3"}));
  EXPECT_EQ(t.at("b"), ctypes::ConfigValue(ctypes::ConfigValueBool{true}));
  EXPECT_EQ(t.at("big"), ctypes::ConfigValue(ctypes::ConfigValueInt{9007199254740993}));
  EXPECT_EQ(t.at("e"), ctypes::ConfigValue(ctypes::ConfigValueInt{1000}));

  // Each row gives a configuration key, its raw JSON value and the way the error prints that
  // value. Masking goes by key at every depth: a list under "password" is hidden whole, whereas
  // under "k" just the inner "api_key" is hidden and n:1 stays. A null under a secret key still
  // prints as <nil>.
  struct Refused {
    const char* key;
    const char* value;
    const char* shown;
  } refused[] = {
      {"k", "null", "<nil>"},
      {"k", "[1]", "[1]"},
      {"k", "{}", "map[]"},
      // The error text reaches answers and logs: secrets stay out of it.
      {"password", R"(["s3cr3t"])", "<redacted>"},
      {"k", R"({"api_key":"k3y","n":1})", "map[api_key:<redacted> n:1]"},
      {"api_key", "null", "<nil>"},
  };
  for (const auto& r : refused) {
    // Key and value are spliced in as raw JSON. The read has to succeed, since the JSON reader
    // accepts any value inside a configuration table; the refusal comes from ToWorkflow.
    WorkflowMap bad = Read(std::string(R"({"collect":{"metrics":{"/a":{}},"config":{"/a":{")") +
                           r.key + "\":" + r.value + "}}}}");
    auto got = bad.ToWorkflow(TaskVersion::kPluginsV1);
    ASSERT_FALSE(got) << r.value;
    EXPECT_EQ(got.error().Text(),
              std::string("Cannot convert config value to config data node: /a=>") + r.shown);
  }
  // The same typing for a node's configuration, without a namespace.
  WorkflowMap node_cfg = Read(
      R"({"collect":{"metrics":{"/a":{}},"publish":[{"plugin_name":"f","config":{"k":null}}]}})");
  // A node's own table has no namespace, so nothing stands before the "=>".
  EXPECT_EQ(node_cfg.ToWorkflow(TaskVersion::kPluginsV1).error().Text(),
            "Cannot convert config value to config data node: =><nil>");
}

// The namespace is split at "/" and the first part is dropped whatever it holds. "/a" gives "",
// "a" and leaves a; "/" gives two empty parts and leaves one; "demo/mock" has no leading
// separator, so it loses "demo" and its node lands at mock.
TEST(WorkflowMap, ConfigNamespacesDropTheirFirstPart) {
  WorkflowMap root = Read(R"({"collect":{"metrics":{"/a":{}},"config":{"/":{"k":1}}}})");
  auto wf = root.ToWorkflow(TaskVersion::kPluginsV1);
  ASSERT_TRUE(wf);
  EXPECT_NE(wf->ConfigTree->Get({""}), nullptr);

  WorkflowMap relative =
      Read(R"({"collect":{"metrics":{"/a":{}},"config":{"demo/mock":{"k":1}}}})");
  wf = relative.ToWorkflow(TaskVersion::kPluginsV1);
  ASSERT_TRUE(wf);
  EXPECT_NE(wf->ConfigTree->Get({"mock"}), nullptr);
  EXPECT_EQ(wf->ConfigTree->Get({"demo"}), nullptr);
}

TEST(WorkflowMap, NodesVersionsNamesAndChildren) {
  // The first character of a metric key is its separator, so "|a/b|c|" splits at "|": the "/"
  // stays inside the part "a/b", and the closing separator adds no empty part. The version "word"
  // is accepted for a metric and reads as 0.0.0. Plugin versions are given once as a number and
  // once as a text, and both become 2.0.0.
  WorkflowMap m = Read(R"({"collect":{"metrics":{"|a/b|c|":{"version":2},"/x":{"version":"word"}},
      "tags":{"/a":{"k":"v"}},
      "process":[{"plugin_name":"Tag","binary_name":"tag-bin","plugin_version":2,
                  "target":"127.0.0.1:21415",
                  "process":[{"plugin_name":"p2","plugin_version":"2"}],
                  "publish":[{"plugin_name":"db"}]}]}})");
  auto wf = m.ToWorkflow(TaskVersion::kPluginsV1);
  ASSERT_TRUE(wf) << wf.error().Text();
  ASSERT_EQ(wf->Metrics.size(), 2u);
  // Tables are read in key order: "/x" before "|a/b|c|".
  EXPECT_EQ(wf->Metrics[0]->Version().String(), "0.0.0");
  EXPECT_EQ(wf->Metrics[1]->Namespace().Strings(), (std::vector<std::string>{"a/b", "c"}));
  EXPECT_EQ(wf->Metrics[1]->Version().String(), "2.0.0");
  EXPECT_EQ(wf->Tags.at("/a").at("k"), "v");

  ASSERT_EQ(wf->ProcessNodes.size(), 1u);
  const auto& p = *wf->ProcessNodes[0];
  EXPECT_EQ(p.Name(), "tag");
  EXPECT_EQ(p.BinaryName(), "tag-bin");
  EXPECT_EQ(p.Version().String(), "2.0.0");
  EXPECT_EQ(p.Target(), "127.0.0.1:21415");
  ASSERT_EQ(p.ProcessNodes.size(), 1u);
  EXPECT_EQ(p.ProcessNodes[0]->Version().String(), "2.0.0");
  ASSERT_EQ(p.PublishNodes.size(), 1u);
  EXPECT_EQ(p.PublishNodes[0]->Version().String(), "0.0.0-take-any-newer-version");
  // The map keeps the version as read next to the parsed one, so conversion to 2.0.0 leaves this
  // text at "2".
  EXPECT_EQ(m.Collect->Process[0].PluginVersion_, "2");
}

// Rows pair a JSON text with its full error. The metrics message ends without a full stop, unlike
// the other unrecognized-key messages. A plugin version must be a number: "1.2.3" fails as a
// literal, while -1 passes as a number and is then refused by the version parser. In the nested
// "target" row the suffix names the innermost key alone; the enclosing "publish" and "process" add
// nothing to it.
TEST(WorkflowMap, StrictReadersNameTheBadKey) {
  struct Case {
    const char* json;
    const char* err;
  } cases[] = {
      {R"({"collect":{},"x":1})", "Unrecognized key 'x' in workflow of task."},
      {R"({"collect":{"metric":{}}})", "Unrecognized key 'metric' in collect workflow of task."},
      {R"({"collect":{"process":[{"plugin_name":"p","targets":"h:1"}]}})",
       "Unrecognized key 'targets' in process workflow of task."},
      {R"({"collect":{"publish":[{"plugin_name":"p","process":[]}]}})",
       "Unrecognized key 'process' in publish workflow of task."},
      {R"({"collect":{"metrics":{"/a":{"version":1,"v":2}}}})",
       "Unrecognized key 'v' in metrics in collect workflow of task"},
      {R"({"collect":{"publish":[{"plugin_name":5}]}})",
       "json: cannot unmarshal number into Go value of type string (while parsing 'plugin_name')"},
      {R"({"collect":{"publish":[{"plugin_name":"p","plugin_version":"1.2.3"}]}})",
       R"(json: invalid number literal, trying to unmarshal "\"1.2.3\"" into Number)"
       " (while parsing 'plugin_version')"},
      {R"({"collect":{"publish":[{"plugin_name":"p","plugin_version":true}]}})",
       "json: cannot unmarshal bool into Go value of type json.Number"
       " (while parsing 'plugin_version')"},
      {R"({"collect":{"process":[{"plugin_name":"p","plugin_version":-1}]}})",
       "Short version cannot contain PreRelease/Build meta data (while parsing 'plugin_version')"},
      {R"({"collect":{"config":{"/a":5}}})",
       "json: cannot unmarshal number into Go value of type map[string]interface {}"
       " (while parsing 'config')"},
      {R"({"collect":{"tags":{"/a":{"k":1}}}})",
       "json: cannot unmarshal number into Go value of type string (while parsing 'tags')"},
      {R"({"collect":{"process":[{"publish":[{"target":1}]}]}})",
       "json: cannot unmarshal number into Go value of type string (while parsing 'target')"},
      {"[1]", "json: cannot unmarshal array into Go value of type map[string]json.RawMessage"},
      {"{", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadError(c.json), c.err) << c.json;
}

// An absent and a null "collect" both leave the node pointer null and give the first error. An
// empty object creates a node, so it gets past that check and fails on its metrics instead.
TEST(WorkflowMap, ConversionNeedsACollectNodeWithMetrics) {
  EXPECT_EQ(Read("{}").ToWorkflow(TaskVersion::kPluginsV1).error().Text(),
            "Missing collection node in workflow map");
  EXPECT_EQ(Read(R"({"collect":null})").ToWorkflow(TaskVersion::kPluginsV1).error().Text(),
            "Missing collection node in workflow map");
  EXPECT_EQ(Read(R"({"collect":{}})").ToWorkflow(TaskVersion::kPluginsV1).error().Text(),
            "Collection node has no metrics defined to collect");
}

TEST(WorkflowMap, JsonForm) {
  WorkflowMap m = Read(R"({"collect":{"metrics":{"/a":{"version":"1.2"}},
      "config":{"/a":{"n":1.50,"s":"<x>"}},
      "process":[{"plugin_name":"p","plugin_version":"2","config":{"k":[1,2]},"target":"h:1",
                  "publish":[{"plugin_name":"q"}]}],
      "publish":[{"plugin_name":"pub"}]}})");
  // The form is normalised, not echoed: the metric version "1.2" becomes "1.2.0", the plugin
  // version "2" becomes the number 2 and a missing one 0. The literal 1.50 keeps its zero. Empty
  // tables and child lists are left out, but binary_name, plugin_version and target are written
  // even when empty.
  EXPECT_EQ(
      m.ToJson().value(),
      R"({"collect":{"metrics":{"/a":{"version":"1.2.0"}},)"
      R"("config":{"/a":{"n":1.50,"s":"\u003cx\u003e"}},)"
      R"("process":[{"plugin_name":"p","binary_name":"","plugin_version":2,)"
      R"("publish":[{"plugin_name":"q","binary_name":"","plugin_version":0,"target":""}],)"
      R"("config":{"k":[1,2]},"target":"h:1"}],)"
      R"("publish":[{"plugin_name":"pub","binary_name":"","plugin_version":0,"target":""}]}})");
  // Written JSON reads back to the same map.
  WorkflowMap again = Read(m.ToJson().value());
  // One pass settles the form: writing, reading and writing again must give the same bytes,
  // including the escapes and the filled-in defaults.
  EXPECT_EQ(again.ToJson().value(), m.ToJson().value());
  EXPECT_EQ(WorkflowMap{}.ToJson().value(), R"({"collect":null})");
}

// Replaces every `from` in `text` by `to`.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again: "aa" with "a" to "ba" gives "baa", then "baba", and stops. `from` must not be empty,
  // because an empty text is found at every position and the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The expected text is made from the plain form by replacing the secrets, so every other byte has
// to match, 1.50 and the key order included. The input covers a key in upper case, one without the
// underscore, a number as a secret, an empty secret and a password inside a URL, at the collect,
// process and publish levels.
TEST(WorkflowMap, MaskedJsonFormHidesSecretsOnly) {
  WorkflowMap m = Read(R"({"collect":{"metrics":{"/a":{}},
      "config":{"/a":{"password":"s3cr3t","user":"u","n":1.50}},
      "process":[{"plugin_name":"p","config":{"API_KEY":"k3y","k":2},
                  "publish":[{"plugin_name":"q","config":{"private":7}}]}],
      "publish":[{"plugin_name":"mock-file","config":{"file":"/tmp/out","api_key":"k3y",
                  "apikey":"k3y","token":"","url":"http://bob:pw@h/x"}}]}})");
  const std::string plain = m.ToJson().value();
  std::string want = plain;
  // The writer escapes "<" and ">" as in every JSON answer.
  want = ReplaceAll(want, R"("s3cr3t")", R"("\u003credacted\u003e")");
  want = ReplaceAll(want, R"("k3y")", R"("\u003credacted\u003e")");
  // The key is part of the search because the value is a bare number. The masked value is a text,
  // so the JSON type changes from number to string.
  want = ReplaceAll(want, R"("private":7)", R"("private":"\u003credacted\u003e")");
  // Just the password part of the URL is replaced; the user name, host and path remain. This is an
  // ordinary literal, so the backslash is doubled to give the same bytes as the raw strings above.
  want = ReplaceAll(want, "bob:pw@", "bob:\\u003credacted\\u003e@");
  EXPECT_EQ(m.ToMaskedJson().value(), want);
  // These two look at the expected text itself, to show that the replacements left a plain value
  // alone and that an empty secret stays empty instead of being marked as redacted.
  EXPECT_THAT(want, HasSubstr(R"("user":"u")"));
  EXPECT_THAT(want, HasSubstr(R"("token":"","url")"));
  // The map itself keeps the real values: the plain form and the plugins' configuration.
  EXPECT_EQ(m.ToJson().value(), plain);
  // Conversion runs after the masked form was written, so a mask that leaked into the map would
  // reach the plugin's configuration and fail here.
  auto wf = m.ToWorkflow(TaskVersion::kPluginsV1).value();
  auto item = wf.PublishNodes.at(0)->Config()->TableCopy().at("api_key");
  ASSERT_NE(item.Get<ctypes::ConfigValueStr>(), nullptr);
  EXPECT_EQ(item.Get<ctypes::ConfigValueStr>()->Value, "k3y");
  EXPECT_EQ(WorkflowMap{}.ToMaskedJson().value(), R"({"collect":null})");
}

// The values are ones a YAML round trip could easily change: the texts "true" and "yes" must not
// return as booleans, the empty text must not return as null, and the list must keep its number
// and its text apart. Comparing the JSON forms checks types as well as content.
TEST(WorkflowMap, YamlFormsReadBack) {
  WorkflowMap m = Read(R"({"collect":{"metrics":{"/a/*":{"version":"1.2.0"}},
      "config":{"/a":{"t":"true","n":2,"f":0.5,"e":"","l":[1,"x"]}},
      "tags":{"/a":{"k":"yes"}},
      "process":[{"plugin_name":"p","plugin_version":2,"target":"h:1",
                  "process":[{"plugin_name":"p2"}],"publish":[{"plugin_name":"q"}]}]}})");
  auto yaml = m.ToYaml();
  ASSERT_TRUE(yaml) << yaml.error().Text();
  WorkflowMap back;
  auto r = UnmarshalYAML(*yaml, back);
  ASSERT_TRUE(r) << r.error().Text() << "\n" << *yaml;
  EXPECT_EQ(back.ToJson().value(), m.ToJson().value()) << *yaml;
}

TEST(WorkflowMap, YamlReaderIgnoresUnknownKeysButChecksMetricVersions) {
  WorkflowMap m;
  // The indentation inside the raw string is the YAML structure, so these lines must not be
  // realigned with the surrounding code. Unknown keys stand at the collect and at the publish
  // level, and the known keys next to them must still be read.
  ASSERT_TRUE(UnmarshalYAML(R"(
collect:
  metrics:
    /a/b:
      version: 2
  extra: ignored
  publish:
    - plugin_name: File
      plugin_version: 1
      unknown: 1
)",
                            m));
  EXPECT_EQ(m.Collect->Metrics.at("/a/b").Version_.String(), "2.0.0");
  EXPECT_EQ(m.Collect->Publish[0].PluginVersion.String(), "1.0.0");

  WorkflowMap bad;
  // The YAML reader is stricter here than the JSON one, where the same "word" reads as 0.0.0. Just
  // the suffix is compared, which leaves the wording of the version error open.
  auto r = UnmarshalYAML("collect:\n  metrics:\n    /a:\n      version: word\n", bad);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("(while parsing 'version')"));
  // The map from the failed read is used again; the second call must still report the error of its
  // own text.
  r = UnmarshalYAML("collect:\n  metrics:\n    /a:\n      v: 1\n", bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Unrecognized key 'v' in metrics in collect workflow of task");
}

TEST(WorkflowMap, TextForm) {
  WorkflowMap m = Read(R"({"collect":{"metrics":{"/a":{"version":2}},
      "config":{"/a":{"k":5}},"tags":{"/a":{"t":"v"}},
      "process":[{"plugin_name":"p","config":{"x":"y"},"target":"h:1",
                  "publish":[{"plugin_name":"q"}]}],
      "publish":[{"plugin_name":"pub","plugin_version":1}]}})");
  // Every nested level indents by three more spaces, and the blank lines are part of the form. A
  // node prints its Config heading even without entries, and a process node prints both child
  // headings even when a list is empty, but the Target line appears only when a target is set.
  // Missing versions show as 0.0.0, since the take-any-newer text is put in by ToWorkflow and not
  // stored in the map.
  EXPECT_EQ(m.String(),
            "WorkflowMap\n"
            "   Collect:\n"
            "      Metrics:\n"
            "            Namespace: /a\n"
            "               Version: 2.0.0\n"
            "\n"
            "      Config:\n"
            "         /a\n"
            "            k=5\n"
            "\n"
            "      Tags:\n"
            "         /a\n"
            "            t=v\n"
            "\n"
            "      Process Nodes:\n"
            "         Name: p\n"
            "         Version: 0.0.0\n"
            "         Config:\n"
            "            x=y\n"
            "         Target:h:1\n"
            "         Process Nodes:\n"
            "         Publish Nodes:\n"
            "            Name: q\n"
            "            Version: 0.0.0\n"
            "            Config:\n"
            "\n"
            "      Publish Nodes:\n"
            "         Name: pub\n"
            "         Version: 1.0.0\n"
            "         Config:\n"
            "\n"
            "\n");
  // With a null Collect the heading is still printed, so the text form works on a map that
  // ToWorkflow would refuse.
  EXPECT_EQ(WorkflowMap{}.String(), "WorkflowMap\n   Collect:\n\n");
}

// Builds nodes in code instead of reading them, and uses GetMetrics, GetConfigNode and
// GetConfigTree without going through ToWorkflow.
TEST(WorkflowMap, Builders) {
  CollectWorkflowMapNode c;
  c.AddMetric("/a/b", pkg::semverutil::FromString("3").value());
  c.AddConfigItem("/a", "k", 1);
  PublishWorkflowMapNode pub;
  pub.PluginName = "file";
  pub.AddConfigItem("file", "/tmp/x");
  ProcessWorkflowMapNode proc;
  // Add stores a copy, so the order matters: `proc` must have its publisher before it is added to
  // `c`. A child added to `proc` afterwards would not appear in `c`.
  proc.Add(pub);
  c.Add(proc);
  c.Add(pub);
  ASSERT_EQ(c.GetMetrics().size(), 1u);
  EXPECT_EQ(c.GetMetrics()[0].Namespace, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.GetMetrics()[0].Version.String(), "3.0.0");
  EXPECT_EQ(c.Process[0].Publish[0].PluginName, "file");
  auto node = c.Publish[0].GetConfigNode();
  ASSERT_TRUE(node);
  EXPECT_EQ((*node)->TableCopy().at("file"), ctypes::ConfigValue(ctypes::ConfigValueStr{"/tmp/x"}));
  auto tree = c.GetConfigTree();
  ASSERT_TRUE(tree);
  // The configuration given for "/a" is found at the path a, and the plain int 1 is typed as an
  // integer, just as a number read from JSON would be.
  EXPECT_EQ((*tree)->Get({"a"})->TableCopy().at("k"),
            ctypes::ConfigValue(ctypes::ConfigValueInt{1}));
}

}  // namespace
}  // namespace zelk::scheduler::wfconfig::v1
