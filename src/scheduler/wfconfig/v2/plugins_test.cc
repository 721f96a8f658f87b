#include "scheduler/wfconfig/v2/plugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ctypes/ctypes.h"

namespace zelk::scheduler::wfconfig::v2 {
namespace {

using core::plugin::RuntimeKind;
using ::testing::HasSubstr;
using workflow::TaskVersion;
namespace ctypes = core::ctypes;

WorkflowPlugins Read(std::string_view text) {
  WorkflowPlugins p;
  auto r = UnmarshalJSON(text, p);
  EXPECT_TRUE(r) << text << ": " << r.error().Text();
  return p;
}

std::string ReadError(std::string_view text) {
  WorkflowPlugins p;
  auto r = UnmarshalJSON(text, p);
  return r ? std::string("<no error>") : r.error().Text();
}

TEST(WorkflowPlugins, EachEntryBecomesAWorkflow) {
  WorkflowPlugins plugins = Read(R"([
    {"plugin_name":"PsUtil","binary_name":"psutil-bin","plugin_version":"1.2.0",
     "runtime_kind":"embedded","tags":{"/ps":{"k":"v"}},
     "publish":[{"plugin_name":"File","plugin_version":1,"runtime_kind":"remote"},
                {"plugin_name":"db","binary_name":"db-bin"}]},
    {"plugin_name":"logs","metrics":["/logs/a","|x|y"],"publish":[{"plugin_name":"f"}]}])");
  auto wfs = ToWorkflows(plugins, TaskVersion::kPluginsV2);
  ASSERT_TRUE(wfs) << wfs.error().Text();
  ASSERT_EQ(wfs->size(), 2u);

  const auto& a = (*wfs)[0];
  EXPECT_EQ(a.Version, TaskVersion::kPluginsV2);
  EXPECT_EQ(a.PluginName, "PsUtil");  // the collector keeps its case
  EXPECT_EQ(a.BinaryName, "psutil-bin");
  EXPECT_EQ(a.PluginVersion.String(), "1.2.0");
  EXPECT_EQ(a.RuntimeKind, RuntimeKind::kEmbedded);
  // No metrics: everything the plugin offers, and the entry says so now.
  ASSERT_EQ(a.Metrics.size(), 1u);
  EXPECT_EQ(a.Metrics[0]->Namespace().Strings(), std::vector<std::string>{"*"});
  EXPECT_EQ(a.Metrics[0]->Version().String(), "0.0.0");
  EXPECT_EQ(plugins[0]->Metrics, std::vector<std::string>{"/*"});
  EXPECT_EQ(a.Tags.at("/ps").at("k"), "v");
  EXPECT_TRUE(a.ProcessNodes.empty());
  ASSERT_EQ(a.PublishNodes.size(), 2u);
  EXPECT_EQ(a.PublishNodes[0]->Name(), "file");
  EXPECT_EQ(a.PublishNodes[0]->Version().String(), "1.0.0");
  EXPECT_EQ(a.PublishNodes[0]->RuntimeKind(), RuntimeKind::kRemote);
  EXPECT_EQ(a.PublishNodes[0]->Target(), "");
  EXPECT_EQ(a.PublishNodes[1]->Version().String(), "0.0.0-take-any-newer-version");
  EXPECT_EQ(a.PublishNodes[1]->BinaryName(), "db-bin");

