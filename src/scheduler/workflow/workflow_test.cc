/*
 * Checks the exact text of workflows and nodes, the reading and printing of task versions, and the
 * splitting of metric texts. The workflow and node tests build small trees by hand and compare
 * whole strings, so a changed blank or line order fails them. The version tests start from a known
 * value, which shows whether a read replaced it or left it. Two helpers supply parsed versions and
 * ready-made publish nodes.
 */
#include "scheduler/workflow/workflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scheduler/workflow/metric.h"
#include "scheduler/workflow/node.h"

namespace zelk::scheduler::workflow {
namespace {

using core::cdata::ConfigDataNode;
using core::plugin::RuntimeKind;
using pkg::semverutil::AnyNewerVersion;
using pkg::semverutil::Version;
namespace ctypes = core::ctypes;

// Meant for valid version texts only, as the result is unwrapped without a check. Short texts are
// filled up: "2" prints as 2.0.0 in the workflow text below.
Version V(std::string_view text) { return pkg::semverutil::FromString(text).value(); }

// The null configuration is deliberate input: the node's constructor replaces it with an empty
// one, so these publishers print a "Config:" line with no items.
std::shared_ptr<PublishNode> Publisher(std::string name, std::string target = "") {
  return std::make_shared<PublishNode>(std::move(name), "", RuntimeKind::kLocal, V("1.0.0"),
                                       nullptr, std::move(target));
}

TEST(SchedulerWorkflow, EmptyWorkflowWritesFiveLines) {
  SchedulerWorkflow wf;
  EXPECT_EQ(wf.String(),
            "Workflow\n  (Collector)\n    State: Stopped\n    (Processor)\n"
            "    (Publishers)\n");
  // A state outside the enum prints as empty text, but its line stays, ending in the blank after
  // "State:".
  wf.State = static_cast<State>(2);
  EXPECT_EQ(wf.String(),
            "Workflow\n  (Collector)\n    State: \n    (Processor)\n"
            "    (Publishers)\n");
}

TEST(SchedulerWorkflow, TextShowsMetricsAndNestedNodes) {
  auto cfg = ConfigDataNode::New();
  cfg->AddItem("port", ctypes::ConfigValueInt{5});
  auto p = std::make_shared<ProcessNode>("tag", "tag-bin", RuntimeKind::kLocal, AnyNewerVersion(),
                                         cfg, "");
  // Nested under the process node, so it should appear below that node's own "(Publishers)" line
  // and not in the workflow's list.
  p->PublishNodes.push_back(Publisher("file"));

  SchedulerWorkflow wf;
  wf.State = State::kStarted;
  wf.Metrics.push_back(std::make_shared<metric>(NamespaceFromText("/intel/cpu"), V("2")));
  wf.ProcessNodes.push_back(p);
  wf.PublishNodes.push_back(Publisher("db"));
  // The collector of a version-2 task, the tags and the version are not part of the text.
  wf.PluginName = "psutil";
  wf.Tags = {{"/intel", {{"a", "b"}}}};
  wf.Version = TaskVersion::kPluginsV2;

  // Indents add up: a node handed 6 blanks puts Name at 6, Version at 6 + 3 = 9 and a
  // configuration item at 6 + 6 = 12. Its child gets a prefix of 12, so the child's Version stands
  // at 15.
  EXPECT_EQ(wf.String(),
            "Workflow\n"
            "  (Collector)\n"
            "    State: Started\n"
            "      Metric: /intel/cpu\n"
            "        Version: 2.0.0\n"
            "    (Processor)\n"
            "      Name: tag\n"
            "         Version: 0.0.0-take-any-newer-version\n"
            "         Config:\n"
            "            port={Value:5}\n"
            "         (Processors): \n"
            "         (Publishers): \n"
            "            Name: file\n"
            "               Version: 1.0.0\n"
            "               Config:\n"
            "    (Publishers)\n"
            "      Name: db\n"
            "         Version: 1.0.0\n"
            "         Config:\n");
}

TEST(Node, TextIndentAndConfigValues) {
  auto cfg = ConfigDataNode::New();
  cfg->AddItem("s", ctypes::ConfigValueStr{"abc"});
  cfg->AddItem("f", ctypes::ConfigValueFloat{1.5});
  cfg->AddItem("b", ctypes::ConfigValueBool{true});
  // A list holding a map with a null covers the branch that converts stored JSON, along with
  // nested printing: the null comes out as <nil>.
  cfg->AddItem("l", ctypes::ConfigValue::Interface(nlohmann::json::parse(R"([1,{"k":null}])")));
  PublishNode n("pub", "", RuntimeKind::kLocal, V("1.2.3"), cfg, "");
  // The items were added as s, f, b, l but are expected sorted by key.
  const std::string body =
      "   Version: 1.2.3\n"
      "   Config:\n"
      "      b={Value:true}\n"
      "      f={Value:1.5}\n"
      "      l={Value:[1 map[k:<nil>]]}\n"
      "      s={Value:abc}\n";
  EXPECT_EQ(n.String(), "Name: pub\n" + body);
  // Only the first text counts.
  std::string indented = n.String({"> ", "ignored"});
  EXPECT_THAT(indented, ::testing::StartsWith("> Name: pub\n>    Version: 1.2.3\n"));

  // Without configuration or children the headings are still written, the last two with a blank
  // before the line feed.
  ProcessNode bare("p", "", RuntimeKind::kLocal, V("1.0.0"), nullptr, "");
  EXPECT_EQ(bare.String(),
            "Name: p\n   Version: 1.0.0\n   Config:\n   (Processors): \n   (Publishers): \n");
}

TEST(Node, KeysTypesAndViews) {
  // The only node here with a target and an embedded runtime, so a mixed-up constructor argument
  // would show in the checks below.
  ProcessNode p("p", "p-bin", RuntimeKind::kEmbedded, AnyNewerVersion(), nullptr, "host:1");
  EXPECT_EQ(p.Key(), "processor/p/0.0.0-take-any-newer-version");
  EXPECT_EQ(p.TypeName(), "processor");
  EXPECT_EQ(p.Target(), "host:1");
  ASSERT_NE(p.Config(), nullptr);  // never absent
  // Reads the node through the interface the scheduler uses, so the overrides are reached by
  // virtual call.
  const BinaryPluginType& bin = p;
  EXPECT_EQ(bin.BinaryName(), "p-bin");
  EXPECT_EQ(bin.RuntimeKind(), RuntimeKind::kEmbedded);
  // The conversion to a shared pointer of the plugin view must compile and still answer with the
  // publish node's type word.
  std::shared_ptr<core::SubscribedPlugin> sub = Publisher("file");
  EXPECT_EQ(sub->TypeName(), "publisher");
  EXPECT_EQ(Publisher("file")->Key(), "publisher/file/1.0.0");
}

// Strings are matched by name and never parsed as numbers: "2" in quotes gives 3 (kInvalid), while
// a bare 2 gives 2. Numbers drop their fraction toward zero, so -0.5 gives 0, and 1e30 stops at
// the largest 64-bit value.
TEST(TaskVersion, ReadsTextsNumbersAndLeavesOtherValues) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {R"("PluginsV2")", 2}, {R"("PluginsV1")", 1}, {R"("Unknown")", 0},  {"2", 2},
      {"2.99", 2},           {"-0.5", 0},           {R"("2")", 3},        {R"("Invalid")", 3},
      {R"("pluginsv1")", 3}, {"1e30", INT64_MAX},   {"-1e30", INT64_MIN},
  };
  for (const auto& c : cases) {
    TaskVersion v = TaskVersion::kPluginsV1;
    ASSERT_TRUE(UnmarshalJSON(c.json, v)) << c.json;
    EXPECT_EQ(static_cast<int64_t>(v), c.want) << c.json;
  }
  // Valid JSON of another kind succeeds without touching the version; a 2 inside a list or object
  // is not looked for. Starting from a nonzero version makes a reset to kUnknown visible.
  for (const char* kept : {"true", "null", "[2]", R"({"v":2})"}) {
    TaskVersion v = TaskVersion::kPluginsV2;
    ASSERT_TRUE(UnmarshalJSON(kept, v)) << kept;
    EXPECT_EQ(v, TaskVersion::kPluginsV2) << kept;
  }
  // Unparsable text is the failing case: the parser's error is passed on and the version stays.
  TaskVersion v = TaskVersion::kPluginsV2;
  auto r = UnmarshalJSON("{", v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(v, TaskVersion::kPluginsV2);
}

TEST(TaskVersion, TextsAndValidity) {
  EXPECT_EQ(MarshalJSON(TaskVersion::kPluginsV1), R"("PluginsV1")");
  EXPECT_EQ(MarshalJSON(static_cast<TaskVersion>(7)), R"("Invalid")");
  EXPECT_EQ(String(static_cast<TaskVersion>(-1)), "Invalid");
  EXPECT_TRUE(Validate(TaskVersion::kUnknown));
  EXPECT_TRUE(Validate(TaskVersion::kPluginsV2));
  EXPECT_FALSE(Validate(static_cast<TaskVersion>(7)));
  EXPECT_FALSE(Validate(static_cast<TaskVersion>(-1)));
  // kInvalid is a named enumerator and yet not a valid version, so having a name is not what
  // Validate tests.
  EXPECT_FALSE(Validate(TaskVersion::kInvalid));
}

TEST(MetricText, SplitsOnTheFirstCharacter) {
  using V = std::vector<std::string>;
  // Inside this test V is the vector type and hides the version helper. The parentheses keep the
  // commas within the braces from being taken as separators of macro arguments.
  EXPECT_EQ(SplitNamespaceText("/demo/mock/foo"), (V{"demo", "mock", "foo"}));
  EXPECT_EQ(SplitNamespaceText("|a/b|c|"), (V{"a/b", "c"}));
  // Runs at either end vanish whole, while the doubled separator in the middle yields one empty
  // part.
  EXPECT_EQ(SplitNamespaceText("//a//b//"), (V{"a", "", "b"}));
  EXPECT_EQ(SplitNamespaceText("/*"), (V{"*"}));
  // A separator of several bytes is one character: "\u5927a\u5927b" splits at each U+5927.
  EXPECT_EQ(SplitNamespaceText("\u5927a\u5927b\u5927"), (V{"a", "b"}));
  EXPECT_EQ(SplitNamespaceText("\u00C4x\u00C4\u00C4y"), (V{"x", "", "y"}));
  EXPECT_EQ(SplitNamespaceText("/"), (V{""}));
  EXPECT_EQ(SplitNamespaceText(""), (V{""}));

  // Unlike a node, a metric made without configuration keeps the null pointer, so its readers have
  // to check for it.
  metric m(NamespaceFromText("/a/b"), Version{});
  EXPECT_EQ(m.Namespace().String(), "/a/b");
  EXPECT_EQ(m.Config(), nullptr);
  EXPECT_TRUE(m.Data().IsNil());
  EXPECT_EQ(m.Timestamp().time_since_epoch().count(), 0);
}

}  // namespace
}  // namespace zelk::scheduler::workflow
