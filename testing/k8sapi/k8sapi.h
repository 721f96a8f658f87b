// A fake Kubernetes API server over HTTPS on loopback, for the client's and the k8s-events
// collector's tests. It keeps one store of Event objects with a resource version that grows with
// every change, serves their list and their watch, and checks the bearer token it was given.
//
//   auto api = FakeAPI::Start({.cert = certs->server.cert, .key = certs->server.key,
//                              .token = "t0ken"});
//   (*api)->Add(FakeAPI::MakeEvent("kube-system", "e1", "Normal"));   // "ADDED"
//   (*api)->Modify(...); (*api)->Delete("kube-system", "e1");
//   (*api)->PushStatus(...);          // a Status object in the next watch answer
//   (*api)->CloseWatches();           // every open watch answer ends now
//   (*api)->Compact();                // a watch from an old resource version gets 410 Gone
//   (*api)->SetFailing(503);          // every call answered 503 until SetFailing(0)
//   (*api)->Down(); (*api)->Up();     // with .restartable: refused, then back on its port
//
// A watch is answered as a stream the server ends: everything after the asked resource version
// (or, without one, an "ADDED" line for every stored event, then what follows), written once
// something is there or `hold` has passed, then the connection is closed; a client that keeps
// watching opens the next one from the last resource version it saw. Requests() records every
// call, the query as sent.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"
#include "testing/fakehttp/fakehttp.h"

namespace zelk::testing::k8sapi {

struct Options {
  std::string cert = {};  // server certificate and key (testing/certs)
  std::string key = {};
  std::string token = {};  // empty: no token is asked for
  std::chrono::milliseconds hold{300};
  // When set, a client must show a certificate signed by this authority (PEM file): the TLS
  // handshake fails without one.
  std::string client_ca = {};
  // The server can go away and come back on the same port (Down, Up); not with client_ca.
  bool restartable = false;
};

class FakeAPI {
 public:
  static Result<std::unique_ptr<FakeAPI>> Start(Options options);
  ~FakeAPI();

  // An Event object with the metadata, involvedObject and fields a kubelet fills in.
  static nlohmann::json MakeEvent(const std::string& ns, const std::string& name,
                                  const std::string& type, const std::string& message = "hi");

  // Stores the event under a new resource version and tells the watches.
  void Add(nlohmann::json event);
  void Modify(nlohmann::json event);
  void Delete(const std::string& ns, const std::string& name);
  // A watch line {"type":"ERROR","object":<status>} for every watch that is open or opens next.
  void PushStatus(nlohmann::json status);
  void CloseWatches();
  // The lists of every node ("/api/v1/nodes"), pod ("/api/v1/pods") and deployment
  // ("/apis/apps/v1/deployments"): `kind` is "nodes", "pods" or "deployments", `items` the objects
  // the list answers with, as given.
  void SetList(const std::string& kind, nlohmann::json items);
  // While not 0, the list of `kind` is answered with this status and a Status object.
  void FailList(const std::string& kind, int status);
  // While set, calls are read and never answered (a server that hangs).
  void SetSilent(bool on);
  // While not 0, every call is answered with this status and a Status object (a server in
  // trouble: 500, 503).
  void SetFailing(int status);
  // `hook` runs once, before the next list is answered (the list holds what it adds).
  void OnNextList(std::function<void()> hook);
  // Restartable only: Down closes every connection and refuses new ones, as a server that
  // restarts; Up listens again on the same port.
  Result<void> Down();
  Result<void> Up();
  // Forgets the history up to now: a watch that names an older resource version gets one ERROR
  // line with a 410 Status and ends; a new list gives a version to watch from.
  void Compact();

  std::string URL() const;
  // Common names of the client certificates of the handshakes that passed.
  std::vector<std::string> ClientNames() const;
  std::vector<fakehttp::Request> Requests() const { return server_->Requests(); }
  std::vector<fakehttp::Request> Requests(const std::string& path_prefix, bool watch) const;
  int ResourceVersion() const;

 private:
  struct Change {
    int rv;
    std::string type;
    nlohmann::json object;
  };
  FakeAPI();
  fakehttp::Response Handle(const fakehttp::Request& r);
  void Record(const std::string& type, nlohmann::json object);

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  int compacted_ = 0;
  bool silent_ = false;
  int failing_ = 0;
  std::function<void()> on_list_;
  int close_gen_ = 0;
  int rv_ = 100;
  std::map<std::string, nlohmann::json> store_;  // "<ns>/<name>"
  std::map<std::string, nlohmann::json> lists_;  // kind -> items
  std::map<std::string, int> list_failing_;
  std::vector<Change> log_;
  std::vector<nlohmann::json> statuses_;
  std::unique_ptr<fakehttp::Server> server_;
  class Front;
  std::unique_ptr<Front> front_;
  class Door;
  std::unique_ptr<Door> door_;
};

}  // namespace zelk::testing::k8sapi
