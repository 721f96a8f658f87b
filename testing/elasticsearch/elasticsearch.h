// A fake Elasticsearch node on testing/fakehttp: the root document, the cluster health and
// statistics, the nodes information and statistics, and the node list of the cat API, each a
// JSON body the test may replace; optional basic authentication and TLS.
//
//   auto es = FakeNode::Start({});                       // or {.cert=..., .key=..., .user=...}
//   es->Set("/_cluster/health", R"({"status": "yellow"})");
//   es->SetNodes(FakeNode::ThreeNodes("other"));         // the elected master is "other"
//   es->Hang("/_nodes/stats");                           // that path is never answered
//   es->port();
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "pkg/errors/errors.h"
#include "testing/fakehttp/fakehttp.h"

namespace zelk::testing::elasticsearch {

struct Options {
  std::string cert = {};  // with cert and key: https
  std::string key = {};
  std::string user = {};  // non-empty: basic authentication asked for
  std::string password = {};
};

class FakeNode {
 public:
  static Result<std::unique_ptr<FakeNode>> Start(Options options);
  // The node's name in the root document and the cat API's list.
  static constexpr char kName[] = "node-1";

  // The body answered for `target` (path and query as sent; the cat API's list is
  // "/_cat/nodes?format=json&h=name,master,http").
  void Set(const std::string& target, std::string body, int status = 200);
  // `target` is read and never answered.
  void Hang(const std::string& target);
  // The cat API's node list: this node and two others, `master` marked with "*".
  static std::string ThreeNodes(const std::string& master);
  int port() const { return server_->port(); }
  std::vector<fakehttp::Request> Requests() const { return server_->Requests(); }

 private:
  FakeNode() = default;
  fakehttp::Response Handle(const fakehttp::Request& r);

  Options options_;
  std::mutex mu_;
  std::map<std::string, fakehttp::Response> answers_;
  std::set<std::string> hanging_;
  std::unique_ptr<fakehttp::Server> server_;
};

}  // namespace zelk::testing::elasticsearch
