// The cassandra input: reads MBean attributes of Cassandra nodes through the Jolokia agent each
// node runs, one GET per server and metric.
//
//   context = "/jolokia/read"
//   servers = ["monitor:secret@127.0.0.1:8778"]        # [user:password@]host:port
//   metrics = ["/java.lang:type=Memory/HeapMemoryUsage",
//              "/org.apache.cassandra.metrics:type=Table,keyspace=*,scope=*,name=ReadLatency"]
//
// A metric is "/<mbean>[/<attribute>[/<path>...]]"; each part is written into the request path
// with the agent's "!" escapes, so a metric names an MBean and nothing else. A reply
// {"request", "value", "status"} gives a measurement named "java" + the MBean's type for
// java.lang MBeans and "cassandra" + the type otherwise (javaMemory, cassandraTable), tagged host
// and the MBean's other properties (keyspace, scope, name ...), with the attribute as field, or
// the attribute, "_" and each key of a map value. A wildcard MBean's value maps MBean names to
// their attributes: one measurement each. A request has 5 s and a capped body; a server or
// metric that fails is an error of the gather and the others are still read. Servers are read
// at once, and a server that gives no answer is not asked for its other metrics in the same
// gather, so a gather takes about one time limit however many metrics a silent server has. User
// information reaches the Authorization header only.
//
// The program treats it as a service input polled like a plain one: Start and Stop do nothing.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/httpclient/httpclient.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/input.h"

namespace zelk::plugins::bridge::inputs::cassandra {

struct Settings {
  std::string context = "/jolokia/read";
  std::vector<std::string> servers{};
  std::vector<std::string> metrics{};
};
const toml::Type& TomlType(toml::Tag<Settings>);

// One server: where it is and how to log in.
struct Server {
  std::string host;
  std::string address;  // host:port
  std::string user;
  std::string password;
};
// "[user:password@]host:port"; the error text never holds the user information.
Result<Server> ParseServer(std::string_view text);

// One metric: the request path below the context, escaped.
struct MetricPath {
  std::string mbean;
  std::string attribute;
  std::string path;  // "/<mbean>/<attribute>..." with the agent's escapes, for the URL
};
Result<MetricPath> ParseMetric(std::string_view text);

// `part` with the agent's escapes: "!" as "!!", "/" as "!/" and '"' as "!\"".
std::string EscapePart(std::string_view part);

// The measurements of one reply to a read of `metric`, tagged host = `host`. A status other than
// 200 fails with the agent's error text.
Result<std::vector<Metric>> ParseReply(const nlohmann::json& reply, const MetricPath& metric,
                                       const std::string& host);

class Cassandra final : public Input, public ServiceInput {
 public:
  toml::Place Settings() override { return toml::PlaceOf(settings_); }
  // Reads the servers and metrics.
  bool HasInit() const override { return true; }
  Result<void> Init() override;
  Result<void> Gather(Accumulator& acc) override;
  ServiceInput* AsService() override { return this; }
  Result<void> Start(std::shared_ptr<Accumulator>) override { return {}; }
  void Stop() override {}

  static constexpr std::chrono::seconds kTimeout{5};
  static constexpr size_t kMaxBody = 32 << 20;

 private:
  // `answered` is set false when no answer came at all.
  Result<void> GatherOne(const Server& server, const MetricPath& metric, Accumulator& acc,
                         bool& answered);

  cassandra::Settings settings_;
  std::vector<Server> servers_;
  std::vector<MetricPath> metrics_;
  bool ready_ = false;
  std::mutex mu_;
  std::unique_ptr<pkg::httpclient::Client> client_;
};

inline void Register() {
  Add("cassandra", [] { return std::make_unique<Cassandra>(); });
}

}  // namespace zelk::plugins::bridge::inputs::cassandra
