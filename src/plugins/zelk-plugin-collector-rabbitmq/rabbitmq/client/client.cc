#include "plugins/zelk-plugin-collector-rabbitmq/rabbitmq/client/client.h"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/json/json.h"
#include "pkg/log/log.h"
#include "pkg/redact/redact.h"

namespace zelk::plugins::rabbitmq::client {

namespace httpclient = ::zelk::pkg::httpclient;
namespace netutil = ::zelk::pkg::netutil;

namespace {

// Answers larger than this fail the request instead of being mapped cut short.
constexpr size_t kMaxBody = size_t{512} << 20;
constexpr int kMaxRedirects = 10;

pkg::log::Entry ManagerLog(std::string_view function) {
  return pkg::log::Entry()
      .With("module", "rabbitmq")
      .With("component", "manager")
      .With("function", std::string(function));
}

std::string JSONKind(const nlohmann::json& j) {
  if (j.is_object()) return "object";
  if (j.is_array()) return "array";
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "bool";
  if (j.is_number()) return "number";
  return "null";
}

Result<nlohmann::json> Decode(const std::string& body) {
  auto j = pkg::json::Parse(body);
  if (!j) return Unexpected(j.error());
  return j;
}

Error Mismatch(const nlohmann::json& j, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into value of type {}", JSONKind(j), want);
}

class clientAPI : public Client {
 public:
  clientAPI(netutil::Url base, std::string user, std::string password,
            std::unique_ptr<httpclient::Client> http)
      : baseUrl_(std::move(base)),
        userName_(std::move(user)),
        password_(std::move(password)),
        httpClient_(std::move(http)) {}

  Result<std::string> ClusterName() override { return Get("api/cluster-name"); }
  Result<std::string> Exchanges() override { return Get("api/exchanges"); }
  Result<std::string> Queues() override { return Get("api/queues"); }
  Result<std::string> VHosts() override { return Get("api/vhosts"); }
  bool Ping() override { return Get("api/cluster-name").has_value(); }

  std::string Info() const override {
    return fmt::format("url={}, username={}", pkg::redact::MaskURLs(baseUrl_.String()), userName_);
  }

  Result<std::vector<std::string>> NodeList() override {
    auto body = Get("api/nodes");
    if (!body) return Unexpected(body.error());
    auto doc = Decode(*body);
    if (!doc) return Unexpected(doc.error());
    if (!doc->is_array()) return Unexpected(Mismatch(*doc, "[]NodeInfo"));
    std::vector<std::string> running;
    for (const nlohmann::json& node : *doc) {
      if (!node.is_object()) return Unexpected(Mismatch(node, "NodeInfo"));
      const auto name = node.find("name");
      const auto up = node.find("running");
      if (name != node.end() && !name->is_string() && !name->is_null()) {
        return Unexpected(Mismatch(*name, "string"));
      }
      if (up != node.end() && !up->is_boolean() && !up->is_null()) {
        return Unexpected(Mismatch(*up, "bool"));
      }
      if (up != node.end() && up->is_boolean() && up->get<bool>()) {
        running.push_back(name != node.end() && name->is_string() ? name->get<std::string>() : "");
      }
    }
    return running;
  }

  Result<std::string> Nodes(const std::vector<std::string>& names) override {
    std::string out = "[ ";
    for (size_t i = 0; i < names.size(); ++i) {
      // A node name is one path segment: "/" and "?" would change the request.
      auto body = Get("api/nodes/" + netutil::PathEscape(names[i]) + "?memory=true");
      if (!body) return Unexpected(body.error());
      if (i > 0) out += ',';
      out += *body;
    }
    out += " ]";
    return out;
  }

