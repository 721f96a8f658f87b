// A fake metrics service over HTTPS for the metrics publisher program under a test daemon: its
// own certificates, "POST /v1/measurements" answered 202 and kept, and the environment that makes
// the daemon's plugins trust it.
//
//   auto service = daemon::MetricsService::Start();
//   ASSERT_TRUE(service) << service.error().Text();
//   daemon::Daemon d(daemon::PluginArgs(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"),
//                    (*service)->Env());
//   ... (*service)->URL() + "/v1/measurements" in the task, (*service)->Requests() to check.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "testing/certs/certs.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/process/process.h"

namespace zelk::testing::daemon {

class MetricsService {
 public:
  // Makes the certificates and starts the server on 127.0.0.1.
  static Result<std::unique_ptr<MetricsService>> Start();

  // "https://127.0.0.1:<port>".
  std::string URL() const { return server_->URL(); }
  std::vector<fakehttp::Request> Requests() const { return server_->Requests(); }

  // Env(extra) for the daemon: its plugins inherit SSL_CERT_FILE naming the service's CA; the
  // publisher's host description asks a metadata address where nothing listens; no proxy is
  // used.
  process::Options Env(std::vector<std::string> extra = {}) const;

 private:
  MetricsService(certs::Certs certs, std::unique_ptr<fakehttp::Server> server)
      : certs_(std::move(certs)), server_(std::move(server)) {}

  certs::Certs certs_;
  std::unique_ptr<fakehttp::Server> server_;
};

}  // namespace zelk::testing::daemon
