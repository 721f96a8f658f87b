/*
 * Serves the collector's CRIWrapper over a gRPC channel for both runtime API versions. One client
 * template is instantiated with either version's service, and its calls share the same shape:
 * build a v1 request, run the stub through Invoke under the context's deadline, then turn a bad
 * status into an error or wrap the reply. The wrappers own the reply data they expose, so results
 * stay valid after the call and the client are gone. Statistics are the exception in form, as they
 * leave as JSON text.
 */
#include "plugins/zelk-plugin-collector-cri/cri/cri.h"

#include <grpcpp/grpcpp.h>

#include <optional>
#include <utility>

#include "plugins/zelk-plugin-collector-cri/cri/call.h"
#include "plugins/zelk-plugin-collector-cri/cri/message_json.h"
#include "runtime/v1/api.grpc.pb.h"
#include "runtime/v1alpha2/api.grpc.pb.h"

namespace zelk::plugins::cri::cri {

namespace {

namespace rt = ::runtime::v1;

class container : public api::Container {
 public:
  explicit container(std::string id) : id_(std::move(id)) {}
  std::string GetId() const override { return id_; }

 private:
  std::string id_;
};

// Keeps the whole reply and reads each value from it on demand; the getters return copies.
class versionResponse : public api::VersionResponse {
 public:
  explicit versionResponse(rt::VersionResponse r) : r_(std::move(r)) {}
  std::string GetRuntimeApiVersion() const override { return r_.runtime_api_version(); }
  std::string GetRuntimeName() const override { return r_.runtime_name(); }
  std::string GetRuntimeVersion() const override { return r_.runtime_version(); }
  std::string GetVersion() const override { return r_.version(); }

 private:
  rt::VersionResponse r_;
};

// A status reply's status; a reply without one answers zero values ("CONTAINER_CREATED").
// Both versions carry the same message.
class containerStatus : public api::ContainerInfo {
 public:
  explicit containerStatus(std::optional<rt::ContainerStatus> s)
      : s_(s ? std::move(*s) : rt::ContainerStatus()) {}
  // Copies protobuf's unordered map into an ordered one, so callers see the keys sorted.
  std::map<std::string, std::string> GetAnnotations() const override {
    return {s_.annotations().begin(), s_.annotations().end()};
  }
  int64_t GetCreatedAt() const override { return s_.created_at(); }
  int32_t GetExitCode() const override { return s_.exit_code(); }
  int64_t GetFinishedAt() const override { return s_.finished_at(); }
  std::string GetImageRef() const override { return s_.image_ref(); }
  std::map<std::string, std::string> GetLabels() const override {
    return {s_.labels().begin(), s_.labels().end()};
  }
  int64_t GetStartedAt() const override { return s_.started_at(); }
  std::string GetState() const override { return StateName(s_.state()); }

 private:
  rt::ContainerStatus s_;
};

// One version's runtime service; the versions differ only in the service they address.
template <typename Service>
class criClient : public api::CRIWrapper {
 public:
  // The stub shares ownership of the channel, so the channel lives at least as long as this
  // client.
  explicit criClient(std::shared_ptr<::grpc::Channel> conn) : cli_(Service::NewStub(conn)) {}

  Result<void> Close() override { return {}; }

  Result<std::unique_ptr<api::VersionResponse>> Version(const pkg::sync::Context& ctx) override {
    rt::VersionResponse reply;
    // A context that has already ended gives a deadline status without calling the lambda, and
    // takes the same error path as a failed RPC. The temporary request is enough because the call
    // is synchronous.
    auto st =
        Invoke(ctx, [&](auto* call) { return cli_->Version(call, rt::VersionRequest(), &reply); });
    if (!st.ok()) {
      return Fail(CallError(st));
    }
    return std::make_unique<versionResponse>(std::move(reply));
  }

  Result<api::Containers> Containers(const pkg::sync::Context& ctx) override {
    rt::ListContainersResponse reply;
    auto st = Invoke(ctx, [&](auto* call) {
      // The request carries no filter, so the list is not narrowed to running containers.
      return cli_->ListContainers(call, rt::ListContainersRequest(), &reply);
    });
    if (!st.ok()) {
      return Fail(CallError(st));
    }
    api::Containers out;
    out.reserve(reply.containers_size());
    // Only the id is kept from each entry; an empty reply gives an empty list, not an error.
    for (const auto& c : reply.containers()) out.push_back(std::make_unique<container>(c.id()));
    return out;
  }

  Result<std::unique_ptr<api::ContainerInfo>> ContainerInfo(const pkg::sync::Context& ctx,
                                                            const std::string& id) override {
    rt::ContainerStatusRequest request;
    request.set_container_id(id);
    request.set_verbose(true);
    rt::ContainerStatusResponse reply;
    auto st = Invoke(ctx, [&](auto* call) { return cli_->ContainerStatus(call, request, &reply); });
    if (!st.ok()) {
      return Fail(CallError(st));
    }
    // The status is moved out of the reply, which is not used again. An absent one is passed on as
    // nullopt, so it reads as zero values where missing statistics are an error.
    return std::make_unique<containerStatus>(
        reply.has_status() ? std::optional(std::move(*reply.mutable_status())) : std::nullopt);
  }

  Result<std::string> ContainerStats(const pkg::sync::Context& ctx,
                                     const std::string& id) override {
    rt::ContainerStatsRequest request;
    request.set_container_id(id);
    rt::ContainerStatsResponse reply;
    auto st = Invoke(ctx, [&](auto* call) { return cli_->ContainerStats(call, request, &reply); });
    if (!st.ok()) {
      return Fail(CallError(st));
    }
    // Tells a reply without statistics from one whose statistics are all zero; the latter is still
    // written as JSON.
    if (!reply.has_stats()) return Fail("empty container stats");
    auto doc = MessageJSON(reply.stats());
    if (!doc)
      return Fail(Wrapf(doc.error(), "failed to marshal container task metrics as JSON: {}"));
    return doc;
  }

 private:
  std::unique_ptr<typename Service::Stub> cli_;
};

}  // namespace

std::string StateName(int state) {
  // A number the enum does not define has no descriptor and comes back as digits: 0 gives
  // "CONTAINER_CREATED", 99 gives "99".
  const auto* value = rt::ContainerState_descriptor()->FindValueByNumber(state);
  return value ? value->name() : std::to_string(state);
}

std::shared_ptr<api::CRIWrapper> NewClientV1(std::shared_ptr<::grpc::Channel> conn) {
  return std::make_shared<criClient<rt::RuntimeService>>(std::move(conn));
}

// Differs from the v1 client only in the stub's service, and so in the method path the server
// sees.
std::shared_ptr<api::CRIWrapper> NewClientV1alpha2(std::shared_ptr<::grpc::Channel> conn) {
  return std::make_shared<criClient<::runtime::v1alpha2::RuntimeService>>(std::move(conn));
}

}  // namespace zelk::plugins::cri::cri