  const auto& b = (*wfs)[1];
  EXPECT_EQ(b.PluginVersion.String(), "0.0.0");
  EXPECT_EQ(b.RuntimeKind, RuntimeKind::kLocal);
  ASSERT_EQ(b.Metrics.size(), 2u);
  EXPECT_EQ(b.Metrics[0]->Namespace().Strings(), (std::vector<std::string>{"logs", "a"}));
  EXPECT_EQ(b.Metrics[1]->Namespace().Strings(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(plugins[1]->GetMetrics()[1].Namespace, (std::vector<std::string>{"x", "y"}));
}

TEST(WorkflowPlugins, ConfigurationKeepsWhatVersionOneRefuses) {
  WorkflowPlugins plugins = Read(R"([{"plugin_name":"c","publish":[{"plugin_name":"f",
      "config":{"n":[1,2]}}],
      "config":{"list":[1,2,3],"flag":true,"n":3,"f0":3.0,"f":3.5,"s":"x","nil":null,
                "obj":{"a":1},"big":-9223372036854775808}}])");
  auto wfs = ToWorkflows(plugins, TaskVersion::kPluginsV2);
  ASSERT_TRUE(wfs) << wfs.error().Text();
  // The whole configuration sits at the empty namespace.
  auto node = (*wfs)[0].ConfigTree->Get({});
  ASSERT_NE(node, nullptr);
  ctypes::ConfigTable t = node->TableCopy();
  EXPECT_EQ(t.at("list").Type(), "interface{}");
  EXPECT_EQ(t.at("list").MarshalJSON().value(), "[1,2,3]");
  EXPECT_EQ(t.at("flag"), ctypes::ConfigValue(ctypes::ConfigValueBool{true}));
  EXPECT_EQ(t.at("n"), ctypes::ConfigValue(ctypes::ConfigValueInt{3}));
  EXPECT_EQ(t.at("f0"), ctypes::ConfigValue(ctypes::ConfigValueInt{3}));
  EXPECT_EQ(t.at("f"), ctypes::ConfigValue(ctypes::ConfigValueFloat{3.5}));
  EXPECT_EQ(t.at("s"), ctypes::ConfigValue(ctypes::ConfigValueStr{"x"}));
  EXPECT_EQ(t.at("nil").Type(), "interface{}");
  EXPECT_EQ(t.at("obj").Type(), "interface{}");
  EXPECT_EQ(t.at("big"), ctypes::ConfigValue(ctypes::ConfigValueInt{INT64_MIN}));
  EXPECT_EQ((*wfs)[0].PublishNodes[0]->Config()->TableCopy().at("n").Type(), "interface{}");
}

TEST(WorkflowPlugins, ReadersNameTheBadKey) {
  struct Case {
    const char* json;
    const char* err;
  } cases[] = {
      {R"([{"plugins":[]}])", "Unrecognized key 'plugins' in workflow of task."},
      {R"([{"plugin_version":1}])", "json: cannot unmarshal number into Go value of type string"},
      {R"([{"plugin_version":"1"}])", "No Major.Minor.Patch elements found"},
      {R"([{"runtime_kind":"cloud"}])", "Cannot unmarshal cloud as plugin.RuntimeKind"},
      {R"([{"metrics":"/a"}])", "json: cannot unmarshal string into Go value of type []string"},
      {R"([{"publish":[{"plugin_name":"f","target":"h:1"}]}])",
       "Unrecognized key 'target' in publish workflow of task."},
      {R"([{"publish":[{"plugin_name":1}]}])",
       "json: cannot unmarshal number into Go value of type string (while parsing 'plugin_name')"},
      {R"([{"publish":[{"plugin_version":"x"}]}])",
       R"(json: invalid number literal, trying to unmarshal "\"x\"" into Number)"
       " (while parsing 'plugin_version')"},
      {R"([{"publish":[{"runtime_kind":"cloud"}]}])",
       "Cannot unmarshal cloud as plugin.RuntimeKind (while parsing 'runtime_kind')"},
      {R"({"plugin_name":"x"})",
       "json: cannot unmarshal object into Go value of type []map[string]json.RawMessage"},
      {"[1]", "json: cannot unmarshal number into Go value of type map[string]json.RawMessage"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadError(c.json), c.err) << c.json;

  // The string 1.0.0 is a version; a null entry is an empty one.
  WorkflowPlugins p = Read(R"([{"plugin_version":"1.0.0"},null])");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]->PluginVersion.String(), "1.0.0");
  EXPECT_EQ(p[1]->PluginName, "");
  EXPECT_TRUE(Read("null").empty());
}

