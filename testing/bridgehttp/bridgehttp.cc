/*
 * Answers HTTP requests as a Consul agent and a Jolokia agent would, from fixed data. The Consul
 * side serves one body rendered in advance. The Jolokia side turns a GET path into the same JSON
 * request that a POST carries, and Read answers both from a bean table that is built once and then
 * only read. Agents puts the two behind one handler, and Switchable wraps any handler so that a
 * test can make it fall silent.
 */
#include "testing/bridgehttp/bridgehttp.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "pkg/netutil/url.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/agent.h"

namespace zelk::testing::bridgehttp {

using nlohmann::json;
namespace inputs = ::zelk::plugins::bridge::inputs;

// Depends on `n` alone, so equal calls give equal text; with 0 the result is an empty array.
std::string ConsulChecks(int n) {
  json checks = json::array();
  static const char* kStatus[] = {"critical", "warning", "passing"};
  for (int i = 0; i < n; ++i) {
    const std::string service = i == 0 ? "web" : fmt::format("svc-{}", i);
    // Check 0 is the fixed "web" one and passes; the rest cycle from critical on. For n = 5 the
    // statuses are passing, critical, warning, passing, critical.
    const std::string status = i == 0 ? "passing" : kStatus[(i - 1) % 3];
    checks.push_back({{"Node", fmt::format("node-{}", i % 4 + 1)},
                      {"CheckID", fmt::format("service:{}-1", service)},
                      {"Name", fmt::format("Service '{}' check", service)},
                      {"Status", status},
                      {"Notes", ""},
                      {"Output", "HTTP GET http://127.0.0.1:8080/health: 200 OK Output: ok"},
                      {"ServiceID", service + "-1"},
                      {"ServiceName", service},
                      {"ServiceTags",
                       i == 0 ? json{"env:prod", "primary"} : json{fmt::format("rack:r{}", i % 3)}},
                      {"Type", "http"},
                      {"Definition", json::object()},
                      {"CreateIndex", 10 + i},
                      {"ModifyIndex", 20 + i}});
  }
  return checks.dump();
}

// The handler owns the body and copies it into each matching response. Another method or path gets
// a 404.
fakehttp::Handler ConsulAgent(std::string body) {
  return [body = std::move(body)](const fakehttp::Request& r) {
    if (r.method == "GET" && r.path == "/v1/health/state/any") {
      return fakehttp::Response{.status = 200, .body = body};
    }
    return fakehttp::Response{.status = 404, .body = "", .content_type = "text/plain"};
  };
}

namespace {

using Properties = std::map<std::string, std::string>;

// An object name split up. The map keeps the properties sorted by key, which is what makes
// Canonical independent of the order they were written in.
struct Name {
  std::string domain;
  Properties properties;
};

// Splits at the first colon, then at commas, then at the first "=" of each part, so a value may
// contain "=" itself. A part without "=" is dropped, and a repeated key keeps its last value.
// Without a colon the whole text is the domain.
Name SplitName(std::string_view name) {
  Name out;
  const size_t colon = name.find(':');
  out.domain = std::string(name.substr(0, colon));
  if (colon == std::string_view::npos) return out;
  for (std::string_view p : inputs::Split(name.substr(colon + 1), ',')) {
    const size_t eq = p.find('=');
    if (eq != std::string_view::npos) {
      out.properties[std::string(p.substr(0, eq))] = std::string(p.substr(eq + 1));
    }
  }
  return out;
}

// Gives one spelling per name: both type=Storage,name=Load and name=Load,type=Storage end as
// name=Load,type=Storage after the domain. Exact lookups in Read compare this form.
std::string Canonical(const Name& n) {
  std::string s = n.domain + ":";
  bool first = true;
  for (const auto& [k, v] : n.properties) {
    if (!first) s += ",";
    first = false;
    s += k + "=" + v;
  }
  return s;
}

// A "*" counts only as the entire value of a property; in the domain or inside a value it is an
// ordinary character. Equal property counts plus every pattern key being found mean the two key
// sets are the same. So type=Cache,scope=*,name=* matches the four cache beans, while
// type=Cache,name=* matches none.
bool Matches(const Name& pattern, const Name& bean) {
  if (pattern.domain != bean.domain || pattern.properties.size() != bean.properties.size()) {
    return false;
  }
  for (const auto& [k, v] : pattern.properties) {
    auto it = bean.properties.find(k);
    if (it == bean.properties.end() || (v != "*" && v != it->second)) return false;
  }
  return true;
}

// The 404 is a field of the reply document; the HTTP status around it is set by Answer.
json Failure(const json& request, const std::string& type, const std::string& what) {
  return {
      {"request", request}, {"error_type", type}, {"error", type + " : " + what}, {"status", 404}};
}

// The attributes `request` asks for of one bean; null when one is missing.
json Select(const json& request, const json& attributes, std::string& missing) {
  auto a = request.find("attribute");
  // Without an attribute, or with null, the bean's full set is returned.
  if (a == request.end() || a->is_null()) return attributes;
  std::vector<std::string> names;
  if (a->is_array()) {
    for (const auto& n : *a) names.push_back(n.get<std::string>());
  } else {
    names.push_back(a->get<std::string>());
  }
  json out = json::object();
  for (const auto& n : names) {
    if (!attributes.contains(n)) {
      missing = n;
      // Stops at the first absent name and leaves it in `missing` for the error text. Null is a
      // distinct signal, since an empty attribute list yields an empty object.
      return nullptr;
    }
    // Even a single attribute comes back wrapped in an object; Read unwraps it where needed.
    out[n] = attributes[n];
  }
  return out;
}

// Storing the name through Canonical lets callers list the properties in any order and still have
// the bean found by Read.
void Add(std::vector<Bean>& beans, Properties props, json attributes) {
  beans.push_back(
      {Canonical({"org.apache.cassandra.metrics", std::move(props)}), std::move(attributes)});
}

}  // namespace

// Built on the first call, which the language makes thread-safe for a local static, and never
// deleted, so references to the beans stay valid until the program ends.
const std::vector<Bean>& Beans() {
  static const std::vector<Bean>* beans = [] {
    // These names are written out directly and must already be in canonical form, which a single
    // property is. The heap maximum, 4294967296, is 2^32 and does not fit a 32-bit integer; the -1
    // gives a negative number to handle.
    auto* b = new std::vector<Bean>{
        {"java.lang:type=Memory",
         {{"HeapMemoryUsage",
           {{"committed", 268435456},
            {"init", 262144000},
            {"max", 4294967296},
            {"used", 123456789}}},
          {"NonHeapMemoryUsage",
           {{"committed", 50331648}, {"init", 7667712}, {"max", -1}, {"used", 45678901}}},
          {"ObjectPendingFinalizationCount", 0},
          {"Verbose", false}}},
        {"java.lang:type=Threading",
         {{"ThreadCount", 42},
          {"DaemonThreadCount", 30},
          {"PeakThreadCount", 50},
          {"TotalStartedThreadCount", 120}}},
        {"java.lang:type=ClassLoading",
         {{"LoadedClassCount", 8000}, {"UnloadedClassCount", 12}, {"TotalLoadedClassCount", 8012}}},
        {"java.lang:type=Runtime", {{"Uptime", 3600000}, {"VmName", "OpenJDK 64-Bit Server VM"}}},
    };
    // Shared by the six Table beans: three tables, each with a read and a write latency.
    const json latency = {
        {"Count", 1000}, {"Mean", 250.5}, {"Max", 9000.0}, {"OneMinuteRate", 1.5}};
    for (const char* ks : {"ks1/users", "ks1/orders", "ks2/events"}) {
      const std::string k = ks;
      // Splits "ks1/users" into keyspace ks1 and scope users. Each entry in the list needs its
      // slash.
      const size_t slash = k.find('/');
      for (const char* name : {"ReadLatency", "WriteLatency"}) {
        Add(*b,
            {{"type", "Table"},
             {"keyspace", k.substr(0, slash)},
             {"scope", k.substr(slash + 1)},
             {"name", name}},
            latency);
      }
    }
    for (const char* scope : {"KeyCache", "RowCache"}) {
      for (const char* name : {"Hits", "Requests"}) {
        Add(*b, {{"type", "Cache"}, {"scope", scope}, {"name", name}},
            {{"Count", 500}, {"OneMinuteRate", 2.25}});
      }
    }
    Add(*b, {{"type", "Client"}, {"name", "connectedNativeClients"}}, {{"Value", 12}});
    for (const char* name : {"ReadTimeouts", "WriteTimeouts"}) {
      Add(*b, {{"type", "ClientRequestMetrics"}, {"name", name}}, {{"Count", 3}});
    }
    for (const char* scope : {"Read", "Write"}) {
      for (const char* name : {"Latency", "Timeouts"}) {
        Add(*b, {{"type", "ClientRequest"}, {"scope", scope}, {"name", name}},
            {{"Count", 7000}, {"Mean", 120.25}});
      }
    }
    for (const char* name : {"PendingTasks", "TotalCommitLogSize"}) {
      Add(*b, {{"type", "CommitLog"}, {"name", name}}, {{"Value", 33554432}});
    }
    for (const char* name : {"PendingTasks", "CompletedTasks"}) {
      Add(*b, {{"type", "Compaction"}, {"name", name}}, {{"Value", 17}});
    }
    for (const char* name : {"PreparedStatementsExecuted", "RegularStatementsExecuted"}) {
      Add(*b, {{"type", "CQL"}, {"name", name}}, {{"Count", 123456}});
    }
    for (const char* scope : {"MUTATION", "READ"}) {
      Add(*b, {{"type", "DroppedMessage"}, {"scope", scope}, {"name", "Dropped"}}, {{"Count", 0}});
    }
    for (const char* name : {"Hits", "Requests"}) {
      Add(*b, {{"type", "FileCache"}, {"name", name}}, {{"Count", 9000}});
    }
    for (const char* name : {"Attempted", "RepairedBlocking"}) {
      Add(*b, {{"type", "ReadRepair"}, {"name", name}}, {{"Count", 4}});
    }
    for (const char* name : {"Load", "Exceptions"}) {
      Add(*b, {{"type", "Storage"}, {"name", name}}, {{"Count", 1073741824}});
    }
    // The only beans here with a `path` property, so a pattern for them has to name it as well.
    for (const char* scope : {"MutationStage", "ReadStage"}) {
      for (const char* name : {"ActiveTasks", "PendingTasks"}) {
        Add(*b, {{"type", "ThreadPools"}, {"path", "request"}, {"scope", scope}, {"name", name}},
            {{"Value", 2}});
      }
    }
    return b;
  }();
  return *beans;
}

// One pattern for each metric type in the table, with a slash in front. Because Matches wants
// identical key sets, each pattern has to list exactly the properties that Beans gives its type;
// adding a property there means adding it here.
std::vector<std::string> CassandraMetrics() {
  const std::string d = "/org.apache.cassandra.metrics:";
  return {d + "type=Cache,scope=*,name=*",
          d + "type=Client,name=*",
          d + "type=ClientRequestMetrics,name=*",
          d + "type=ClientRequest,scope=*,name=*",
          d + "type=Table,keyspace=*,scope=*,name=*",
          d + "type=CommitLog,name=*",
          d + "type=Compaction,name=*",
          d + "type=CQL,name=*",
          d + "type=DroppedMessage,scope=*,name=*",
          d + "type=FileCache,name=*",
          d + "type=ReadRepair,name=*",
          d + "type=Storage,name=*",
          d + "type=ThreadPools,path=*,scope=*,name=*"};
}

// Resolves the bean or beans first, then the attributes, then the optional path into the value.
// The request is echoed in successes and failures alike, with its type set to "read" whatever it
// was before.
json Read(const json& request) {
  json req = request;
  req["type"] = "read";
  if (!request.contains("mbean") || !request["mbean"].is_string()) {
    return Failure(req, "java.lang.IllegalArgumentException", "no mbean");
  }
  const std::string mbean = request["mbean"];
  const Name wanted = SplitName(mbean);
  std::string missing;
  json value;
  // A star anywhere selects the pattern branch, whose value is an object keyed by bean name.
  if (mbean.find('*') != std::string::npos) {
    value = json::object();
    for (const Bean& b : Beans()) {
      if (!Matches(wanted, SplitName(b.name))) continue;
      json v = Select(request, b.attributes, missing);
      // A bean that lacks a requested attribute is left out rather than failing the read. Only
      // when no bean remains does the request fail, and then as an unknown instance.
      if (!v.is_null()) value[b.name] = std::move(v);
    }
    if (value.empty()) {
      return Failure(req, "javax.management.InstanceNotFoundException", mbean);
    }
  } else {
    // Brings the requested name into the table's spelling, so the order of its properties does not
    // matter.
    const std::string canonical = Canonical(wanted);
    auto it = std::find_if(Beans().begin(), Beans().end(),
                           [&](const Bean& b) { return b.name == canonical; });
    if (it == Beans().end()) {
      return Failure(req, "javax.management.InstanceNotFoundException", mbean);
    }
    value = Select(request, it->attributes, missing);
    if (value.is_null()) {
      return Failure(req, "javax.management.AttributeNotFoundException",
                     "No such attribute: " + missing);
    }
    // One attribute given as a string yields its bare value: ThreadCount gives 42, not
    // {"ThreadCount": 42}. A list keeps the object, even with one name in it, and so does a
    // pattern read.
    if (auto a = request.find("attribute"); a != request.end() && a->is_string()) {
      value = value[a->get<std::string>()];
    }
  }
  // Walks down one key per path segment: with attribute HeapMemoryUsage, the path "used" ends at
  // 123456789. After a pattern read the first segment has to be a bean name, since that is the
  // outermost key.
  if (auto p = request.find("path"); p != request.end() && p->is_string()) {
    std::string_view rest = p->get_ref<const std::string&>();
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      const std::string key(rest.substr(0, slash));
      // Also catches a path that goes on below a plain number, which has no keys to look up.
      if (!value.is_object() || !value.contains(key)) {
        return Failure(req, "java.lang.IllegalArgumentException", "no path " + key);
      }
      // The child is copied out before it replaces the parent that owns it.
      value = json(value[key]);
      if (slash == std::string_view::npos) break;
      // With a trailing slash nothing is left after this and the loop ends, so "used/" reads the
      // same as "used".
      rest.remove_prefix(slash + 1);
    }
  }
  // The constant timestamp keeps replies identical from run to run.
  return {{"request", req}, {"value", value}, {"timestamp", 1700000000}, {"status", 200}};
}

