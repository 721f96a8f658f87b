#include "testing/crifake/crifake.h"

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "containerd/services/containers/v1/containers.grpc.pb.h"
#include "containerd/services/namespaces/v1/namespace.grpc.pb.h"
#include "containerd/services/tasks/v1/tasks.grpc.pb.h"
#include "containerd/services/version/v1/version.grpc.pb.h"
#include "runtime/v1/api.grpc.pb.h"
#include "runtime/v1alpha2/api.grpc.pb.h"
#include "testing/support/eventually.h"

namespace zelk::testing::crifake {
namespace {

using ::grpc::ServerContext;
using ::grpc::Status;

Status Unknown(const std::string& id) {
  return Status(::grpc::StatusCode::NOT_FOUND,
                "an error occurred when try to find container \"" + id + "\": not found");
}

std::string Namespace(const ServerContext* ctx) {
  const auto& md = ctx->client_metadata();
  auto it = md.find("containerd-namespace");
  return it == md.end() ? "" : std::string(it->second.data(), it->second.size());
}

// The CRI runtime service of one version over the shared handlers.
template <typename Service>
class Cri final : public Service::Service {
 public:
  Cri(const Handlers& h, std::string api) : h_(h), api_(std::move(api)) {}

  Status Version(ServerContext* ctx, const rt::VersionRequest* req,
                 rt::VersionResponse* reply) override {
    if (h_.version) return h_.version(ctx, api_, *req, reply);
    reply->set_version("0.1.0");
    reply->set_runtime_name("fake");
    reply->set_runtime_version("0.1.0");
    reply->set_runtime_api_version(api_);
    return Status::OK;
  }
  Status ListContainers(ServerContext* ctx, const rt::ListContainersRequest* req,
                        rt::ListContainersResponse* reply) override {
    return h_.containers ? h_.containers(ctx, api_, *req, reply) : Status::OK;
  }
  Status ContainerStatus(ServerContext* ctx, const rt::ContainerStatusRequest* req,
                         rt::ContainerStatusResponse* reply) override {
    return h_.status ? h_.status(ctx, api_, *req, reply) : Unknown(req->container_id());
  }
  Status ContainerStats(ServerContext* ctx, const rt::ContainerStatsRequest* req,
                        rt::ContainerStatsResponse* reply) override {
    return h_.stats ? h_.stats(ctx, api_, *req, reply) : Unknown(req->container_id());
  }

 private:
  const Handlers& h_;
  std::string api_;
};

class VersionService final : public ctd::version::v1::Version::Service {
 public:
  explicit VersionService(const Handlers& h) : h_(h) {}
  Status Version(ServerContext* ctx, const google::protobuf::Empty* req,
                 ctd::version::v1::VersionResponse* reply) override {
    if (h_.containerd_version) return h_.containerd_version(ctx, *req, reply);
    reply->set_version("1.6.0");
    return Status::OK;
  }

 private:
  const Handlers& h_;
};

class Namespaces final : public ctd::namespaces::v1::Namespaces::Service {
 public:
  explicit Namespaces(const Handlers& h) : h_(h) {}
  Status List(ServerContext* ctx, const ctd::namespaces::v1::ListNamespacesRequest* req,
              ctd::namespaces::v1::ListNamespacesResponse* reply) override {
    if (h_.namespaces) return h_.namespaces(ctx, *req, reply);
    reply->add_namespaces()->set_name("k8s.io");
    return Status::OK;
  }

 private:
  const Handlers& h_;
};

class Containers final : public ctd::containers::v1::Containers::Service {
 public:
  explicit Containers(const Handlers& h) : h_(h) {}
  Status Get(ServerContext* ctx, const ctd::containers::v1::GetContainerRequest* req,
             ctd::containers::v1::GetContainerResponse* reply) override {
    if (h_.container) return h_.container(ctx, Namespace(ctx), *req, reply);
    return Status(::grpc::StatusCode::NOT_FOUND, "container \"" + req->id() + "\" in namespace \"" +
                                                     Namespace(ctx) + "\": not found");
  }

 private:
  const Handlers& h_;
};

class Tasks final : public ctd::tasks::v1::Tasks::Service {
 public:
  explicit Tasks(const Handlers& h) : h_(h) {}
  Status Get(ServerContext* ctx, const ctd::tasks::v1::GetRequest* req,
             ctd::tasks::v1::GetResponse* reply) override {
    if (h_.task) return h_.task(ctx, Namespace(ctx), *req, reply);
    return Status(::grpc::StatusCode::NOT_FOUND, "task " + req->container_id() + " not found");
  }
  Status Metrics(ServerContext* ctx, const ctd::tasks::v1::MetricsRequest* req,
                 ctd::tasks::v1::MetricsResponse* reply) override {
    return h_.metrics ? h_.metrics(ctx, Namespace(ctx), *req, reply) : Status::OK;
  }

 private:
  const Handlers& h_;
};

}  // namespace

Status WaitForCancel(ServerContext* ctx) {
  support::Eventually([&] { return ctx->IsCancelled(); }, std::chrono::seconds(60));
  return Status(::grpc::StatusCode::CANCELLED, "the client gave up");
}

struct Runtime::Impl {
  Handlers handlers;
  std::vector<std::unique_ptr<::grpc::Service>> services;
  std::unique_ptr<::grpc::Server> server;
};

Result<std::unique_ptr<Runtime>> Runtime::Start(Services services, Handlers handlers) {
  std::unique_ptr<Runtime> r(new Runtime());
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-crifake-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Failf("cannot make a folder for the fake runtime: {}", std::strerror(errno));
  }
  r->dir_ = tmpl;
  r->socket_ = r->dir_ + "/cri.sock";
  r->impl_ = std::make_unique<Impl>();
  Impl& impl = *r->impl_;
  impl.handlers = std::move(handlers);
  const Handlers& h = impl.handlers;
  if (services.v1) impl.services.push_back(std::make_unique<Cri<rt::RuntimeService>>(h, "v1"));
  if (services.v1alpha2) {
    impl.services.push_back(
        std::make_unique<Cri<::runtime::v1alpha2::RuntimeService>>(h, "v1alpha2"));
  }
  if (services.containerd) {
    impl.services.push_back(std::make_unique<VersionService>(h));
    impl.services.push_back(std::make_unique<Namespaces>(h));
    impl.services.push_back(std::make_unique<Containers>(h));
    impl.services.push_back(std::make_unique<Tasks>(h));
  }
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + r->socket_, ::grpc::InsecureServerCredentials());
  for (auto& s : impl.services) builder.RegisterService(s.get());
  impl.server = builder.BuildAndStart();
  if (!impl.server) return Failf("cannot serve the fake runtime on {}", r->socket_);
  return r;
}

Runtime::~Runtime() {
  if (impl_ && impl_->server) {
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    impl_->server->Wait();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace zelk::testing::crifake
