/*
 * Serves canned HTTP answers by path from a table that tests can rewrite while the server runs.
 * The handler and the Fake share the table through a shared_ptr, and its mutex orders Set against
 * requests being answered. StartMaster and StartAgent start a Fake and then fill in its documents,
 * which Statistics and Redirect help to build.
 */
#include "testing/mesos/mesos.h"

#include <fmt/format.h>

#include <utility>

namespace zelk::testing::mesos {

// The handler captures the table, not the Fake, so it does not depend on the Fake's lifetime and
// can run before server_ is assigned. Until Set is called it answers 404 to everything.
Result<std::unique_ptr<Fake>> Fake::Start(const std::string& ip) {
  std::unique_ptr<Fake> fake(new Fake());
  auto server = fakehttp::Server::Start(
      [table = fake->table_](const fakehttp::Request& r) {
        std::lock_guard lock(table->mu);
        auto it = table->answers.find(r.path);
        if (it == table->answers.end()) return fakehttp::Response{.status = 404};
        // The answer is copied out while the lock is held, so a later Set cannot change it
        // halfway.
        return it->second;
      },
      ip);
  if (!server) return Unexpected(server.error());
  fake->server_ = std::move(*server);
  return fake;
}

std::string Fake::Address() const {
  std::string url = server_->URL();
  return url.substr(url.find("://") + 3);
}

void Fake::Set(const std::string& path, fakehttp::Response response) {
  std::lock_guard lock(table_->mu);
  table_->answers[path] = std::move(response);
}

std::vector<fakehttp::Request> Fake::Requests() const { return server_->Requests(); }

int Fake::Count(const std::string& path) const {
  int n = 0;
  for (const auto& r : server_->Requests()) n += r.path == path ? 1 : 0;
  return n;
}

fakehttp::Response Redirect(const std::string& location) {
  return fakehttp::Response{.status = 307, .headers = {{"Location", location}}};
}

std::string Statistics(const std::vector<ExecutorSample>& executors) {
  std::string out = "[";
  for (const ExecutorSample& e : executors) {
    // A size of 1 means just the opening bracket, so the first executor gets no comma.
    if (out.size() > 1) out += ",";
    // With both times zero the two members are left out rather than written as 0; if one is
    // nonzero, both appear. The fragment carries its own trailing comma, so an empty one still
    // leaves valid JSON.
    const std::string cpu =
        e.user_secs == 0 && e.system_secs == 0
            ? std::string()
            : fmt::format(R"("cpus_user_time_secs":{},"cpus_system_time_secs":{},)", e.user_secs,
                          e.system_secs);
    // Doubled braces are literal ones for fmt, and the x delimiter is needed because the text
    // itself contains a parenthesis followed by a quote. The id goes in unescaped, so it must be
    // free of quotes and backslashes.
    out +=
        fmt::format(R"x({{"executor_id":"{id}","executor_name":"Command Executor (Task: {id})",)x"
                    R"("framework_id":"f1","source":"{id}.src","unknown_member":7,)"
                    R"("statistics":{{"timestamp":1700000000.5,{cpu}"cpus_limit":{limit},)"
                    R"("mem_rss_bytes":1073741824,"processes":3,"not_a_member":"x",)"
                    R"("net_traffic_control_statistics":[{{"id":"bw_limit","bytes":10}}],)"
                    R"("net_snmp_statistics":{{"tcp_stats":{{"CurrEstab":2}}}}}}}})",
                    fmt::arg("id", e.id), fmt::arg("cpu", cpu), fmt::arg("limit", e.cpus_limit));
  }
  return out + "]";
}

// The redirect can be set only after the start, when the port is known. The framework's numbers
// add up: offered plus used gives its resources, as in mem 128 + 128 = 256.
Result<std::unique_ptr<Fake>> StartMaster(const std::string& ip) {
  auto fake = Fake::Start(ip);
  if (!fake) return fake;
  (*fake)->Set("/redirect", Redirect("//" + (*fake)->Address()));
  (*fake)->Set("/metrics/snapshot", {.body = R"({"master/cpus_total":4,"master/elected":1})"});
  (*fake)->Set("/frameworks",
               {.body = R"({"frameworks":[{"id":"f1","name":"marathon","active":true,)"
                        R"("hostname":"h1","offered_resources":{"cpus":0.5,"gpus":0,"mem":128,)"
                        R"("disk":0},"resources":{"cpus":1,"gpus":0,"mem":256,"disk":10},)"
                        R"("used_resources":{"cpus":0.5,"gpus":0,"mem":128,"disk":10}}],)"
                        R"("completed_frameworks":[]})"});
  return fake;
}

Result<std::unique_ptr<Fake>> StartAgent(const std::string& ip) {
  auto fake = Fake::Start(ip);
  if (!fake) return fake;
  (*fake)->Set("/metrics/snapshot", {.body = R"({"slave/cpus_total":4,"slave/mem_total":1024})"});
  (*fake)->Set("/monitor/statistics", {.body = Statistics({{"e1", 1, 0.5, 2}, {"e2", 0, 0, 1}})});
  return fake;
}

}  // namespace zelk::testing::mesos
