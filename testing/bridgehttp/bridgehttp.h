// Canned agents for the tests of the bridge inputs that read HTTP agents (Debian has no Consul,
// Cassandra or Jolokia agent): handlers on testing/fakehttp that answer from fixed documents.
//
//   auto consul = fakehttp::Server::Start(ConsulAgent(ConsulChecks(3)));
//   auto jolokia = fakehttp::Server::Start(JolokiaAgent());
//   // GET  /jolokia/read/java.lang:type=Memory/HeapMemoryUsage   -> one read reply
//   // POST /jolokia/  [{"type":"read","mbean":...}, ...]         -> a list of read replies
//
// The Jolokia agent reads its MBeans (`Beans()`: java.lang Memory, Threading, ClassLoading and
// Runtime, and Cassandra metrics of 13 types) as the real agent does: "!" escapes in the GET
// path, MBean patterns with "*" values, one or several attributes, an inner path, a reply with
// status 404 and the agent's error text for an unknown MBean or attribute. `Switchable` puts any
// handler behind a switch that makes it go silent.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fakehttp/fakehttp.h"

namespace zelk::testing::bridgehttp {

// A /v1/health/state/any answer of `n` checks: the first one passing for the service web
// (ServiceTags "env:prod" and "primary", node node-1, CheckID service:web-1), then critical,
// warning and passing by turns for services svc-<i>.
std::string ConsulChecks(int n);

// A Consul agent serving `body` at GET /v1/health/state/any, 404 elsewhere.
fakehttp::Handler ConsulAgent(std::string body);

struct Bean {
  std::string name;  // canonical: properties in key order
  nlohmann::json attributes;
};
const std::vector<Bean>& Beans();

// The agent's answer to one read request {"mbean", "attribute" (text or list), "path"}.
nlohmann::json Read(const nlohmann::json& request);

// Thirteen metrics of the Cassandra program, one MBean pattern per type of the Cassandra
// metrics domain that Beans() holds.
std::vector<std::string> CassandraMetrics();

// A Jolokia agent at `context`: GET <context>/read/<mbean>[/<attribute>[/<path>]] and POST
// <context> (or <context>/) of a list of read requests; 404 elsewhere.
fakehttp::Handler JolokiaAgent(std::string context = "/jolokia");

// Both agents on one server: the Consul agent of `checks` checks for paths below /v1/, the Jolokia
// agent at /jolokia for the others.
fakehttp::Handler Agents(int checks);

// `handler`, or no answer at all while `*silent` is true.
fakehttp::Handler Switchable(fakehttp::Handler handler, std::shared_ptr<std::atomic<bool>> silent);

}  // namespace zelk::testing::bridgehttp
