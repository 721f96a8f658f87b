// What the inputs that read an HTTP agent (consul, cassandra, jolokia) share: the address of a
// server as host and port only, the HTTP client every request goes through, and the fields of a
// measurement from the JSON values an agent answers with.
//
//   auto address = CheckAddress("127.0.0.1:8500");          // "127.0.0.1:8500", or an error
//   auto client = NewAgentClient({.timeout = 5s}, tls, log);  // capped bodies, http(s) redirects
//   Fields f;
//   AddJSONFields(json::parse(R"({"used": 5, "max": 9})"), "HeapMemoryUsage", "_", f);
//   // f: HeapMemoryUsage_max = 9, HeapMemoryUsage_used = 5 (int64)
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httpclient/httpclient.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/input.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/settings/settings.h"

namespace zelk::plugins::bridge::inputs {

// `host` and `port` joined ("[::1]:80" for an IPv6 address) when the host is a name or an IP
// address (letters, digits, ".", "-", "_", and ":" or "%" of an IPv6 address) and the port a
// number from 1 to 65535; so a setting can never bring a scheme, user, path or query into a URL.
Result<std::string> HostPort(std::string_view host, std::string_view port);
// The same for "host:port" (or "[v6]:port").
Result<std::string> CheckAddress(std::string_view host_port);

struct AgentLimits {
  // The whole exchange.
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  // The connection (zero: `timeout`).
  std::chrono::nanoseconds connect_timeout{0};
  // Bytes of an answer that are read; a longer one is refused (Response::truncated).
  size_t max_body = 32 << 20;
};
// A client with these limits and TLS settings that follows at most 5 redirects, to http or https
// only. It logs a warning through `log` (when there is one) when certificates go unchecked.
Result<std::unique_ptr<pkg::httpclient::Client>> NewAgentClient(const AgentLimits& limits,
                                                                const settings::ClientTLS& tls,
                                                                const std::shared_ptr<Logger>& log);

// Adds `value` to `fields` under `name`: an integer as int64 (uint64 above its range), a float,
// text or boolean as itself, and each member of an object under `name`, `delimiter` and the
// member's key (the key alone when `name` is empty), at any depth up to 32 levels. Nulls and
// lists are left out; a scalar without a name is "value".
void AddJSONFields(const nlohmann::json& value, const std::string& name, std::string_view delimiter,
                   Fields& fields);

// Runs fn(0) .. fn(n - 1) at once, each server's work on a thread of its own (the first on the
// caller's), and returns when all have: a server that does not answer holds up only itself.
void ForEachAtOnce(size_t n, const std::function<void(size_t)>& fn);

// The pieces of `text` between the `sep` characters; empty pieces are kept ("" gives one).
std::vector<std::string_view> Split(std::string_view text, char sep);

}  // namespace zelk::plugins::bridge::inputs
