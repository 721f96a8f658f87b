/*
 * Checks the catalogue MetricTypes builds and the metrics ReadMetrics reads, with JSON bodies
 * written into the tests. Queues and Cluster give the mapping tables, Data pairs them with bodies
 * under their ids, and Request builds the metric a caller asks for; the last test brings a mapping
 * of its own. Error texts are compared whole and in order, so a change of wording or order in the
 * mapper shows up here.
 */
#include "zelk-nvutils/jmapper/jmapper.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::nvutils::jmapper {
namespace {

// Puts the vhost at index 2 of the namespace and the queue at index 3, the positions the tests
// read.
constexpr char kPattern[] = "/svc/queues/<vhost>/<queue>/messages";

// The cluster tag is read at "name" in the document stored under "cluster", so it is the same for
// every queue; the node tag follows the array element its metric came from.
MetricMapping Queues() {
  return MetricMapping{
      .ID = "queues",
      .APIVersion = "1.0.0",
      .APIMethod = "GET",
      .APIUri = "/api/queues",
      .Mapping = {{kPattern, "#.messages"}, {"/svc/queues/<vhost>/<queue>/name", "#.name"}},
      .DynMetricMapping =
          {{"<vhost>",
            {.Name = "vhost", .Description = "the vhost", .Value = "#.vhost", .Link = ""}},
           {"<queue>",
            {.Name = "queue", .Description = "the queue", .Value = "#.name", .Link = ""}}},
      .TagMapping = {{.Name = "cluster", .Value = "name", .Link = "cluster"},
                     {.Name = "node", .Value = "#.node", .Link = ""}},
  };
}

// Has no patterns, so it adds nothing to a catalogue and serves only as the target of the cluster
// tag's link.
MetricMapping Cluster() { return MetricMapping{.ID = "cluster"}; }

// The map keys must equal the mapping ids, because a link names the other document by its id.
std::map<std::string, MetricMappingData> Data(const std::string& queues,
                                              const std::string& cluster = R"({"name":"c1"})") {
  return {{"queues", MetricMappingData::Of(Queues(), queues)},
          {"cluster", MetricMappingData::Of(Cluster(), cluster)}};
}

// Elements 2 and 3 keep the bracketed names a catalogue metric has. A text passed in place of "*"
// turns that element into a filter. The version and the interval are set so that a test can find
// them again on the metrics read.
plugin::Metric Request(const std::string& vhost = "*", const std::string& queue = "*") {
  plugin::Metric m;
  m.Namespace = plugin::Namespace({{.Value = "svc", .Description = "", .Name = ""},
                                   {.Value = "queues", .Description = "", .Name = ""},
                                   {.Value = vhost, .Description = "", .Name = "<vhost>"},
                                   {.Value = queue, .Description = "", .Name = "<queue>"},
                                   {.Value = "messages", .Description = "", .Name = ""}});
  m.Version = 3;
  m.Config["interval"] = pkg::value::Value("2s");
  return m;
}

// Keeps the order of the errors, so the tests also fix the sequence in which they are reported.
std::vector<std::string> Texts(const std::vector<Error>& errors) {
  std::vector<std::string> out;
  for (const Error& e : errors) out.push_back(e.Text());
  return out;
}

TEST(MetricTypes, OneMetricPerPatternWithLinkedElementsOnly) {
  MetricMapping mm = Queues();
  mm.Mapping["/svc/other/<unlinked>/x"] = "#.x";
  // Two patterns from Queues and the one added above make 3 types; Cluster gives none.
  const auto types = MetricTypes({mm, Cluster()});
  ASSERT_EQ(types.size(), 3u);
  const auto it = std::find_if(types.begin(), types.end(), [](const plugin::Metric& m) {
    // The size test must come first: the namespace without its unlinked element has only 3
    // elements, and index 4 would lie outside it.
    return m.Namespace.size() == 5 && m.Namespace[4].Value == "messages";
  });
  ASSERT_NE(it, types.end());
  EXPECT_EQ(it->Namespace[2], (plugin::NamespaceElement{"*", "the vhost", "<vhost>"}));
  EXPECT_EQ(it->Namespace[3], (plugin::NamespaceElement{"*", "the queue", "<queue>"}));
  EXPECT_TRUE(it->Data.IsNone());
  EXPECT_EQ(it->Version, 0);
  EXPECT_TRUE(it->Tags.empty());
  // The element without a link is left out of its namespace.
  EXPECT_EQ(
      std::count_if(types.begin(), types.end(),
                    [](const plugin::Metric& m) {
                      return m.Namespace.Strings() == std::vector<std::string>{"svc", "other", "x"};
                    }),
      1);
}

// The second queue differs from the first on purpose: its name needs sanitising and its node is an
// array, so one body covers both the plain and the awkward case.
TEST(ReadMetrics, OneMetricPerArrayElementWithTagsAndResolvedElements) {
  const auto data = Data(
      R"([{"name":"a","vhost":"/","messages":1,"node":"rabbit@n1"},
          {"name":"Amq.Gen-X Y","vhost":"v","messages":2,"node":["array"]}])");
  plugin::Metric request = Request();
  request.Tags = {{"cluster", "from the task"}, {"task", "t1"}};
  // Kept to show that reading leaves the namespace of the request as it was, with "*" still in it.
  const plugin::Metric before = request;
  const ReadResult r = ReadMetrics(request, data);
  EXPECT_EQ(request.Namespace, before.Namespace);
  EXPECT_TRUE(r.errors.empty()) << ::testing::PrintToString(Texts(r.errors));
  ASSERT_EQ(r.metrics.size(), 2u);
  const plugin::Metric& a = r.metrics[0];
  // Stops the test when the value is not a double, since the next check dereferences the pointer.
  ASSERT_NE(a.Data.If<double>(), nullptr);
  EXPECT_EQ(*a.Data.If<double>(), 1.0);
  EXPECT_EQ(*r.metrics[1].Data.If<double>(), 2.0);
  // The vhost "/" comes out as "_", and the resolved element carries the link's name "vhost" in
  // place of the bracketed "<vhost>".
  EXPECT_EQ(a.Namespace[2], (plugin::NamespaceElement{"_", "the vhost", "vhost"}));
  EXPECT_EQ(a.Namespace[3], (plugin::NamespaceElement{"a", "the queue", "queue"}));
  // "Amq.Gen-X Y" is put in lower case, and its dot, dash and space each become "_".
  EXPECT_EQ(r.metrics[1].Namespace[3].Value, "amq_gen_x_y");
  // The mapped tag replaces the task's; an array tag is left out without an error.
  EXPECT_EQ(a.Tags, (std::map<std::string, std::string>{
                        {"cluster", "c1"}, {"node", "rabbit@n1"}, {"task", "t1"}}));
  EXPECT_EQ(r.metrics[1].Tags,
            (std::map<std::string, std::string>{{"cluster", "c1"}, {"task", "t1"}}));
  // Version and config are carried over from the request, while the timestamp is set by the read.
  EXPECT_EQ(a.Version, 3);
  EXPECT_EQ(a.Config.GetString("interval").value_or(""), "2s");
  EXPECT_NE(a.Timestamp, plugin::kZeroTime);
}

