// A small Kubernetes API client on libcurl: the connection settings from a kubeconfig file or
// from the service account of the pod it runs in, the list of a namespace's events and a watch
// of them.
//
//   auto cfg = k8s::LoadKubeconfig("~/.kube/config");       // or k8s::InClusterConfig()
//   auto client = k8s::Client::New(*cfg);
//   auto list = (*client)->ListEvents("default", {{"fieldSelector", "type=Normal"}});
//   auto w = (*client)->WatchEvents("default", {{"resourceVersion", list->resource_version}});
//   while (auto e = (*w)->ResultChan().Recv()) use(e->type, e->object);
//   (*w)->Stop();                                             // ends the stream, closes the queue
//
// The server is always verified against the configured authority (the kubeconfig's
// "certificate-authority" or its data, the service account's ca.crt); only a kubeconfig that sets
// "insecure-skip-tls-verify" turns that off, and Client::New then logs a warning. Tokens and keys
// never reach an error text or a log line. A watch line longer than 16 MiB ends the watch.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"

namespace zelk::pkg::k8s {

// How to reach and authenticate to one API server. Files and inline data are alternatives; data
// wins when both are set.
struct Config {
  std::string server = {};  // "https://host:port"
  std::string ca_file = {};
  std::string ca_data = {};  // PEM
  std::string cert_file = {};
  std::string cert_data = {};  // PEM
  std::string key_file = {};
  std::string key_data = {};  // PEM
  std::string token = {};
  bool insecure = false;
};

// Reads the current context of the kubeconfig at `path` ("~" or "~/..." is the home folder).
// Relative file names in it are taken from the kubeconfig's folder. A user with an "exec" or
// "auth-provider" credential is refused: "kubeconfig user \"<name>\": exec credential plugins are
// not supported".
Result<Config> LoadKubeconfig(const std::string& path);
// The same over the text of a kubeconfig; relative file names are taken from `base_dir`.
Result<Config> ParseKubeconfig(std::string_view text, const std::string& base_dir,
                               const std::string& path = "kubeconfig");

// The service account of the pod: "<dir>/token" and "<dir>/ca.crt", the server from
// KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT (or `host_port` when given).
inline constexpr char kServiceAccountDir[] = "/var/run/secrets/kubernetes.io/serviceaccount";
Result<Config> InClusterConfig(const std::string& dir = kServiceAccountDir,
                               const std::string& host_port = "");

// The list options as the API names them ("labelSelector", "fieldSelector", "resourceVersion",
// "timeoutSeconds", "limit", ...), values as query texts.
using ListOptions = std::map<std::string, std::string>;

// The selector syntax the API server accepts; errors name what was found and what was expected.
Result<void> ParseLabelSelector(std::string_view selector);
Result<void> ParseFieldSelector(std::string_view selector);

struct EventList {
  std::string resource_version;
  nlohmann::json items = nlohmann::json::array();
};

// One line of a watch: "ADDED", "MODIFIED", "DELETED", "BOOKMARK" or "ERROR", with its object
// (for "ERROR" a Status).
struct WatchEvent {
  std::string type;
  nlohmann::json object;
};

// One line of a watch stream: {"type": ..., "object": ...}.
Result<WatchEvent> ParseWatchLine(std::string_view line);

// An answer other than 2xx. Is(err, kGone) tells a 410 (the resource version is too old).
extern const Error kGone;

class Watch {
 public:
  virtual ~Watch() = default;
  // Closed when the stream ends (the server closed it, the line cap, Stop).
  virtual pkg::sync::Channel<WatchEvent> ResultChan() const = 0;
  // Ends the stream and waits for its reader; the queue is closed. Idempotent.
  virtual void Stop() = 0;
  // Why the stream ended, once ResultChan is closed; empty text when it ended cleanly or by Stop.
  virtual std::string EndReason() const = 0;
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> New(Config config);
  virtual ~Client() = default;
  // An empty namespace means every namespace.
  virtual Result<EventList> ListEvents(const std::string& ns, const ListOptions& options) = 0;
  // The "items" of the lists of every node, of the pods of every namespace and of the
  // deployments (apps/v1) of every namespace, without selectors or paging. A call ends with an
  // error when `ctx` ends.
  virtual Result<nlohmann::json> ListNodes(const sync::Context& ctx) = 0;
  virtual Result<nlohmann::json> ListPods(const sync::Context& ctx) = 0;
  virtual Result<nlohmann::json> ListDeployments(const sync::Context& ctx) = 0;
  // Opens the stream (answer status checked) and returns; events arrive on ResultChan.
  virtual Result<std::shared_ptr<Watch>> WatchEvents(const std::string& ns,
                                                     const ListOptions& options) = 0;
  // Ends every call in flight and every later one at once, with an error (a list, a watch that
  // waits for its answer) or a closed queue (an open watch). For the owner's stop.
  virtual void Cancel() = 0;
};

// The path and query of a call: "/api/v1/namespaces/<ns>/events?..." (keys sorted, values
// escaped) or "/api/v1/events?..." for every namespace.
std::string EventsPath(const std::string& ns, const ListOptions& options, bool watch);

inline constexpr size_t kMaxLine = 16u << 20;

// A resource quantity as the API writes it ("500m", "2Gi", "1.5", "1e3", "128974848"): its
// integer value and its value in thousandths, each rounded up (away from zero) and held to the
// range of int64. Error: "quantities must match the regular expression
// '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'" for anything else.
struct Quantity {
  int64_t value = 0;
  int64_t milli_value = 0;
};
Result<Quantity> ParseQuantity(std::string_view text);

}  // namespace zelk::pkg::k8s
