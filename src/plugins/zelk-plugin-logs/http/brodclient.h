// The HTTP sender of the log publishers: one POST per unit to "<endpoint>/<route>", with the
// publisher's headers (names sent in canonical form, "Content-Type"), the body gzipped when the
// service wants it, and one time limit for the whole request. 200 and 202 are success.
//
//   auto c = NewBrodClient("https://logs.example/v1/logs", {{"QuorvelToken", token}}, 10s,
//                          true, log);
//   if (auto r = c->Send(unit); !r) ...   // "received non-OK status from POST: 500"
//
// TLS verifies the service against the system's roots, or SSL_CERT_FILE / SSL_CERT_DIR. A
// service's URL may hold its token (travik keeps it in the path), so no error or log line of
// this client carries the URL. Send may be called from several threads at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-logs/batchprocessor/batchprocessor.h"

namespace zelk::plugins::logs::http {

// "content-type" gives "Content-Type", "QuorvelToken" gives "Quorveltoken".
std::string CanonicalHeaderKey(std::string_view name);

// The error of an answer other than 200 and 202: "received non-OK status from POST: <status>",
// telling the disk cache how to resend. A 4xx that a resend of the same unit cannot change is
// refused for good (diskcache::Refused), except 401, 403 and 407, which depend on the token or
// the proxy's credentials and not on the unit, and 408. 429 and 503 ask to slow down
// (diskcache::SlowDown), for the wait of `retry_after` when it is a number of seconds or an HTTP
// date after `now`.
Error StatusError(long status, std::string_view retry_after,
                  std::chrono::system_clock::time_point now);

class BrodClient final : public batchprocessor::Client {
 public:
  BrodClient(std::string endpoint, std::map<std::string, std::string> headers,
             std::chrono::nanoseconds timeout, bool gzip, const pkg::log::Entry& logger);
  void Close() override;
  Result<> Send(const messagebuilder::BatchContent& content) override;

 private:
  std::string endpoint;
  std::map<std::string, std::string> headers;
  std::chrono::nanoseconds timeout_;
  bool gzip;
  pkg::log::Entry logF;
  std::mutex mu_;
  std::shared_ptr<pkg::httpclient::Client> client;
};

// Never fails: a client that cannot be made reports that at each Send.
std::shared_ptr<BrodClient> NewBrodClient(std::string endpoint,
                                          std::map<std::string, std::string> headers,
                                          std::chrono::nanoseconds timeout, bool gzip,
                                          const pkg::log::Entry& logger);

}  // namespace zelk::plugins::logs::http