TEST(ReadMetrics, MissingValuesCostOnlyTheirOwnMetrics) {
  struct Case {
    const char* name;
    std::string queues;
    size_t metrics;
    std::vector<std::string> errors;
  };
  // Names the namespace as requested, "*" included. It is expected in the cases that yield no
  // metric at all, and not where another array element still gave one.
  const std::string none = "could not find any value for metric /svc/queues/*/*/messages";
  // The key in an error tells how far the path got: a value missing from the first element is
  // reported with its index filled in, "0.name", but an array found in its place with the path as
  // mapped, "#.name".
  const std::vector<Case> cases = {
      {"second lacks the value",
       R"([{"name":"a","vhost":"v","messages":1},{"name":"b","vhost":"v"}])",
       1,
       {"API incompatibility. Could not find key=#.messages, index=1"}},
      {"empty array", "[]", 0, {none}},
      {"not an array", R"({"messages":1})", 0, {none}},
      {"not JSON", "<html>", 0, {none}},
      {"element without its value",
       R"([{"vhost":"v","messages":1},{"name":"b","vhost":"v","messages":2}])",
       1,
       {"could not resolve dynamic element. key=0.name"}},
      {"element that is an array",
       R"([{"name":["x"],"vhost":"v","messages":1}])",
       0,
       {"invalid size of dynamic element, did not expect array. key=#.name", none}},
  };
  for (const Case& c : cases) {
    const ReadResult r = ReadMetrics(Request(), Data(c.queues));
    EXPECT_EQ(r.metrics.size(), c.metrics) << c.name;
    EXPECT_EQ(Texts(r.errors), c.errors) << c.name;
  }
  // No mapping holds the key.
  plugin::Metric other = Request();
  // Only the last, static element differs from the mapped pattern, which is enough for no mapping
  // to match.
  other.Namespace[4].Value = "unknown";
  const ReadResult r = ReadMetrics(other, Data("[]"));
  EXPECT_TRUE(r.metrics.empty());
  EXPECT_EQ(Texts(r.errors), std::vector<std::string>{
                                 "could not find any value for metric /svc/queues/*/*/unknown"});
}

