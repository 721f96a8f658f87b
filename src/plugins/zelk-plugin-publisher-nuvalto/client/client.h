// The measurements client of one task: posts measurement batches to the metrics service with
// basic authentication ("token" and the API token), at most 1000 measurements a request, up to
// three tries a request.
//
//   auto c = ConfigClientFactory{}.FromConfig({.Timeout = 15s, .Url = url, .Token = token,
//                                              .AgentVersion = "4.14.10"});
//   std::vector<Error> errs = (*c)->PostTimeBatches(std::move(batches), info.get());
//   HTTPError e = (*c)->Post(batch, info.get());   // e.StatusCode(): 200, 400 or -1 ...
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-publisher-nuvalto/client/measurements.h"
#include "plugins/zelk-plugin-publisher-nuvalto/hostinfo/record.h"

namespace zelk::plugins::nuvalto::client {

// The major number of the publisher's release, put into the user agent.
inline constexpr int kPublisherMajorVersion = 49;

struct ClientConfig {
  std::chrono::nanoseconds Timeout = std::chrono::seconds(15);
  std::string Url{};
  std::string Token{};
  std::string GlobalTags{};
  std::string OverrideHost{};
  std::string AgentVersion{};
  std::string UrlProxy{};
  std::string NoProxy{};
  std::string UserProxy{};
  std::string PasswordProxy{};
};

// The outcome of one post: the status of the answer, or -1 when none came.
class HTTPError {
 public:
  HTTPError() = default;
  HTTPError(std::optional<zelk::Error> err, int status) : err_(std::move(err)), status_(status) {}
  // The inner error's text for -1, else "[HTTP <status>] <inner error>".
  std::string Error() const;
  // The inner error; empty when the post succeeded.
  const std::optional<zelk::Error>& PlainErr() const { return err_; }
  int StatusCode() const { return status_; }

 private:
  std::optional<zelk::Error> err_{};
  int status_ = -1;
};

using TimeBatches = std::map<int64_t, MeasurementsBatch>;

class Client {
 public:
  virtual ~Client() = default;
  // One request for one batch; `host` may be null (the metadata then holds the global tags
  // only).
  virtual HTTPError Post(MeasurementsBatch batch, const hostinfo::InfoHost* host) = 0;
  // Every batch, large ones cut into requests of 1000 posted on at most 16 threads at once; one
  // entry per failed try.
  virtual std::vector<Error> PostTimeBatches(TimeBatches batches,
                                             const hostinfo::InfoHost* host) = 0;
};

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  virtual Result<std::unique_ptr<Client>> FromConfig(const ClientConfig& config) const = 0;
};

class ConfigClientFactory final : public ClientFactory {
 public:
  Result<std::unique_ptr<Client>> FromConfig(const ClientConfig& config) const override;
};

}  // namespace zelk::plugins::nuvalto::client