namespace {

// The parts of a GET read path, "!" escapes undone.
std::vector<std::string> Parts(std::string_view path) {
  // Starts with one empty part, so back() is valid from the first character and callers can read
  // parts[0] even for an empty path.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < path.size(); ++i) {
    // Takes the character after "!" literally: "a!/b/c" gives "a/b" and "c", and "!!" gives "!". A
    // lone "!" at the very end is kept as it is.
    if (path[i] == '!' && i + 1 < path.size()) {
      parts.back() += path[++i];
    } else if (path[i] == '/') {
      parts.emplace_back();
    } else {
      parts.back() += path[i];
    }
  }
  return parts;
}

// HTTP status 200 covers failed reads too; a client has to look at the status inside the document.
fakehttp::Response Answer(const json& doc) {
  return fakehttp::Response{.status = 200, .body = doc.dump()};
}

}  // namespace

// Offers two ways in, a GET under context + "/read/" and a POST to the context itself, both ending
// in Read. Other requests get a 404.
fakehttp::Handler JolokiaAgent(std::string context) {
  return [context = std::move(context)](const fakehttp::Request& r) {
    const std::string read = context + "/read/";
    if (r.method == "GET" && r.path.starts_with(read)) {
      // Percent escapes are undone before the split, so %2F separates parts just like a plain
      // slash; only "!/" keeps a slash inside one.
      auto decoded = pkg::netutil::PathUnescape(r.path.substr(read.size()));
      if (!decoded) return fakehttp::Response{.status = 400, .body = "bad escape"};
      std::vector<std::string> parts = Parts(*decoded);
      json request = {{"mbean", parts[0]}};
      // An empty second part asks for all attributes and still allows a path:
      // "java.lang:type=Memory//HeapMemoryUsage/used" reads 123456789.
      if (parts.size() > 1 && !parts[1].empty()) {
        // A comma makes this a list, so Read answers with an object; a single name stays a string
        // and yields the bare value.
        if (parts[1].find(',') != std::string::npos) {
          json list = json::array();
          for (std::string_view a : inputs::Split(parts[1], ',')) list.push_back(std::string(a));
          request["attribute"] = list;
        } else {
          request["attribute"] = parts[1];
        }
      }
      std::string path;
      // Everything from the third part on is joined again with slashes, the form Read expects in
      // "path".
      for (size_t i = 2; i < parts.size(); ++i) path += (path.empty() ? "" : "/") + parts[i];
      if (!path.empty()) request["path"] = path;
      return Answer(Read(request));
    }
    if (r.method == "POST" && (r.path == context || r.path == context + "/")) {
      // Parses without exceptions: malformed text gives a discarded value, which is neither object
      // nor array and so ends in the 400 below, as does a bare number or string.
      json body = json::parse(r.body, nullptr, false);
      if (body.is_object()) return Answer(Read(body));
      if (!body.is_array()) return fakehttp::Response{.status = 400, .body = "not JSON"};
      json replies = json::array();
      // A bulk request gets one reply per element in the same order, and a failed read fills its
      // own slot without stopping the rest.
      for (const auto& one : body) replies.push_back(Read(one));
      return Answer(replies);
    }
    return fakehttp::Response{.status = 404, .body = "", .content_type = "text/plain"};
  };
}

// The check list is rendered once, when the handler is made, not per request.
fakehttp::Handler Agents(int checks) {
  return [consul = ConsulAgent(ConsulChecks(checks)),
          jolokia = JolokiaAgent()](const fakehttp::Request& r) {
    // Paths under /v1/ go to Consul and everything else to Jolokia, which then answers unknown
    // paths with its own 404.
    return r.path.starts_with("/v1/") ? consul(r) : jolokia(r);
  };
}

// The flag is shared with the caller, who can flip it while the server runs. It is read afresh on
// each request, and while it is set the wrapped handler is not called at all.
fakehttp::Handler Switchable(fakehttp::Handler handler, std::shared_ptr<std::atomic<bool>> silent) {
  return [handler = std::move(handler), silent = std::move(silent)](const fakehttp::Request& r) {
    if (silent->load()) return fakehttp::Response{.silent = true};
    return handler(r);
  };
}

}  // namespace zelk::testing::bridgehttp
