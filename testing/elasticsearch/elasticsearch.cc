/*
 * Plays a single Elasticsearch node from a table of canned JSON answers keyed by the exact request
 * target. Start fills the table and then launches the fakehttp server, whose connection threads
 * call Handle. Set and Hang may change the answers and the set of silent targets while the server
 * runs, so a mutex guards both. Handle checks credentials first, then silence, then the table, and
 * a target found in neither gets a 404.
 */
#include "testing/elasticsearch/elasticsearch.h"

#include <utility>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

namespace zelk::testing::elasticsearch {

namespace {

// EVP_EncodeBlock also writes a terminating NUL that its result does not count, hence the extra
// byte: 5 input bytes reserve 4 * ((5 + 2) / 3) + 1 = 9, and resize then trims to the 8 returned.
std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

const char kRoot[] = R"({
  "name": "node-1", "cluster_name": "test-cluster", "cluster_uuid": "c-uuid-1",
  "version": {"number": "8.11.3", "build_flavor": "default", "build_type": "deb",
              "build_hash": "abc", "build_date": "2023-12-08T11:33:53.634979452Z",
              "build_snapshot": false, "lucene_version": "9.8.0",
              "minimum_wire_compatibility_version": "7.17.0",
              "minimum_index_compatibility_version": "7.0.0"},
  "tagline": "You Know, for Search"})";

const char kHealth[] = R"({"cluster_name": "test-cluster", "status": "green", "timed_out": false,
  "number_of_nodes": 1, "number_of_data_nodes": 1, "active_primary_shards": 3,
  "active_shards": 3, "unassigned_shards": 0, "active_shards_percent_as_number": 100.0})";

const char kStats[] = R"({"_nodes": {"total": 1, "successful": 1, "failed": 0},
  "cluster_name": "test-cluster", "cluster_uuid": "c-uuid-1", "timestamp": 1703000000000,
  "status": "green", "indices": {"count": 2, "docs": {"count": 10, "deleted": 1}}})";

const char kNodesInfo[] = R"({"_nodes": {"total": 1, "successful": 1, "failed": 0},
  "cluster_name": "test-cluster",
  "nodes": {"Ab3dEf": {"name": "node-1", "version": "8.11.3", "http": {"max_content_length_in_bytes": 104857600}}}})";

const char kNodesStats[] = R"({"_nodes": {"total": 1, "successful": 1, "failed": 0},
  "cluster_name": "test-cluster",
  "nodes": {"Ab3dEf": {"name": "node-1", "jvm": {"mem": {"heap_used_in_bytes": 123456}}}}})";

}  // namespace

Result<std::unique_ptr<FakeNode>> FakeNode::Start(Options options) {
  std::unique_ptr<FakeNode> n(new FakeNode());
  n->options_ = std::move(options);
  n->Set("/", kRoot);
  n->Set("/_cluster/health", kHealth);
  n->Set("/_cluster/stats", kStats);
  n->Set("/_nodes", kNodesInfo);
  n->Set("/_nodes/stats", kNodesStats);
  n->Set("/_cat/nodes?format=json&h=name,master,http",
         R"([{"name": "node-1", "master": "*", "http": "127.0.0.1:9200"}])");
  // The raw pointer stays valid when the unique_ptr is moved to the caller. server_ is the last
  // member declared, so it is destroyed first and joins its threads before the table and mutex go.
  FakeNode* self = n.get();
  auto handler = [self](const fakehttp::Request& r) { return self->Handle(r); };
  auto s = n->options_.cert.empty()
               ? fakehttp::Server::Start(handler)
               : fakehttp::Server::StartTLS(n->options_.cert, n->options_.key, handler);
  if (!s) return Unexpected(s.error());
  n->server_ = std::move(*s);
  return n;
}

void FakeNode::Set(const std::string& target, std::string body, int status) {
  std::lock_guard lock(mu_);
  // Replaces an earlier answer for the target but does not undo Hang, since Handle looks at
  // hanging_ first.
  answers_[target] = fakehttp::Response{.status = status, .body = std::move(body)};
}

void FakeNode::Hang(const std::string& target) {
  std::lock_guard lock(mu_);
  hanging_.insert(target);
}

std::string FakeNode::ThreeNodes(const std::string& master) {
  nlohmann::json list = nlohmann::json::array();
  int port = 9200;
  for (const char* name : {kName, "node-2", "other"}) {
    // ThreeNodes("other") gives ports 9200, 9201 and 9202 with the marks "-", "-" and "*". A name
    // outside the list leaves no node marked.
    list.push_back({{"name", name},
                    {"master", name == master ? "*" : "-"},
                    {"http", "10.0.0.1:" + std::to_string(port++)}});
  }
  return list.dump();
}

fakehttp::Response FakeNode::Handle(const fakehttp::Request& r) {
  // An absent header reads as an empty string and so fails the comparison too. options_ is not
  // written once the server runs, so no lock is needed here.
  if (!options_.user.empty() &&
      r.Header("authorization") != "Basic " + Base64(options_.user + ":" + options_.password)) {
    return {.status = 401, .body = R"({"error": "missing authentication credentials"})"};
  }
  std::lock_guard lock(mu_);
  if (hanging_.contains(r.target)) return {.silent = true};
  auto it = answers_.find(r.target);
  if (it == answers_.end()) return {.status = 404, .body = R"({"error": "no handler found"})"};
  return it->second;
}

}  // namespace zelk::testing::elasticsearch
