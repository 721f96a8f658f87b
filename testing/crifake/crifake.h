// A container runtime of our own on a Unix socket, for the answers real runtimes never give: CRI
// v1 and v1alpha2 (either, both or none) and containerd's version, namespaces, containers and
// tasks services, each call answered by a handler the test sets.
//
//   crifake::Handlers h;
//   h.status = [](auto*, const std::string& api, const auto& req, auto* reply) {
//     return ::grpc::Status::OK;                        // a reply without a status
//   };
//   auto fake = crifake::Runtime::Start({.v1 = false}, h);   // v1alpha2 only
//   ... point the client at (*fake)->address() ...
//
// Unset handlers answer as an empty runtime would: the version "fake" 0.1.0 (API v1 or
// v1alpha2, after the service asked), no containers, a status or statistics call for an unknown
// id fails NotFound; containerd's version 1.6.0, the namespace "k8s.io", no containers. A
// containerd handler gets the call's namespace (the "containerd-namespace" metadata). Handlers
// run on the server's threads, several at once; they are fixed at Start.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "containerd/services/containers/v1/containers.pb.h"
#include "containerd/services/namespaces/v1/namespace.pb.h"
#include "containerd/services/tasks/v1/tasks.pb.h"
#include "containerd/services/version/v1/version.pb.h"
#include "pkg/errors/errors.h"
#include "runtime/v1/api.pb.h"

namespace zelk::testing::crifake {

namespace rt = ::runtime::v1;
namespace ctd = ::containerd::services;

template <typename Request, typename Reply>
using Handler = std::function<::grpc::Status(::grpc::ServerContext*, const Request&, Reply*)>;
// A handler told the scope of its call: the CRI version asked ("v1", "v1alpha2") for CRI's
// calls, the containerd namespace for containerd's.
template <typename Request, typename Reply>
using ScopedHandler = std::function<::grpc::Status(::grpc::ServerContext*, const std::string& scope,
                                                   const Request&, Reply*)>;

struct Handlers {
  // CRI, both versions.
  ScopedHandler<rt::VersionRequest, rt::VersionResponse> version;
  ScopedHandler<rt::ListContainersRequest, rt::ListContainersResponse> containers;
  ScopedHandler<rt::ContainerStatusRequest, rt::ContainerStatusResponse> status;
  ScopedHandler<rt::ContainerStatsRequest, rt::ContainerStatsResponse> stats;
  // containerd.
  Handler<google::protobuf::Empty, ctd::version::v1::VersionResponse> containerd_version;
  Handler<ctd::namespaces::v1::ListNamespacesRequest, ctd::namespaces::v1::ListNamespacesResponse>
      namespaces;
  ScopedHandler<ctd::containers::v1::GetContainerRequest, ctd::containers::v1::GetContainerResponse>
      container;
  ScopedHandler<ctd::tasks::v1::GetRequest, ctd::tasks::v1::GetResponse> task;
  ScopedHandler<ctd::tasks::v1::MetricsRequest, ctd::tasks::v1::MetricsResponse> metrics;
};

// Which services the runtime offers.
struct Services {
  bool v1 = true;
  bool v1alpha2 = true;
  bool containerd = false;
};

// Holds the call until the client gives up on it (its deadline or cancellation), at most 60 s:
// the answer of a runtime slower than any time-out.
::grpc::Status WaitForCancel(::grpc::ServerContext* ctx);

class Runtime {
 public:
  static Result<std::unique_ptr<Runtime>> Start(Services services, Handlers handlers = {});
  ~Runtime();

  const std::string& socket() const { return socket_; }
  std::string address() const { return "unix://" + socket_; }

 private:
  Runtime() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string dir_;
  std::string socket_;
};

}  // namespace zelk::testing::crifake
