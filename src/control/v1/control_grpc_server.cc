/*
 * Unpacks each request into the daemon's own values, makes one call on plugin control and fills
 * the reply gRPC supplied. Small helpers bridge what the protocol leaves out or narrows: a full
 * version from a single number, an empty table for an absent configuration, and an empty tree for
 * the dependency calls. Since a failure is written into the reply and the status stays OK, a
 * caller has to look at the errors field to learn whether a call worked.
 */
#include "control/v1/control_grpc_server.h"

#include <string>
#include <vector>

#include "control/v1/control.h"
#include "grpc/common/common_conversions.h"

namespace zelk::control::v1 {

namespace {

namespace common = ::zelk::grpc::common;

// A version of the protocol: the number as major version, minor and patch 0.
pkg::semverutil::Version MajorVersion(int64_t number) {
  pkg::semverutil::Version v;
  // A negative number is clamped before the cast, because -1 as uint64_t would become
  // 18446744073709551615. So 2 gives 2.0.0 and -1 gives 0.0.0.
  v.major = number < 0 ? 0 : static_cast<uint64_t>(number);
  return v;
}

// Appends to what the list already holds. Just the text of an error is copied, so an empty vector
// leaves the reply's list empty, which callers read as success.
template <typename Repeated>
void AddErrorTexts(const std::vector<Error>& errors, Repeated* out) {
  for (const auto& e : errors) out->Add(std::string(e.Text()));
}

// Presence is tested first, so a request without a configuration yields an empty table and is not
// treated as an error.
core::ctypes::ConfigTable ConfigOf(const ::rpc::PubProcMetricsRequest& req) {
  return req.has_config() ? common::ParseConfig(req.config()) : core::ctypes::ConfigTable{};
}

// Gives a fresh, non-null tree for each call.
scheduler::plugin::ConfigTree EmptyTree() {
  return std::make_shared<const core::cdata::ConfigDataTree>();
}

}  // namespace

::grpc::Status ControlGRPCServer::CollectMetrics(::grpc::ServerContext* /*ctx*/,
                                                 const ::rpc::CollectMetricsRequest* req,
                                                 ::rpc::CollectMetricsResponse* reply) {
  core::metric::TagsByNamespace tags;
  for (const auto& [ns, map] : req->alltags()) {
    // Indexing creates the table even when the namespace has no entries, so such a namespace still
    // reaches plugin control with an empty tag set.
    auto& table = tags[ns];
    // Entries are a list and may repeat a key. Assignment lets the last one win: k=first followed
    // by k=second leaves k=second.
    for (const auto& entry : map.entries()) table[entry.key()] = entry.value();
  }
  auto got = control_.CollectMetrics(req->taskid(), tags);
  common::NewMetrics(got.metrics, reply->mutable_metrics());
  // Metrics and errors are both copied, so a partly failed collection can return what it gathered
  // beside its failures.
  AddErrorTexts(got.errors, reply->mutable_errors());
  return ::grpc::Status::OK;
}

::grpc::Status ControlGRPCServer::PublishMetrics(::grpc::ServerContext* /*ctx*/,
                                                 const ::rpc::PubProcMetricsRequest* req,
                                                 ::rpc::ErrorReply* reply) {
  auto errors =
      control_.PublishMetrics(common::ToCoreMetrics(req->metrics()), ConfigOf(*req), req->taskid(),
                              req->pluginname(), MajorVersion(req->pluginversion()));
  AddErrorTexts(errors, reply->mutable_errors());
  return ::grpc::Status::OK;
}

::grpc::Status ControlGRPCServer::ProcessMetrics(::grpc::ServerContext* /*ctx*/,
                                                 const ::rpc::PubProcMetricsRequest* req,
                                                 ::rpc::ProcessMetricsReply* reply) {
  auto got =
      control_.ProcessMetrics(common::ToCoreMetrics(req->metrics()), ConfigOf(*req), req->taskid(),
                              req->pluginname(), MajorVersion(req->pluginversion()));
  common::NewMetrics(got.metrics, reply->mutable_metrics());
  AddErrorTexts(got.errors, reply->mutable_errors());
  return ::grpc::Status::OK;
}

::grpc::Status ControlGRPCServer::ValidateDeps(::grpc::ServerContext* /*ctx*/,
                                               const ::rpc::ValidateDepsRequest* req,
                                               ::rpc::ValidateDepsReply* reply) {
  auto errors = control_.ValidateDeps(common::ToRequestedMetrics(req->metrics()),
                                      common::ToSubPlugins(req->plugins()), EmptyTree(), {});
  *reply->mutable_errors() = common::NewErrors(errors);
  return ::grpc::Status::OK;
}

::grpc::Status ControlGRPCServer::SubscribeDeps(::grpc::ServerContext* /*ctx*/,
                                                const ::rpc::SubscribeDepsRequest* req,
                                                ::rpc::SubscribeDepsReply* reply) {
  auto errors = control_.SubscribeDeps(req->taskid(), common::ToRequestedMetrics(req->requested()),
                                       common::ToSubPlugins(req->plugins()), EmptyTree());
  *reply->mutable_errors() = common::NewErrors(errors);
  return ::grpc::Status::OK;
}

::grpc::Status ControlGRPCServer::UnsubscribeDeps(::grpc::ServerContext* /*ctx*/,
                                                  const ::rpc::UnsubscribeDepsRequest* req,
                                                  ::rpc::UnsubscribeDepsReply* reply) {
  *reply->mutable_errors() = common::NewErrors(control_.UnsubscribeDeps(req->taskid()));
  return ::grpc::Status::OK;
}

::grpc::Status ControlGRPCServer::GetAutodiscoverPaths(
    ::grpc::ServerContext* /*ctx*/, const ::common::Empty* /*req*/,
    ::rpc::GetAutodiscoverPathsReply* /*reply*/) {
  // The reply is left untouched, so the caller receives OK with an empty path list.
  return ::grpc::Status::OK;
}

}  // namespace zelk::control::v1
