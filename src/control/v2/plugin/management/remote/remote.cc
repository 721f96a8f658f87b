#include "control/v2/plugin/management/remote/remote.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/core.h>

#include "control/v2/plugin/communication/grpc/client_conn.h"
#include "core/requested_plugin.h"
#include "pkg/netutil/url.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/value/value.h"

namespace zelk::control::v2::plugin::management::remote {

namespace log = pkg::log;

namespace {

// Without a load time-out of its own, a fetch waits as long as a plugin load may by default.
constexpr std::chrono::seconds kDefaultFetchTimeout{30};

struct Body {
  std::string data;
  bool too_large = false;
};

size_t WriteBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* body = static_cast<Body*>(userdata);
  const size_t n = size * nmemb;
  if (body->data.size() + n > kMaxHandshakeBytes) {
    body->too_large = true;
    return 0;  // ends the transfer
  }
  body->data.append(ptr, n);
  return n;
}

std::string UriText(const std::optional<core::Details>& details) {
  return details && details->Uri ? details->Uri->String() : std::string();
}

}  // namespace

Result<std::string> FetchHandshake(const std::string& url, std::chrono::nanoseconds timeout) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto parsed = pkg::netutil::Parse(url);
  const std::string shown = parsed ? parsed->Redacted() : url;
  CURL* curl = curl_easy_init();
  if (!curl) return Failf("Get \"{}\": cannot make an HTTP request", shown);
  Body body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long timeout_ms = std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (body.too_large) {
    return Failf("Get \"{}\": the answer is larger than {} bytes", shown, kMaxHandshakeBytes);
  }
  if (code != CURLE_OK) {
    return Failf("Get \"{}\": {}", shown, errbuf[0] != 0 ? errbuf : curl_easy_strerror(code));
  }
  return std::move(body.data);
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
