// The JSON-over-HTTP client of the Mesos endpoints: one Client per request, a GET of
// http://<host:port><path> bounded by the client's time-out, the body decoded into a record.
//
//   auto c = client::NewClient("127.0.0.1:5051", "/metrics/snapshot", std::chrono::seconds(5));
//   std::map<std::string, double> snapshot;
//   if (auto r = c->Fetch(snapshot, pkg::json::DefaultCodec<std::map<std::string, double>>()); !r)
//     ...  // "fetch error: 503", "read error: <url>: ...", "unmarshal error: <body>: ..."
//
// Every failure is logged at error level where it arises and returned. Encode turns a decoded
// executor or framework back into a JSON value tree holding exactly the members the records
// define, which the collector flattens into metrics.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"
#include "pkg/json/bind.h"
#include "plugins/zelk-plugin-collector-mesos/mesos/client/records.h"

namespace zelk::pkg::httpclient {
class Client;
}  // namespace zelk::pkg::httpclient
namespace zelk::pkg::log {
class Entry;
}  // namespace zelk::pkg::log

namespace zelk::plugins::mesos::client {

// The program's log entries (module "mesos").
pkg::log::Entry Log();
// Logs `err` at error level and hands it back as a failure.
Unexpected Logged(Error err);

// The largest body read; a longer one fails with a read error instead of being cut.
inline constexpr size_t kMaxBody = size_t{64} << 20;

class Client {
 public:
  Client(std::unique_ptr<pkg::httpclient::Client> http, std::string host, std::string path);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // GETs the URL and hands the body to `decode`; its error becomes "unmarshal error: <body>:
  // <error>".
  Result<void> Fetch(const std::function<Result<void>(std::string_view body)>& decode) const;
  template <typename T>
  Result<void> Fetch(T& out, const std::type_identity_t<pkg::json::Codec<T>>& codec) const {
    return Fetch([&](std::string_view body) { return pkg::json::Decode(body, out, codec); });
  }

  // "http://" + host + path.
  std::string URL() const { return "http://" + host_ + path_; }

 private:
  std::unique_ptr<pkg::httpclient::Client> httpClient;
  std::string host_;
  std::string path_;
};

// A client of `host` ("host:port") and `path` ("/metrics/snapshot") whose requests take at most
// `timeout`.
Result<Client> NewClient(std::string host, std::string path, std::chrono::nanoseconds timeout);

// A /metrics/snapshot document of `host`: metric name to number.
Result<std::map<std::string, double>> FetchSnapshot(const std::string& host,
                                                    std::chrono::nanoseconds timeout);

// The readers of the documents.
const pkg::json::Codec<std::vector<Executor>>& ExecutorsCodec();
const pkg::json::Codec<Frameworks>& FrameworksCodec();

// The records as JSON value trees: the statistics members that were present, every member of a
// framework (absent resources as null). Numbers keep their types.
nlohmann::json Encode(const Executor& e);
nlohmann::json Encode(const Framework& f);

}  // namespace zelk::plugins::mesos::client
