/*
 * Carries out the metric and plugin commands: they read options from the Context, ask the daemon
 * through client(), and write a table or a short report to standard output. Bad usage is caught
 * before the daemon is asked, and failures travel back as the error of a Result. Rows go through a
 * TabWriter, which has to be flushed before other text is sent straight to std::cout, or the two
 * could come out in the wrong order. The two list commands answer an empty list with a sentence
 * and still succeed.
 */
#include <algorithm>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "cmd/zelkctl/app.h"
#include "cmd/zelkctl/output.h"
#include "pkg/json/to_value.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::cmd::zelkctl {
namespace {

using pkg::flags::UsageError;
using pkg::value::Value;

// The RFC 1123 form of a time the daemon wrote, in the zone it carries: the host's zone when the
// offset is the host's, else UTC.
std::string TimeForm(const model::Timestamp& t) {
  // The zone is chosen from the original text, since the parsed time alone does not tell it:
  // "2026-01-02T10:00:00Z" becomes "Fri, 02 Jan 2026 10:00:00 UTC".
  if (t.text.ends_with("Z")) return pkg::timefmt::FormatRFC1123(t.time, pkg::timefmt::Zone::kUTC);
  return pkg::timefmt::FormatRFC1123(t.time, pkg::timefmt::Zone::kLocal);
}

// A bare count of seconds carries no zone, so unlike TimeForm this one always uses the host's.
std::string LocalTimeForm(int64_t seconds) {
  return pkg::timefmt::FormatRFC1123(pkg::timefmt::TimePoint(std::chrono::seconds(seconds)),
                                     pkg::timefmt::Zone::kLocal);
}

// An absent limit or default becomes an empty Value, which keeps the cell in place so that the
// later columns still line up with their headings.
Value Optional(const std::optional<nlohmann::json>& v) {
  return v ? pkg::json::ToValue(*v) : Value();
}

Result<void> printMetricInfo(const model::Metric& m) {
  TabWriter w(std::cout);
  const std::string ns = getNamespace(m);
  printFields(w, false, 0, {"NAMESPACE", "VERSION", "UNIT", "LAST ADVERTISED TIME", "DESCRIPTION"});
  printFields(
      w, false, 0,
      {ns, m.Version.String(), m.Unit, LocalTimeForm(m.LastAdvertisedTimestamp), m.Description});
  // One writer serves up to three tables here. Each is flushed before the next heading goes
  // directly to std::cout.
  w.Flush();
  if (m.Dynamic) {
    std::cout << fmt::format("\n  Dynamic elements of namespace: {}\n\n", ns);
    printFields(w, true, 6, {"NAME", "DESCRIPTION"});
    for (const auto& e : m.DynamicElements) printFields(w, true, 6, {e.Name, e.Description});
    w.Flush();
  }
  std::cout << fmt::format("\n  Rules for collecting {}:\n\n", ns);
  printFields(w, true, 6, {"NAME", "TYPE", "DEFAULT", "REQUIRED", "MINIMUM", "MAXIMUM"});
  for (const auto& p : m.Policy) {
    printFields(w, true, 6,
                {p.name, p.type, Optional(p.default_value), p.required, Optional(p.minimum),
                 Optional(p.maximum)});
  }
  w.Flush();
  return {};
}

void printAllPlugins(TabWriter& w, const std::vector<model::ShortPlugin>& plugins) {
  // The return comes before the header row, so an empty list prints the sentence alone.
  if (plugins.empty()) {
    std::cout << "No plugins found. Have you loaded a plugin?\n";
    return;
  }
  printFields(w, false, 0,
              {"NAME", "TYPE", "API", "VERSION", "RUNTIME", "SIGNED", "STATUS", "LOADED TIME"});
  for (const auto& p : plugins) {
    printFields(w, false, 0,
                {p.Name, p.Type, model::TaskVersionWord(p.TaskVersion), p.Version.String(),
                 p.Runtime ? Value(model::RuntimeWord(*p.Runtime)) : Value(), p.Signed, p.Status,
                 p.LoadedTimestamp ? Value(TimeForm(*p.LoadedTimestamp)) : Value()});
  }
}

// Same columns as printAllPlugins plus the last hit and the pprof port; a column added to one
// header needs its value at the same place in the row below it.
void printRunningPlugins(TabWriter& w, const std::vector<model::ShortPlugin>& plugins) {
  if (plugins.empty()) {
    std::cout << "No running plugins found. Have you started a task?\n";
    return;
  }
  printFields(w, false, 0,
              {"NAME", "TYPE", "API", "VERSION", "RUNTIME", "SIGNED", "STATUS", "LOADED TIME",
               "LAST HIT", "PPROF PORT"});
  for (const auto& p : plugins) {
    printFields(w, false, 0,
                {p.Name, p.Type, model::TaskVersionWord(p.TaskVersion), p.Version.String(),
                 p.Runtime ? Value(model::RuntimeWord(*p.Runtime)) : Value(), p.Signed, p.Status,
                 p.LoadedTimestamp ? Value(TimeForm(*p.LoadedTimestamp)) : Value(),
                 p.LastHitTimestamp ? Value(TimeForm(*p.LastHitTimestamp)) : Value(), p.PprofPort});
  }
}

}  // namespace