// "prod" is looked for anywhere in the name, so "preprod" and "production-1" pass along with
// "prod" and only "staging" is dropped.
TEST(ReadMetrics, RequestedElementValuesKeepTheTextsThatContainThem) {
  const auto data = Data(
      R"([{"name":"prod","vhost":"v","messages":1},{"name":"preprod","vhost":"v","messages":2},
          {"name":"production-1","vhost":"v","messages":3},{"name":"staging","vhost":"v","messages":4}])");
  const ReadResult r = ReadMetrics(Request("*", "prod"), data);
  std::vector<std::string> names;
  for (const auto& m : r.metrics) names.push_back(m.Namespace[3].Value);
  EXPECT_EQ(names, (std::vector<std::string>{"prod", "preprod", "production_1"}));
  // An element dropped by the filter is not an error.
  EXPECT_TRUE(r.errors.empty());
  // The test is on the text before it is sanitised.
  EXPECT_TRUE(ReadMetrics(Request("*", "production_1"), data).metrics.empty());
}

// "uptime" holds no "#", so it gives one metric, and the "#" in "nodes.#" and "tags.#" stands for
// 0: "Node-A" and "t0" are taken, "b" is not. The tag linked to "missing", an id the data lacks,
// is left out and the metric is still returned.
TEST(ReadMetrics, PathsWithoutIndexReadOnceAtIndexZero) {
  MetricMapping mm{.ID = "overview",
                   .Mapping = {{"/svc/<node>/uptime", "uptime"}},
                   .DynMetricMapping = {{"<node>", {.Name = "node", .Value = "nodes.#"}}},
                   .TagMapping = {{.Name = "first", .Value = "tags.#", .Link = ""},
                                  {.Name = "far", .Value = "x", .Link = "missing"}}};
  const std::map<std::string, MetricMappingData> data = {
      {"overview",
       MetricMappingData::Of(mm, R"({"uptime":12,"nodes":["Node-A","b"],"tags":["t0"]})")}};
  plugin::Metric req;
  req.Namespace = plugin::Namespace({{.Value = "svc", .Description = "", .Name = ""},
                                     {.Value = "*", .Description = "", .Name = "<node>"},
                                     {.Value = "uptime", .Description = "", .Name = ""}});
  const ReadResult r = ReadMetrics(req, data);
  ASSERT_EQ(r.metrics.size(), 1u);
  EXPECT_EQ(r.metrics[0].Namespace[1].Value, "node_a");
  EXPECT_EQ(r.metrics[0].Tags, (std::map<std::string, std::string>{{"first", "t0"}}));
  // A table entry without a read document is read from its body.
  std::map<std::string, MetricMappingData> unread = {
      {"overview", {.MM = mm, .JBody = R"({"uptime":1,"nodes":["x"]})", .Doc = nullptr}}};
  // This body has no "tags" either, and the metric still comes through.
  EXPECT_EQ(ReadMetrics(req, unread).metrics.size(), 1u);
}

}  // namespace
}  // namespace zelk::nvutils::jmapper
