// The nginx input: reads the stub status page of each configured URL and reports one `nginx`
// measurement per URL, tagged with the URL's host and port.
//
//   urls = ["http://127.0.0.1/status"]
//   response_timeout = "5s"
//
// Fields (int64): active, accepts, handled, requests, reading, writing, waiting. A URL that
// cannot be read is reported as an error of the gather; the others are still read. Error texts
// carry URLs without their user information.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httpclient/httpclient.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/input.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/settings/settings.h"

namespace zelk::plugins::bridge::inputs::nginx {

struct Settings {
  std::vector<std::string> urls{};
  settings::Duration response_timeout{std::chrono::seconds(5)};
  settings::ClientTLS tls{};
};
const toml::Type& TomlType(toml::Tag<Settings>);

// The figures of one stub status page.
struct StubStatus {
  int64_t active = 0, accepts = 0, handled = 0, requests = 0;
  int64_t reading = 0, writing = 0, waiting = 0;
};
// Reads a stub status page; a page that lacks one of its figures fails.
Result<StubStatus> ParseStubStatus(std::string_view text);

class Nginx final : public Input {
 public:
  toml::Place Settings() override { return toml::PlaceOf(settings_); }
  Result<void> Gather(Accumulator& acc) override;
  bool SetLog(std::shared_ptr<Logger> log) override {
    log_ = std::move(log);
    return true;
  }

 private:
  Result<void> GatherURL(const std::string& url, Accumulator& acc);

  nginx::Settings settings_;
  std::shared_ptr<Logger> log_;
  std::mutex mu_;
  std::unique_ptr<pkg::httpclient::Client> client_;
};

inline void Register() {
  Add("nginx", [] { return std::make_unique<Nginx>(); });
}

}  // namespace zelk::plugins::bridge::inputs::nginx