std::string getNamespace(const model::Metric& m) {
  if (!m.Dynamic || m.Namespace.empty()) return m.Namespace;
  const char sep = m.Namespace.front();
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = m.Namespace.find(sep, start);
    // For the last part `at` is npos, and substr cuts the resulting huge count down to what is
    // left.
    parts.push_back(m.Namespace.substr(start, at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  for (const auto& e : m.DynamicElements) {
    // An element placed outside the namespace names nothing that can be shown.
    if (e.Index < 0 || static_cast<size_t>(e.Index) + 1 >= parts.size()) continue;
    // The leading separator makes parts[0] empty, so element 2 of {"", "zelk", "mock", "*", "baz"}
    // sits at parts[3]. The check above rejects negative indexes before the cast would turn them
    // into huge ones.
    parts[static_cast<size_t>(e.Index) + 1] = "[" + e.Name + "]";
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

Result<void> listMetrics(Context& ctx) {
  std::string ns = ctx.Text("metric-namespace");
  const int64_t version = ctx.Int("metric-version");
  const bool verbose = ctx.Switch("verbose");
  if (ns.empty()) {
    ns = "/*";
  } else if (!ns.ends_with("/*")) {
    ns += ns.ends_with("/") ? "*" : "/*";
  }
  auto metrics = client().GetMetrics(ns, version);
  if (!metrics) return Unexpected(metrics.error());
  if (metrics->empty()) {
    std::cout << "No metrics found. Have you loaded any collectors yet?\n";
    return {};
  }
  TabWriter w(std::cout);
  if (verbose) {
    printFields(w, false, 0, {"NAMESPACE", "VERSION", "UNIT", "DESCRIPTION"});
    for (const auto& m : *metrics) {
      printFields(w, false, 0, {getNamespace(m), m.Version.String(), m.Unit, m.Description});
    }
  } else {
    // Groups by the raw namespace, so dynamic parts stay "*" in this table. The map sorts the rows
    // by name, and versions keep the order in which the daemon sent them, for example
    // "1.0.0,2.0.0".
    std::map<std::string, std::vector<std::string>> versions;
    for (const auto& m : *metrics) versions[m.Namespace].push_back(m.Version.String());
    printFields(w, false, 0, {"NAMESPACE", "VERSIONS"});
    for (const auto& [name, list] : versions) {
      std::string joined;
      for (const auto& v : list) joined += (joined.empty() ? "" : ",") + v;
      printFields(w, false, 0, {name, joined});
    }
  }
  w.Flush();
  return {};
}

Result<void> getMetric(Context& ctx) {
  if (!ctx.IsSet("metric-namespace")) {
    return Unexpected(UsageError(ctx, "Must provide metric namespace"));
  }
  // The namespace goes out as typed, with no wildcard added as in listMetrics. The answer must
  // hold exactly one metric: a namespace with two versions, asked for without a version, fails
  // below.
  auto metrics = client().GetMetrics(ctx.Text("metric-namespace"), ctx.Int("metric-version"));
  if (!metrics) return Unexpected(metrics.error());
  if (metrics->size() != 1) return Fail("invalid number of metrics");
  return printMetricInfo(metrics->front());
}

Result<void> loadPlugin(Context& ctx) {
  if (ctx.Args().size() != 1) return Unexpected(UsageError(ctx, "Incorrect usage:"));
  auto result = client().LoadPlugin(ctx.Arg(0), ctx.Text("plugin-asc"), ctx.Text("plugin-cert"),
                                    ctx.Text("plugin-key"), ctx.Text("plugin-ca-certs"));
  if (!result) return Failf("error during plugin load: {}", result.error().Text());
  auto text = model::EncodeLoadResult(*result);
  if (!text) return Unexpected(text.error());
  std::cout << *text << "\n";
  return {};
}

Result<void> unloadPlugin(Context& ctx) {
  // A missing argument reads as an empty string, so the checks below report the first one that is
  // absent.
  const std::string type = ctx.Arg(0), name = ctx.Arg(1), version_text = ctx.Arg(2);
  if (type.empty()) return Unexpected(UsageError(ctx, "Must provide plugin type"));
  if (name.empty()) return Unexpected(UsageError(ctx, "Must provide plugin name"));
  if (version_text.empty()) return Unexpected(UsageError(ctx, "Must provide plugin version"));
  auto version = pkg::semverutil::FromString(version_text);
  if (!version) return Unexpected(UsageError(ctx, "Can't convert version string to integer"));
  // A version can parse and still sort below 0.0.0: "0.0.0-rc1" is a pre-release of it and is
  // refused here.
  if (*version < pkg::semverutil::Version{}) {
    return Unexpected(UsageError(ctx, "Plugin version must be set properly"));
  }
  auto r = client().UnloadPlugin(type, name, *version);
  if (r.Err) return Failf("Error unloading plugin:\n{}\n", r.Err->Text());
  std::cout << "Plugin unloaded\n"
            << fmt::format("Name: {}\n", r.Name) << fmt::format("Version: {}\n", r.Version)
            << fmt::format("Type: {}\n", r.Type);
  return {};
}

Result<void> listPlugins(Context& ctx) {
  const bool running = ctx.Switch("running");
  auto plugins = client().GetPlugins(running);
  if (!plugins) return Failf("error getting plugin list: {}", plugins.error().Text());
  // Later keys count only when the earlier ones are equal, so the API version outranks the name:
  // "x-stream" of PluginsV2 comes after "mock" of PluginsV1. Full ties keep the daemon's order.
  std::stable_sort(plugins->begin(), plugins->end(),
                   [](const model::ShortPlugin& a, const model::ShortPlugin& b) {
                     if (a.TaskVersion != b.TaskVersion) return a.TaskVersion < b.TaskVersion;
                     if (a.Status != b.Status) return a.Status < b.Status;
                     if (a.Type != b.Type) return a.Type < b.Type;
                     if (a.Name != b.Name) return a.Name < b.Name;
                     return a.Version.String() < b.Version.String();
                   });
  TabWriter w(std::cout);
  if (running) {
    printRunningPlugins(w, *plugins);
  } else {
    printAllPlugins(w, *plugins);
  }
  w.Flush();
  return {};
}

}  // namespace zelk::cmd::zelkctl
