/*
 * Starts an HTTPS server with freshly made certificates and builds the environment that points a
 * daemon's plugins at it.
 */
#include "testing/daemon/metrics_service.h"

#include <utility>

#include "testing/daemon/daemon.h"
#include "testing/support/free_port.h"

namespace zelk::testing::daemon {

Result<std::unique_ptr<MetricsService>> MetricsService::Start() {
  auto certs = certs::Certs::Make();
  if (!certs) return std::unexpected(certs.error());
  auto server = fakehttp::Server::StartTLS(certs->server.cert, certs->server.key,
                                           fakehttp::Route("POST", "/v1/measurements", 202));
  if (!server) return std::unexpected(server.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<MetricsService>(new MetricsService(std::move(*certs), std::move(*server)));
}

process::Options MetricsService::Env(std::vector<std::string> extra) const {
  std::vector<std::string> env = {
      "SSL_CERT_FILE=" + certs_.ca.cert,
      "ZELK_INSTANCE_METADATA_URL=http://127.0.0.1:" + std::to_string(support::FreePort()),
      "ALL_PROXY", "NO_PROXY"};
  // Entries from `extra` come after the service's own settings, and the combined list goes through
  // the daemon's general Env.
  env.insert(env.end(), extra.begin(), extra.end());
  return daemon::Env(std::move(env));
}

}  // namespace zelk::testing::daemon
