/*
 * Collects metrics from the status pages of one or more Apache servers. The server table comes as
 * text from the config; parseModStatusURLTable splits it into URL and name pairs, and
 * GetMetricTypes and CollectMetrics both start from it. CollectMetrics reads the first server on
 * its own thread and the others on detached tasks, which answer over two channels, one for metrics
 * and one for errors. Requests share one HTTP client, and a server that fails is logged without
 * failing the others.
 */
#include "plugins/zelk-plugin-collector-apache/apache/apache.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/httpclient/httpclient.h"
#include "pkg/log/log.h"
#include "pkg/netutil/url.h"
#include "pkg/recovery/recovery.h"
#include "pkg/redact/redact.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/sync/select.h"
#include "plugins/zelk-plugin-collector-apache/apache/status.h"
#include "plugins/zelk-plugin-collector-apache/v23/apache/apache.h"

namespace zelk::plugins::collector_apache::apache {
namespace {

namespace httpclient = pkg::httpclient;

pkg::log::Entry Log() { return pkg::log::Entry().With("module", "apache"); }

constexpr std::string_view kBlanks = " \t\n\v\f\r";

// The fields of `line` between runs of white space.
std::vector<std::string> Fields(std::string_view line) {
  // The views are copied into strings, so the result does not depend on the lifetime of the line.
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = line.find_first_not_of(kBlanks, pos)) != std::string_view::npos) {
    const size_t end = line.find_first_of(kBlanks, pos);
    out.emplace_back(line.substr(pos, end - pos));
    // After the last field end is npos; the next search from npos finds nothing and ends the loop.
    pos = end;
  }
  return out;
}

// The client of every status page request: thread-safe, it keeps connections to the servers
// alive between collections, as a scraper does, instead of dialling each server each time.
httpclient::Client* StatusClient() {
  // Built once, on first use, under the language's guard for static locals. A failed creation is
  // kept as well: the pointer then stays null for the life of the process, and callers have to
  // check it.
  static const auto client = [] {
    auto c = httpclient::Client::New({.timeout = kRequestTimeout, .max_redirects = 10});
    return c ? std::move(*c) : nullptr;
  }();
  return client.get();
}

// The task's server table; the library's error when the key is missing or not a text.
Result<std::vector<webserverConfig>> Servers(const plugin::Config& cfg) {
  auto table = cfg.GetString("apache_mod_status_url");
  if (!table) {
    // The cause goes to the log only; the caller gets the fixed message below.
    Log().WithError(table.error()).Error("Missing apache_mod_status_url in config");
    return Fail("failed to parse given apache_mod_status_url");
  }
  return parseModStatusURLTable(*table);
}

}  // namespace

// A major of 0 is reported as 1, so the result is not 0: 0.9.2 gives 1 and 2.3.0 gives 2.
int64_t pluginVersion() {
  const uint64_t major =
      pkg::semverutil::FromString(kVersionText).value_or(pkg::semverutil::Version{}).major;
  return major == 0 ? 1 : static_cast<int64_t>(major);
}

// One server per line: the URL, then an optional name; further fields are ignored. A line without
// a name takes the host of its URL, or the name unknown when the URL does not parse, and the
// server is kept either way. Blank lines are skipped, so an empty table gives an empty list, not
// an error. Duplicates are not merged.
std::vector<webserverConfig> parseModStatusURLTable(const std::string& table) {
  std::string_view text = table;
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<webserverConfig> out;
  size_t pos = 0;
  // The bound is inclusive, but the last line sets pos to size + 1, which ends the loop even
  // without a final newline.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string> fields = Fields(text.substr(pos, end - pos));
    // Has to advance before the blank line check, or the continue would read the same line
    // forever.
    pos = end + 1;
    if (fields.empty()) continue;
    webserverConfig ws{.url = fields[0], .serverName = fields.size() > 1 ? fields[1] : ""};
    if (fields.size() == 1) {
      auto parsed = pkg::netutil::Parse(ws.url);
      if (parsed) {
        ws.serverName = parsed->host;
      } else {
        Log()
            .With("error", pkg::redact::MaskURLs(parsed.error().Text()))
            .Error("Error parsing webserver url");
        ws.serverName = "unknown";
      }
    }
    Log()
        .With("url", pkg::redact::MaskURLs(ws.url))
        .With("server_name", ws.serverName)
        .Debug("Added webserver to monitor");
    out.push_back(std::move(ws));
  }
  return out;
}

