/*
 * Adds containerd's own cgroup statistics to a CRI client, with containerd's services reached over
 * a gRPC channel. Container info and listing go straight to the wrapped client, and a version
 * request must be answered by containerd before the CRI answer is returned. For statistics, the
 * client walks containerd's namespaces until it finds the container with a task, turns the packed
 * metrics into JSON and lays the CRI document over it. Close swaps out the shared stubs
 * atomically: running calls keep their own hold, and later version and statistics calls fail with
 * a closing error.
 */
#include "plugins/zelk-plugin-collector-cri/containerd/containerd.h"

#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <utility>

#include "cgroups/v1/metrics.pb.h"
#include "cgroups/v2/metrics.pb.h"
#include "containerd/services/containers/v1/containers.grpc.pb.h"
#include "containerd/services/namespaces/v1/namespace.grpc.pb.h"
#include "containerd/services/tasks/v1/tasks.grpc.pb.h"
#include "containerd/services/version/v1/version.grpc.pb.h"
#include "pkg/json/json.h"
#include "plugins/zelk-plugin-collector-cri/cri/call.h"
#include "plugins/zelk-plugin-collector-cri/cri/message_json.h"

namespace zelk::plugins::cri::containerd {

namespace {

namespace ctd = ::containerd::services;
using cri::CallError;
using cri::Invoke;

// Either sign is enough: the status code, or the words "not found" in the message under any other
// code. Callers treat a match as "look elsewhere", not as a failure.
bool NotFound(const ::grpc::Status& st) {
  return st.error_code() == ::grpc::StatusCode::NOT_FOUND ||
         st.error_message().find("not found") != std::string::npos;
}

// containerd's stubs on the shared connection.
struct Services {
  // Each stub shares ownership of the channel, so the channel lives at least as long as any
  // Services object.
  explicit Services(const std::shared_ptr<::grpc::Channel>& conn)
      : version(ctd::version::v1::Version::NewStub(conn)),
        namespaces(ctd::namespaces::v1::Namespaces::NewStub(conn)),
        containers(ctd::containers::v1::Containers::NewStub(conn)),
        tasks(ctd::tasks::v1::Tasks::NewStub(conn)) {}
  std::unique_ptr<ctd::version::v1::Version::Stub> version;
  std::unique_ptr<ctd::namespaces::v1::Namespaces::Stub> namespaces;
  std::unique_ptr<ctd::containers::v1::Containers::Stub> containers;
  std::unique_ptr<ctd::tasks::v1::Tasks::Stub> tasks;
};

// Only whether containerd answers matters; the reply is dropped.
Result<void> AskVersion(const Services& s, const pkg::sync::Context& ctx) {
  ctd::version::v1::VersionResponse reply;
  auto st = Invoke(
      ctx, [&](auto* call) { return s.version->Version(call, google::protobuf::Empty(), &reply); });
  if (!st.ok()) {
    return Fail(CallError(st));
  }
  return {};
}

class client : public api::CRIWrapper {
 public:
  client(std::shared_ptr<api::CRIWrapper> cri, std::shared_ptr<::grpc::Channel> conn)
      : cri_(std::move(cri)), containerdClient_(std::make_shared<Services>(conn)) {}

  Result<void> Close() override {
    (void)cri_->Close();
    // Dropping the stubs lets the connection go once no call holds it any more.
    containerdClient_.store(nullptr);
    // Closing succeeds whatever the CRI client's Close returned.
    return {};
  }

  Result<std::unique_ptr<api::ContainerInfo>> ContainerInfo(const pkg::sync::Context& ctx,
                                                            const std::string& id) override {
    return cri_->ContainerInfo(ctx, id);
  }
  Result<api::Containers> Containers(const pkg::sync::Context& ctx) override {
    return cri_->Containers(ctx);
  }

  Result<std::unique_ptr<api::VersionResponse>> Version(const pkg::sync::Context& ctx) override {
    // Takes a hold on the stubs for the whole call, so a Close on another thread cannot free them
    // midway.
    auto s = Held();
    if (!s) return Unexpected(s.error());
    if (auto r = AskVersion(**s, ctx); !r) return Unexpected(r.error());
    return cri_->Version(ctx);
  }

  Result<std::string> ContainerStats(const pkg::sync::Context& ctx,
                                     const std::string& id) override {
    auto s = Held();
    if (!s) return Unexpected(s.error());
    // An error here ends the call before CRI is asked. A container unknown to containerd is no
    // error: it comes back as an empty document.
    auto task_doc = TaskMetrics(**s, ctx, id);
    if (!task_doc) return task_doc;
    auto cri_doc = cri_->ContainerStats(ctx, id);
    if (!cri_doc) return Fail(Wrapf(cri_doc.error(), "failed to read metrics using CRI: {}"));
    // With nothing from containerd, the CRI text is returned as it came, without being parsed.
    if (task_doc->empty()) return cri_doc;

    // Reading numbers as doubles means that integers above 2^53 may be rounded in the merged
    // document.
    const pkg::json::ParseOptions floats{.numbers = pkg::json::Numbers::kFloat64};
    auto merged = pkg::json::ParseObject(*task_doc, floats);
    if (!merged) return Fail(Wrapf(merged.error(), "failed to parse containerd metrics: {}"));
    auto from_cri = pkg::json::ParseObject(*cri_doc, floats);
    if (!from_cri) return Fail(Wrapf(from_cri.error(), "failed to parse CRI metrics: {}"));
    // The merge is by top-level key and CRI wins. With {"pids": P, "cpu": A} from containerd and
    // {"cpu": B} from CRI, the result is {"pids": P, "cpu": B}; A and B are not combined.
    for (auto& [key, value] : from_cri->items()) (*merged)[key] = std::move(value);
    auto out = pkg::json::Marshal(*merged);
    if (!out) return Fail(Wrapf(out.error(), "failed to marshal merged metrics as JSON: {}"));
    return out;
  }

