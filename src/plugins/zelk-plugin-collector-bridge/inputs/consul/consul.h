// The consul input: reads the health of every check the agent knows (GET /v1/health/state/any)
// and reports one `consul_health_checks` measurement per check.
//
//   address = "127.0.0.1:8500"     # host and port only
//   scheme = "https"               # "http" or "https"
//   token = "..."                  # sent as X-Consul-Token
//   datacenter = "dc1"             # "?dc=dc1"
//   tag_delimiter = ":"            # the service tag "env:prod" becomes the tag env = prod
//
// Tags: node, service_name, check_id and each service tag; fields check_name, service_id,
// status (texts) and passing, critical, warning (int64, 1 for the check's status, else 0). A
// request has 5 s and a capped body; a failed request is an error of the gather (the collection
// goes on empty). The token and password reach no tag, log line or error text.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/httpclient/httpclient.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/input.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/settings/settings.h"

namespace zelk::plugins::bridge::inputs::consul {

struct Settings {
  std::string address = "127.0.0.1:8500";
  std::string scheme = "http";
  std::string token{};
  std::string username{};
  std::string password{};
  std::string datacenter{};
  settings::ClientTLS tls{};
  std::string tag_delimiter{};
};
const toml::Type& TomlType(toml::Tag<Settings>);

// The measurements of one /v1/health/state/any answer; a body that is not a list of checks
// fails.
Result<std::vector<Metric>> ParseHealthChecks(std::string_view body,
                                              std::string_view tag_delimiter);

class Consul final : public Input {
 public:
  toml::Place Settings() override { return toml::PlaceOf(settings_); }
  // Checks the address (host and port) and the scheme.
  bool HasInit() const override { return true; }
  Result<void> Init() override;
  Result<void> Gather(Accumulator& acc) override;
  bool SetLog(std::shared_ptr<Logger> log) override {
    log_ = std::move(log);
    return true;
  }

  // How long a request may take, and how much of an answer is read.
  static constexpr std::chrono::seconds kTimeout{5};
  static constexpr size_t kMaxBody = 32 << 20;

 private:
  Result<void> GatherChecks(Accumulator& acc);

  consul::Settings settings_;
  std::shared_ptr<Logger> log_;
  std::string url_;
  std::mutex mu_;
  std::unique_ptr<pkg::httpclient::Client> client_;
};

inline void Register() {
  Add("consul", [] { return std::make_unique<Consul>(); });
}

}  // namespace zelk::plugins::bridge::inputs::consul
