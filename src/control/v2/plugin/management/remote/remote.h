// The remote kind of plugin instance: a plugin of API v2 that already runs elsewhere and serves
// its handshake document at an HTTP URI (the details' Uri). The daemon neither starts nor stops
// it: Run fetches the handshake, keeps it, connects to the address it names, sets the client set
// up and pings the plugin once; Kill only closes the connection.
//
//   auto p = remote::NewPlugin("cpu", PluginType::kCollector, version, details, nullptr);
//   p->Verify(1, signing);   // the URI must be an http(s) URL
//   p->Run();
//
// A remote instance has no health-check monitor and never counts as dead.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "control/v2/plugin/management/instance.h"

namespace zelk::control::v2::plugin::management::remote {

// The largest handshake document read from a remote plugin.
inline constexpr size_t kMaxHandshakeBytes = 1 << 20;

class Plugin final : public Instance {
 public:
  explicit Plugin(data::PluginBase base);

  // GET of the URI within the load time-out (the status is not examined; a body over
  // kMaxHandshakeBytes is refused), the body decoded as the handshake and kept, then the
  // connection ("cannot setup client connection: <error>"), the client set and one ping.
  Result<> Run() override;
  // "Remote plugin failed to load: bad uri: (<the URI's text in hexadecimal>)" unless the URI is
  // an http(s) URL; the trust level and keyrings are not consulted.
  Result<> Verify(int trust_level, const pkg::psigning::SigningManager& signing) override;
  // Closes the connection; the plugin itself runs on.
  void Kill() override;
  bool IsDead() const override { return false; }
  core::plugin::RuntimeKind RuntimeKind() const override {
    return core::plugin::RuntimeKind::kRemote;
  }
};

std::shared_ptr<management::Plugin> NewPlugin(std::string name, core::plugin::PluginType type,
                                              pkg::semverutil::Version version,
                                              std::shared_ptr<core::Details> details,
                                              std::shared_ptr<const data::Response> response);

// The body of a GET of `url` within `timeout`, whatever the status. Fails with
// "Get \"<url>\": <reason>" (the URL's password hidden).
Result<std::string> FetchHandshake(const std::string& url, std::chrono::nanoseconds timeout);

}  // namespace zelk::control::v2::plugin::management::remote