  Result<std::vector<std::string>> ManagementNodeList() override {
    auto body = Get("api/overview");
    if (!body) return Unexpected(body.error());
    auto doc = Decode(*body);
    if (!doc) return Unexpected(doc.error());
    if (!doc->is_object()) return Unexpected(Mismatch(*doc, "ManagementHostInfo"));
    std::vector<std::string> urls;
    const auto contexts = doc->find("contexts");
    if (contexts == doc->end() || contexts->is_null()) return urls;
    if (!contexts->is_array()) return Unexpected(Mismatch(*contexts, "[]Context"));
    for (const nlohmann::json& c : *contexts) {
      if (!c.is_object()) return Unexpected(Mismatch(c, "Context"));
      auto text = [&](const char* key) -> Result<std::string> {
        const auto it = c.find(key);
        if (it == c.end() || it->is_null()) return std::string();
        if (!it->is_string()) return Unexpected(Mismatch(*it, "string"));
        return it->get<std::string>();
      };
      auto description = text("description");
      if (!description) return Unexpected(description.error());
      auto node = text("node");
      if (!node) return Unexpected(node.error());
      std::string port;
      if (const auto it = c.find("port"); it != c.end() && !it->is_null()) {
        if (it->is_number()) {
          port = it->dump();
        } else if (it->is_string() && !it->get<std::string>().empty() &&
                   it->get<std::string>().find_first_not_of("0123456789") == std::string::npos) {
          port = it->get<std::string>();
        } else {
          return Unexpected(Mismatch(*it, "number"));
        }
      }
      if (*description != "RabbitMQ Management") continue;
      const size_t at = node->find('@');
      if (at == std::string::npos || node->find('@', at + 1) != std::string::npos) {
        pkg::log::Entry()
            .With("module", "rabbitmq")
            .With("function", "ManagementNodeList")
            .Error(fmt::format("couldn't parse node name (assumed 'rabbit@hostname', got '{}')",
                               *node));
        continue;
      }
      // The configured scheme, so that a cluster reached over TLS stays on it.
      urls.push_back(fmt::format("{}://{}:{}", baseUrl_.scheme, node->substr(at + 1), port));
    }
    return urls;
  }

 private:
  Result<std::string> Get(const std::string& path) {
    const std::string url = ResolveReference(baseUrl_, path);
    auto r = httpClient_->Do({.method = "GET",
                              .url = url,
                              .headers = {},
                              .body = "",
                              .basic_auth = httpclient::BasicAuth{userName_, password_}});
    if (!r) return Unexpected(r.error());
    if (r->status != 200) {
      return Failf("API Request [{}] returned status code different than OK(200) [{}]", url,
                   r->status);
    }
    if (r->truncated) {
      return Failf("API Request [{}] answered more than {} bytes", url, kMaxBody);
    }
    return std::move(r->body);
  }

