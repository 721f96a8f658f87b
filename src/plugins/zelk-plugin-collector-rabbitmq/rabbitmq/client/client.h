// The RabbitMQ management API as the collector reads it: a client of one node's API (`Client`,
// made by a `Factory`) and the manager that keeps a connection to one node of the cluster from
// cycle to cycle and, when the configuration allows it, moves to another management node of the
// cluster when the node in use fails.
//
//   ManagerAPI manager(std::make_shared<APIClientFactory>());
//   auto docs = manager.GatherInfo(url, user, password, /*autorecover=*/true);
//   if (docs) map(docs->Queues, ...); else log(docs.error().Text());
//
// Every request waits at most 5 s, goes through the proxy the environment names for its URL
// (HTTP_PROXY, HTTPS_PROXY, NO_PROXY; never for loopback hosts), follows at most 10 redirects and
// sends its credentials only while the host stays the same. A URL in a log entry or an error text
// has its password masked. GatherInfo calls are serialised by the manager.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/netutil/url.h"

namespace zelk::plugins::rabbitmq::client {

inline constexpr std::chrono::seconds kRequestTimeout{5};

class Client {
 public:
  virtual ~Client() = default;
  // The bodies of api/cluster-name, api/exchanges, api/queues and api/vhosts.
  virtual Result<std::string> ClusterName() = 0;
  virtual Result<std::string> Exchanges() = 0;
  // "url=<base URL, password masked>, username=<user>".
  virtual std::string Info() const = 0;
  // The base URLs of the cluster's management nodes, from api/overview.
  virtual Result<std::vector<std::string>> ManagementNodeList() = 0;
  // The names of the running nodes, in the order of api/nodes.
  virtual Result<std::vector<std::string>> NodeList() = 0;
  // One JSON array of the documents of api/nodes/<name>?memory=true, in the order of `names`.
  virtual Result<std::string> Nodes(const std::vector<std::string>& names) = 0;
  // Whether api/cluster-name answers 200.
  virtual bool Ping() = 0;
  virtual Result<std::string> Queues() = 0;
  virtual Result<std::string> VHosts() = 0;
};

class Factory {
 public:
  virtual ~Factory() = default;
  // A client of the API at `url`; fails only when the URL does not parse. Nothing is sent.
  virtual Result<std::unique_ptr<Client>> NewClient(const std::string& url, const std::string& user,
                                                    const std::string& password) = 0;
};

class APIClientFactory : public Factory {
 public:
  Result<std::unique_ptr<Client>> NewClient(const std::string& url, const std::string& user,
                                            const std::string& password) override;
};

// The documents of one cycle, each the raw JSON text of its answer (Nodes joined into one array).
struct PackedApiResponse {
  std::string Exchanges;
  std::string Nodes;
  std::string Queues;
  std::string Vhosts;
  std::string ClusterName;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Result<PackedApiResponse> GatherInfo(const std::string& url, const std::string& user,
                                               const std::string& password, bool autorecover) = 0;
};

// Keeps the client in use between cycles: the configured node's at first (the url, user and
// password given take effect only while there is none), another management node's after a
// failover. The node list learnt in a cycle is where the next failover looks.
class ManagerAPI : public Manager {
 public:
  explicit ManagerAPI(std::shared_ptr<Factory> factory) : clientFactory_(std::move(factory)) {}

  Result<PackedApiResponse> GatherInfo(const std::string& url, const std::string& user,
                                       const std::string& password, bool autorecover) override;

 private:
  struct Fetched {
    std::vector<std::string> management_nodes;
    PackedApiResponse docs;
  };
  static Result<Fetched> doApiCalls(Client& c);
  Result<std::unique_ptr<Client>> connectToAnyNodeWithManagementAPI(const std::string& user,
                                                                    const std::string& password);

  std::mutex mu_;
  std::vector<std::string> managementNodeList_;
  std::unique_ptr<Client> client_;
  std::shared_ptr<Factory> clientFactory_;
};

// The proxy the environment names for `url` (HTTPS_PROXY or https_proxy for https, HTTP_PROXY or
// http_proxy otherwise; none for localhost, loopback addresses and hosts NO_PROXY lists). A
// proxy text that does not parse is logged and ignored.
pkg::httpclient::Proxy ProxyFromEnvironment(const pkg::netutil::Url& url);

// `path` ("api/overview", optionally with a query) resolved against `base` as a relative
// reference: appended to the base path up to its last "/", or to "/" when the base has no path.
// The base's user information is left out.
std::string ResolveReference(const pkg::netutil::Url& base, const std::string& path);

}  // namespace zelk::plugins::rabbitmq::client
