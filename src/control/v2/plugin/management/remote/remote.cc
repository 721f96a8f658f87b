#include "control/v2/plugin/management/remote/remote.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/core.h>

#include "control/v2/plugin/communication/grpc/client_conn.h"
#include "core/requested_plugin.h"
#include "pkg/httpget/httpget.h"
#include "pkg/netutil/url.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/value/value.h"

namespace zelk::control::v2::plugin::management::remote {

namespace log = pkg::log;

namespace {

// Without a load time-out of its own, a fetch waits as long as a plugin load may by default.
constexpr std::chrono::seconds kDefaultFetchTimeout{30};

std::string UriText(const std::optional<core::Details>& details) {
  return details && details->Uri ? details->Uri->String() : std::string();
}

}  // namespace

Result<std::string> FetchHandshake(const std::string& url, std::chrono::nanoseconds timeout) {
  auto parsed = pkg::netutil::Parse(url);
  const std::string shown = parsed ? parsed->Redacted() : url;
  auto got = pkg::httpget::Get(url, timeout, kMaxHandshakeBytes);
  if (!got) {
    switch (got.error().kind) {
      case pkg::httpget::FailureKind::kNoHandle:
        return Failf("Get \"{}\": cannot make an HTTP request", shown);
      case pkg::httpget::FailureKind::kTooLarge:
        return Failf("Get \"{}\": the answer is larger than {} bytes", shown, kMaxHandshakeBytes);
      case pkg::httpget::FailureKind::kTransfer:
        break;
    }
    return Failf("Get \"{}\": {}", shown, got.error().message);
  }
  return std::move(got->body);
}

Plugin::Plugin(data::PluginBase base)
    : Instance(std::move(base), core::plugin::RuntimeKind::kRemote, /*with_monitor=*/false) {}

Result<> Plugin::Run() {
  const log::Entry lg = logF_.With("_function", "Run");
  const auto details = base_.PluginDetails();
  const auto timeout =
      details && details->LoadTimeout.count() > 0
          ? details->LoadTimeout
          : std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultFetchTimeout);
  auto body = FetchHandshake(UriText(details), timeout);
  if (!body) return Fail(body.error());
  auto response = std::make_shared<data::Response>();
  if (auto decoded = data::UnmarshalJSON(*body, *response); !decoded) return decoded;
  base_.SetResponse(response);

  auto conn = communication::grpc::NewClientConn(nullptr, base_);
  if (!conn) return Fail(Wrapf(conn.error(), "cannot setup client connection: {}"));
  if (auto set = clients_.Setup(Type(), *conn); !set) {
    lg.WithError(pkg::stringutils::SanitizeError(set.error()))
        .Error("cannot setup GRPC connection");
    return set;
  }
  if (auto ping = clients_.Controller()->Ping(); !ping) {
    lg.WithError(pkg::stringutils::SanitizeError(ping.error())).Error("plugin ping failed");
    return ping;
  }
  return {};
}

Result<> Plugin::Verify(int, const pkg::psigning::SigningManager&) {
  const std::string uri = UriText(base_.PluginDetails());
  if (core::IsUri(uri)) return {};
  return Failf("Remote plugin failed to load: bad uri: ({})", pkg::value::Hex(uri));
}

void Plugin::Kill() {
  logF_.With("_function", "Kill").Info("Stopping plugin");
  (void)clients_.Close();
}

std::shared_ptr<management::Plugin> NewPlugin(std::string name, core::plugin::PluginType type,
                                              pkg::semverutil::Version version,
                                              std::shared_ptr<core::Details> details,
                                              std::shared_ptr<const data::Response> response) {
  return std::make_shared<Plugin>(data::PluginBase(std::move(name), type, std::move(version),
                                                   std::move(details), std::move(response)));
}

}  // namespace zelk::control::v2::plugin::management::remote