  netutil::Url baseUrl_;
  std::string userName_;
  std::string password_;
  std::unique_ptr<httpclient::Client> httpClient_;
};

}  // namespace

httpclient::Proxy ProxyFromEnvironment(const netutil::Url& url) {
  auto parsed = httpclient::ProxyFromEnvironment(url.scheme, url.Hostname());
  if (parsed) return *parsed;
  pkg::log::Entry()
      .With("module", "rabbitmq")
      .WithError(parsed.error())
      .Warn("the proxy of the environment does not read; connecting directly");
  return {};
}

std::string ResolveReference(const netutil::Url& base, const std::string& path) {
  netutil::Url u = base;
  u.user.reset();
  u.fragment.clear();
  u.raw_fragment.clear();
  const size_t q = path.find('?');
  const std::string ref_path = path.substr(0, q);
  u.raw_query = q == std::string::npos ? "" : path.substr(q + 1);
  u.force_query = false;
  std::string dir = base.EscapedPath();
  if (dir.empty() && !base.host.empty()) {
    dir = "/";
  } else {
    dir = dir.substr(0, dir.rfind('/') + 1);
  }
  auto unescaped = netutil::PathUnescape(dir + ref_path);
  u.path = unescaped ? *unescaped : dir + ref_path;
  u.raw_path = dir + ref_path;
  return u.String();
}

Result<std::unique_ptr<Client>> APIClientFactory::NewClient(const std::string& url,
                                                            const std::string& user,
                                                            const std::string& password) {
  auto base = netutil::Parse(url);
  if (!base) return Unexpected(Error(pkg::redact::MaskURLs(base.error().Text())));
  auto http = httpclient::Client::New({.timeout = kRequestTimeout,
                                       .proxy = ProxyFromEnvironment(*base),
                                       .max_body = kMaxBody,
                                       .max_redirects = kMaxRedirects});
  if (!http) return Unexpected(http.error());
  return std::unique_ptr<Client>(
      std::make_unique<clientAPI>(std::move(*base), user, password, std::move(*http)));
}

Result<ManagerAPI::Fetched> ManagerAPI::doApiCalls(Client& c) {
  Fetched f;
  auto nodes = c.NodeList();
  if (!nodes) return Unexpected(Wrapf(nodes.error(), "can't obtain node list due to: {}"));
  auto management = c.ManagementNodeList();
  if (!management) {
    return Unexpected(Wrapf(management.error(), "can't obtain management node list due to: {}"));
  }
  f.management_nodes = std::move(*management);
  auto cluster = c.ClusterName();
  if (!cluster) return Unexpected(Wrapf(cluster.error(), "error during clusternode API call: {}"));
  f.docs.ClusterName = std::move(*cluster);
  auto exchanges = c.Exchanges();
  if (!exchanges) {
    return Unexpected(Wrapf(exchanges.error(), "error during exchange API call: {}"));
  }
  f.docs.Exchanges = std::move(*exchanges);
  auto node_docs = c.Nodes(*nodes);
  if (!node_docs) return Unexpected(Wrapf(node_docs.error(), "error during nodes API call: {}"));
  f.docs.Nodes = std::move(*node_docs);
  auto queues = c.Queues();
  if (!queues) return Unexpected(Wrapf(queues.error(), "error during queue API call: {}"));
  f.docs.Queues = std::move(*queues);
  auto vhosts = c.VHosts();
  if (!vhosts) return Unexpected(Wrapf(vhosts.error(), "error during vhosts API call: {}"));
  f.docs.Vhosts = std::move(*vhosts);
  return f;
}

Result<std::unique_ptr<Client>> ManagerAPI::connectToAnyNodeWithManagementAPI(
    const std::string& user, const std::string& password) {
  const auto log = ManagerLog("connectToAnyNodeWithManagementAPI");
  for (const std::string& url : managementNodeList_) {
    log.Debug(fmt::format("trying to connect to {}", pkg::redact::MaskURLs(url)));
    auto c = clientFactory_->NewClient(url, user, password);
    if (!c || !(*c)->Ping()) continue;
    log.With("node info", (*c)->Info()).Info("connected to new node");
    return std::move(*c);
  }
  return Fail("couldn't connect to any management api in cluster");
}

Result<PackedApiResponse> ManagerAPI::GatherInfo(const std::string& url, const std::string& user,
                                                 const std::string& password, bool autorecover) {
  std::lock_guard lock(mu_);
  const auto log = ManagerLog("Gather");
  if (!client_) {
    auto c = clientFactory_->NewClient(url, user, password);
    if (!c) {
      log.WithError(c.error()).Error("couldn't connect to main node");
      return Unexpected(c.error());
    }
    client_ = std::move(*c);
    managementNodeList_.clear();
    log.With("node info", client_->Info()).Info("connected to main node defined in configuration");
  }
  auto fetched = doApiCalls(*client_);
  if (fetched) {
    managementNodeList_ = std::move(fetched->management_nodes);
    return std::move(fetched->docs);
  }
  log.With("node info", client_->Info())
      .WithError(fetched.error())
      .Warn("couldn't obtain full information from node");
  if (!autorecover) {
    return Fail(
        "error when gathering full information, configuration forbids to switch to other "
        "nodes");
  }
  log.Info("trying to receive info from different node");
  auto other = connectToAnyNodeWithManagementAPI(user, password);
  if (!other) {
    client_.reset();
    return Unexpected(Wrapf(other.error(),
                            "couldn't connect to any known cluster node with management api [{}]"));
  }
  client_ = std::move(*other);
  auto again = doApiCalls(*client_);
  if (!again) {
    client_.reset();
    return Unexpected(
        Wrapf(again.error(), "error when gathering full information from other node [{}]"));
  }
  managementNodeList_ = std::move(again->management_nodes);
  return std::move(again->docs);
}

}  // namespace zelk::plugins::rabbitmq::client