 private:
  // Copies the shared pointer out of the atomic; it is null only once Close has run.
  Result<std::shared_ptr<const Services>> Held() const {
    auto s = containerdClient_.load();
    if (!s) return Fail("rpc error: code = Canceled desc = grpc: the client connection is closing");
    return s;
  }

  // The JSON document of the container's cgroup statistics from the first namespace that holds
  // the container and its task; empty when none does.
  Result<std::string> TaskMetrics(const Services& s, const pkg::sync::Context& ctx,
                                  const std::string& id) const {
    ctd::namespaces::v1::ListNamespacesResponse namespaces;
    auto listed = Invoke(ctx, [&](auto* call) {
      return s.namespaces->List(call, ctd::namespaces::v1::ListNamespacesRequest(), &namespaces);
    });
    if (!listed.ok()) return Fail(CallError(listed));
    for (const auto& ns : namespaces.namespaces()) {
      ctd::containers::v1::GetContainerRequest get;
      get.set_id(id);
      ctd::containers::v1::GetContainerResponse record;
      // The namespace name goes with each call as Invoke's last argument, since containerd keeps
      // containers and tasks per namespace.
      auto found = Invoke(
          ctx, [&](auto* call) { return s.containers->Get(call, get, &record); }, ns.name());
      if (!found.ok()) {
        // Only "not found" moves on to the next namespace; any other error ends the search, even
        // if a later namespace holds the container.
        if (NotFound(found)) continue;
        return Fail(CallError(found));
      }
      if (auto task = Task(s, ctx, ns.name(), id); !task) {
        return Fail(Wrapf(task.error(), "failed to read container task: {}"));
      } else if (!*task) {
        // The container exists here but has no task, so there is nothing to measure; the same id
        // may still run in another namespace.
        continue;
      }
      ctd::tasks::v1::MetricsRequest request;
      // The filter limits the reply to this container's task, which is why only the first metric
      // is read below.
      request.add_filters("id==" + id);
      ctd::tasks::v1::MetricsResponse metrics;
      auto st = Invoke(
          ctx, [&](auto* call) { return s.tasks->Metrics(call, request, &metrics); }, ns.name());
      if (!st.ok()) return Fail(Wrapf(CallError(st), "failed to read container task metrics: {}"));
      if (metrics.metrics_size() == 0) {
        // The task ended between the two calls.
        if (auto task = Task(s, ctx, ns.name(), id); task && !*task) continue;
        return Fail("failed to read container task metrics: no metrics received");
      }
      auto data = cri::UnpackAny(metrics.metrics(0).data());
      if (!data) {
        return Fail(Wrapf(data.error(), "failed to unmarshal container task metrics proto: {}"));
      }
      auto doc = cri::MessageJSON(**data);
      if (!doc)
        return Fail(Wrapf(doc.error(), "failed to marshal container task metrics as JSON: {}"));
      return doc;
    }
    // The empty text tells ContainerStats to use the CRI document alone.
    return std::string();
  }

  // Whether the container has a task in the namespace.
  static Result<bool> Task(const Services& s, const pkg::sync::Context& ctx, const std::string& ns,
                           const std::string& id) {
    ctd::tasks::v1::GetRequest request;
    request.set_container_id(id);
    ctd::tasks::v1::GetResponse reply;
    auto st = Invoke(
        ctx, [&](auto* call) { return s.tasks->Get(call, request, &reply); }, ns);
    if (!st.ok()) {
      // Three outcomes: true for a task, false for none, and an error when containerd could not
      // tell.
      if (NotFound(st)) return false;
      return Fail(CallError(st));
    }
    return true;
  }

  std::shared_ptr<api::CRIWrapper> cri_;
  // Atomic because Close may replace it while other threads are loading it.
  std::atomic<std::shared_ptr<const Services>> containerdClient_;
};

}  // namespace

Result<std::shared_ptr<api::CRIWrapper>> NewClient(std::shared_ptr<::grpc::Channel> conn,
                                                   std::shared_ptr<api::CRIWrapper> cri) {
  // Both pointers are checked here because the client uses them without further checks. No call is
  // made to containerd.
  if (!conn) return Fail("failed to create containerd client: no connection");
  if (!cri) return Fail("failed to create containerd client: no CRI API to serve beside");
  // A task's statistics are found by their type name among the messages this program knows;
  // naming the two documents here puts them there.
  (void)io::containerd::cgroups::v1::Metrics::descriptor();
  (void)io::containerd::cgroups::v2::Metrics::descriptor();
  return std::make_shared<client>(std::move(cri), std::move(conn));
}

Result<void> CheckVersion(const std::shared_ptr<::grpc::Channel>& conn,
                          const pkg::sync::Context& ctx) {
  // The temporary stubs last until the call has returned. The channel must not be null, as it is
  // used unchecked.
  return AskVersion(Services(conn), ctx);
}

}  // namespace zelk::plugins::cri::containerd