// Runs request, parsing and selection in turn; the first step that fails ends the read with an
// error naming the server. Only status 200 counts as success.
Result<std::vector<plugin::Metric>> readWebserver(const std::string& url,
                                                  const std::string& server_name,
                                                  const std::vector<plugin::Metric>& requested) {
  Log()
      .With("url", pkg::redact::MaskURLs(url))
      .With("serverName", server_name)
      .Debug("Starting webserver metric collection");
  // Causes go through MaskURLs here, once for all failures, because error texts may quote the
  // requested URL.
  const auto fail = [&](std::string_view why) {
    return Failf("webserver {}: {}", server_name, pkg::redact::MaskURLs(why));
  };
  httpclient::Client* client = StatusClient();
  if (client == nullptr) return fail("cannot create an HTTP client");
  auto response = client->Do({.method = "GET", .url = url});
  if (!response) return fail(response.error().Text());
  if (response->status != 200) return fail("request to Apache webserver failed");
  auto status = NewStatus(::zelk::plugins::apache::parseMetrics(response->body));
  if (!status) return fail(status.error().Text());
  auto got = (*status)->ReturnDesignatedMetrics(requested, server_name);
  if (!got) return fail(got.error().Text());
  return got;
}

// Sends exactly one message, to one of the two channels. CollectMetrics counts on this: a second
// message would be left unread, and a missing one would leave it waiting.
void webserverMetrics(const std::string& url, const std::string& server_name,
                      const std::vector<plugin::Metric>& requested,
                      pkg::sync::Channel<std::vector<plugin::Metric>> metrics,
                      pkg::sync::Channel<Error> errors) {
  auto got = readWebserver(url, server_name, requested);
  if (got) {
    metrics.Send(std::move(*got));
  } else {
    errors.Send(std::move(got.error()));
  }
}

// Metrics of the first server come first, the rest in the order their servers answer. An error is
// returned only when the server table cannot be read; if no server can be reached, the result is
// an empty list.
Result<std::vector<plugin::Metric>> Apache::CollectMetrics(std::vector<plugin::Metric> requested) {
  if (requested.empty()) return std::vector<plugin::Metric>{};
  // The table is taken from the first metric's config and used for the whole request. It must be
  // read before requested is moved away below.
  auto servers = Servers(requested[0].Config);
  if (!servers) return Unexpected(servers.error());
  pkg::sync::Channel<std::vector<plugin::Metric>> metrics(0);
  pkg::sync::Channel<Error> errors(0);
  // Shared, read-only ownership keeps the list alive for detached tasks without a copy for each.
  const auto shared = std::make_shared<const std::vector<plugin::Metric>>(std::move(requested));
  // Every server but the first on a task of its own; the first is read on this thread, while the
  // others' results wait on the queues.
  for (size_t i = 1; i < servers->size(); ++i) {
    // Everything is captured by value because nothing joins the task; it may still be finishing
    // after this method has returned.
    pkg::recovery::GoDetached("apache-webserver", Log(),
                              [ws = (*servers)[i], shared, metrics, errors] {
                                webserverMetrics(ws.url, ws.serverName, *shared, metrics, errors);
                              });
  }
  std::vector<plugin::Metric> out;
  const auto take = [&](std::optional<std::vector<plugin::Metric>> list,
                        const std::optional<Error>& err) {
    if (err) Log().WithError(*err).Error("Could not get metrics from apache");
    if (list) {
      for (auto& m : *list) out.push_back(std::move(m));
    }
  };
  if (!servers->empty()) {
    // Called directly rather than through webserverMetrics, so a single server needs neither a
    // task nor a channel.
    auto first = readWebserver(servers->front().url, servers->front().serverName, *shared);
    if (first) {
      take(std::move(*first), std::nullopt);
    } else {
      take(std::nullopt, first.error());
    }
  }
  // Starts at 1 because the first server is already done. With three servers there are two tasks
  // and two turns; with none or one the loop does not run.
  for (size_t received = 1; received < servers->size(); ++received) {
    // Declared inside the loop so that each turn starts empty and no earlier list or error is
    // taken twice.
    std::optional<std::vector<plugin::Metric>> list;
    std::optional<Error> err;
    // Waits for a message on either channel, so one of the two is filled and slow servers do not
    // hold back those that answered.
    pkg::sync::Select().Recv(metrics, &list).Recv(errors, &err).Run();
    take(std::move(list), err);
  }
  Log().With("metric_count", uint64_t{out.size()}).Debug("webserver metrics");
  return out;
}

// Both settings get defaults here. GetMetricTypes needs them, as it fails when either cannot be
// read.
Result<plugin::ConfigPolicy> Apache::GetConfigPolicy() {
  plugin::ConfigPolicy policy = plugin::NewConfigPolicy();
  if (auto r = policy.AddNewStringRule({"apache"}, "apache_mod_status_url", false,
                                       plugin::SetDefaultString(kDefaultStatusURL));
      !r) {
    return Unexpected(r.error());
  }
  if (auto r = policy.AddNewBoolRule({"apache"}, "safe", false, plugin::SetDefaultBool(false));
      !r) {
    return Unexpected(r.error());
  }
  return policy;
}

Result<std::vector<plugin::Metric>> Apache::GetMetricTypes(plugin::Config cfg) {
  auto safe = cfg.GetBool("safe");
  if (!safe) return Fail("failed to parse given safe config");
  auto servers = Servers(cfg);
  if (!servers) return Unexpected(servers.error());
  // The second argument is true only for two or more servers.
  return getApacheMetrics(*safe, servers->size() > 1);
}

}  // namespace zelk::plugins::collector_apache::apache
