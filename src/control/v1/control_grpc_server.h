// ControlGRPCServer: plugin control v1's side of the metric-manager service, which other daemons'
// schedulers call through their control proxy to run workflow nodes on this daemon's plugins.
// Each call converts the protocol's messages into the daemon's values with the common
// conversions, calls the plugin control operation of the same name and converts the answer back.
//
//   ControlGRPCServer service(control);
//   builder.RegisterService(&service);      // Start does this on listen_addr:listen_port
//
// Every call answers with a reply and status OK: failures of plugin control travel in the reply's
// Errors (texts for collect, process and publish; field-carrying errors for validate, subscribe
// and unsubscribe). The configuration the calling daemon keeps for the task's plugins does not
// travel: validation and subscription use an empty configuration tree here. The server keeps no
// state and takes no lock.
#pragma once

#include "grpc/controlproxy/rpc/control.grpc.pb.h"

namespace zelk::control::v1 {

class pluginControl;

class ControlGRPCServer final : public ::rpc::MetricManager::Service {
 public:
  explicit ControlGRPCServer(pluginControl& control) : control_(control) {}

  ::grpc::Service* Service() { return this; }

  ::grpc::Status CollectMetrics(::grpc::ServerContext* ctx, const ::rpc::CollectMetricsRequest* req,
                                ::rpc::CollectMetricsResponse* reply) override;
  ::grpc::Status PublishMetrics(::grpc::ServerContext* ctx, const ::rpc::PubProcMetricsRequest* req,
                                ::rpc::ErrorReply* reply) override;
  ::grpc::Status ProcessMetrics(::grpc::ServerContext* ctx, const ::rpc::PubProcMetricsRequest* req,
                                ::rpc::ProcessMetricsReply* reply) override;
  ::grpc::Status ValidateDeps(::grpc::ServerContext* ctx, const ::rpc::ValidateDepsRequest* req,
                              ::rpc::ValidateDepsReply* reply) override;
  ::grpc::Status SubscribeDeps(::grpc::ServerContext* ctx, const ::rpc::SubscribeDepsRequest* req,
                               ::rpc::SubscribeDepsReply* reply) override;
  ::grpc::Status UnsubscribeDeps(::grpc::ServerContext* ctx,
                                 const ::rpc::UnsubscribeDepsRequest* req,
                                 ::rpc::UnsubscribeDepsReply* reply) override;
  ::grpc::Status GetAutodiscoverPaths(::grpc::ServerContext* ctx, const ::common::Empty* req,
                                      ::rpc::GetAutodiscoverPathsReply* reply) override;

 private:
  pluginControl& control_;
};

}  // namespace zelk::control::v1
