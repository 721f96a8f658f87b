// The jolokia input: reads MBean attributes of Java servers through Jolokia agents, one POST of
// all metrics' read requests per server, and reports one `jolokia` measurement per server.
//
//   context = "/jolokia/"
//   mode = "local"                       # or "proxy": [proxy] is the agent, servers its targets
//   delimiter = "_"
//   response_header_timeout = "3s"       # bounds the connection
//   client_timeout = "4s"                # bounds the whole request
//   [[servers]]
//   name = "as-1"
//   host = "127.0.0.1"                   # host and port only
//   port = 8080
//   [[metrics]]
//   name = "heap_memory_usage"
//   mbean = "java.lang:type=Memory"
//   attribute = "HeapMemoryUsage"
//
// Servers are read at once, so a gather takes about `client_timeout` when one does not answer.
// Tags: jolokia_name, jolokia_host, jolokia_port. Each answer with status 200 adds the field
// named by its metric, or for a map value the metric's name, the delimiter and each key (at any
// depth, joined by the delimiter); another status is an error of the gather and the other
// metrics are kept. In proxy mode each request carries its server as "target" (a JMX service
// URL with the server's credentials) and the proxy's own credentials log in to the proxy.
//
// Servers and metrics are lists of tables, which only a task of plugin library v2 can give; an
// input without them collects nothing and says so once at warning level.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/httpclient/httpclient.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/input.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/settings/settings.h"

namespace zelk::plugins::bridge::inputs::jolokia {

struct Server {
  std::string name{};
  std::string host{};
  int64_t port = 0;
  std::string username{};
  std::string password{};
};
const toml::Type& TomlType(toml::Tag<Server>);

struct MetricSpec {
  std::string name{};
  std::string mbean{};
  std::string attribute{};
  std::string path{};
};
const toml::Type& TomlType(toml::Tag<MetricSpec>);

struct Settings {
  std::string context = "/jolokia/";
  std::string mode = "local";
  Server proxy{};
  std::string delimiter = "_";
  settings::Duration response_header_timeout{std::chrono::seconds(3)};
  settings::Duration client_timeout{std::chrono::seconds(4)};
  std::vector<Server> servers{};
  std::vector<MetricSpec> metrics{};
};
const toml::Type& TomlType(toml::Tag<Settings>);

// The body of one server's POST: a read request per metric, each with `target` when given.
std::string RequestBody(const std::vector<MetricSpec>& metrics, const nlohmann::json* target);

// The JMX service URL a proxy reaches `server` by.
std::string TargetURL(const Server& server);

class Jolokia final : public Input {
 public:
  toml::Place Settings() override { return toml::PlaceOf(settings_); }
  // Checks the mode, the servers' and the proxy's addresses.
  bool HasInit() const override { return true; }
  Result<void> Init() override;
  Result<void> Gather(Accumulator& acc) override;
  bool SetLog(std::shared_ptr<Logger> log) override {
    log_ = std::move(log);
    return true;
  }

  static constexpr size_t kMaxBody = 32 << 20;

 private:
  Result<void> GatherServer(const Server& server, Accumulator& acc);

  jolokia::Settings settings_;
  std::shared_ptr<Logger> log_;
  bool ready_ = false;
  std::string path_;  // the context, escaped
  std::string proxy_url_;
  std::atomic<bool> warned_{false};
  std::mutex mu_;
  std::unique_ptr<pkg::httpclient::Client> client_;
};

inline void Register() {
  Add("jolokia", [] { return std::make_unique<Jolokia>(); });
}

}  // namespace zelk::plugins::bridge::inputs::jolokia