TEST(WorkflowPlugins, ConversionFailures) {
  WorkflowPlugins none = Read(R"([{"plugin_name":"a","publish":[]}])");
  EXPECT_EQ(ToWorkflows(none, TaskVersion::kPluginsV2).error().Text(), "no publish nodes");
  // The second entry's failure fails the whole list.
  WorkflowPlugins second =
      Read(R"([{"plugin_name":"a","publish":[{"plugin_name":"f"}]},{"plugin_name":"b"}])");
  EXPECT_EQ(ToWorkflows(second, TaskVersion::kPluginsV2).error().Text(), "no publish nodes");
  WorkflowPlugins empty;
  EXPECT_EQ(ToWorkflows(empty, TaskVersion::kPluginsV2).error().Text(),
            "Missing collection node in workflow map");
}

TEST(WorkflowPlugins, JsonAndTextForms) {
  WorkflowPlugins p = Read(R"([{"plugin_name":"c","plugin_version":"1.2.0","metrics":["/a"],
      "config":{"k":1.50},"tags":{"/a":{"t":"v"}},
      "publish":[{"plugin_name":"f","plugin_version":2,"config":{"x":true}},
                 {"plugin_name":"g"}]}])");
  pkg::json::Writer w;
  WriteJson(w, p);
  EXPECT_EQ(std::move(w).Finish().value(),
            R"([{"plugin_name":"c","binary_name":"","plugin_version":"1.2.0",)"
            R"("runtime_kind":"local","metrics":["/a"],"config":{"k":1.50},)"
            R"("tags":{"/a":{"t":"v"}},"publish":[)"
            R"({"plugin_name":"f","binary_name":"","runtime_kind":"local","plugin_version":2,)"
            R"("config":{"x":true}},)"
            R"({"plugin_name":"g","binary_name":"","runtime_kind":"local","plugin_version":0,)"
            R"("config":null}]}])");

  EXPECT_EQ(String(p),
            "Workflow\n"
            "\n"
            "      Name:\n"
            "            c\n"
            "      Metrics:\n"
            "            Namespace: /a\n"
            "\n"
            "      Config:\n"
            "            k=1.5\n"
            "\n"
            "      Tags:\n"
            "            /a\n"
            "            t=v\n"
            "\n"
            "      Publisher:\n"
            "         Name: f\n"
            "         Version: 2.0.0\n"
            "         Config:\n"
            "            x=true\n"
            "\n"
            "         Name: g\n"
            "         Version: 0.0.0\n"
            "         Config:\n"
            "\n"
            "\n"
            "\n");
}

TEST(WorkflowPlugins, MaskedJsonFormHidesSecretsOnly) {
  WorkflowPlugins p = Read(R"([{"plugin_name":"c","plugin_version":"1.2.0",
      "config":{"Password":"s3cr3t","count":2,"nested":{"apikey":"k3y","ok":1}},
      "publish":[{"plugin_name":"f","config":{"file":"/tmp/out","api_key":"k3y",
                  "db":"postgres://u:pw@h/d"}},{"plugin_name":"g"}]}])");
  pkg::json::Writer plain_w;
  WriteJson(plain_w, p);
  const std::string plain = std::move(plain_w).Finish().value();
  pkg::json::Writer masked_w;
  WriteMaskedJson(masked_w, p);
  std::string want = plain;
  for (auto [from, to] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {R"("s3cr3t")", R"("\u003credacted\u003e")"},
           {R"("k3y")", R"("\u003credacted\u003e")"},
           {R"("k3y")", R"("\u003credacted\u003e")"},
           {"u:pw@", R"(u:\u003credacted\u003e@)"}}) {
    size_t at = want.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    want.replace(at, from.size(), to);
  }
  EXPECT_EQ(std::move(masked_w).Finish().value(), want);
  EXPECT_THAT(want, HasSubstr(R"("count":2)"));
  EXPECT_THAT(want, HasSubstr(R"("config":null)"));
  EXPECT_THAT(want, HasSubstr(R"("file":"/tmp/out")"));
  // The plugins get the real values.
  auto wfs = ToWorkflows(p, TaskVersion::kPluginsV2).value();
  auto item = wfs.at(0).PublishNodes.at(0)->Config()->TableCopy().at("api_key");
  ASSERT_NE(item.Get<ctypes::ConfigValueStr>(), nullptr);
  EXPECT_EQ(item.Get<ctypes::ConfigValueStr>()->Value, "k3y");
}

}  // namespace
}  // namespace zelk::scheduler::wfconfig::v2
