// The holt path of the holt publisher: the connection to the local holt service, made with the
// holt client package's DialContext and the task's own certificates, and Client, which sends one
// batch of metrics as one jex message.
//
//   auto client = holt::NewClient(ctx.RawContext(), *cfg.HOLTClient, lg);
//   if (!client) return Unexpected(Wrapf(client.error(), "could not create client: {}"));
//   auto sent = (*client)->Send(publish_ctx.RawContext(), "api-poller", ctx.ListAllMetrics());
//   (*client)->Close();
//
// The message carries "qv-jex-message-id" (a new random UUID, lower case) and then
// "qv-jex-message-destination" (the destination); its body is the batch in the destination's
// form: "api-poller" the APIPoller list, "otel-metrics" and "otel-logs" the OTLP export requests,
// anything else the JSON of the metric records (after the warning "Unknown data destination:
// <destination>").
//
// The connection is lazy: NewClient succeeds while the service is down, and Send then fails with
// "could not send message to HOLT Client: <reason>". A Client may be used from several threads at
// once; Close ends the connection for every user.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "jex/jex.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-publisher-holt/holt/client/marshaler/marshaler.h"
#include "plugins/zelk-plugin-publisher-holt/holt/config/config.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace zelk::holt_plugin_lib::holt {
class Client;
}  // namespace zelk::holt_plugin_lib::holt

namespace zelk::plugins::holt::client::holt {

using marshaler::Metrics;

// The service client of the holt client package and the connection it runs on.
class HOLTCClient {
 public:
  HOLTCClient(std::shared_ptr<::grpc::Channel> conn,
              std::shared_ptr<::zelk::holt_plugin_lib::holt::Client> client);

  // One unary call, bounded by `ctx`; after Close "grpc: the client connection is closing".
  Result<> SendMessage(const ::zelk::pkg::sync::Context& ctx, const jex::JexMessage& message);
  Result<std::string> GetIDToken(const ::zelk::pkg::sync::Context& ctx);
  // Drops the connection; afterwards, and for a second Close, "no connection to close".
  Result<> Close();

 private:
  std::shared_ptr<::zelk::holt_plugin_lib::holt::Client> Service();

  std::mutex mu_;
  // Both guarded by mu_ and null once closed.
  std::shared_ptr<::grpc::Channel> conn_;
  std::shared_ptr<::zelk::holt_plugin_lib::holt::Client> client_;
};

class Client {
 public:
  Client(std::shared_ptr<HOLTCClient> client, pkg::log::Entry lg);

  // Errors: "could not create payload: could not marshal data to JSON: <reason>" (a JSON form
  // with a value JSON cannot carry; nothing is sent), "could not send message to HOLT Client:
  // <reason>".
  Result<> Send(const ::zelk::pkg::sync::Context& ctx, std::string_view destination,
                const Metrics& metrics);
  Result<> Close();

 private:
  Result<std::string> Payload(std::string_view destination, const Metrics& metrics) const;

  std::shared_ptr<HOLTCClient> client_;
  pkg::log::Entry lg_;
};

// Dials `config.Endpoint` with mutual TLS from its decoded certificates, without waiting for the
// connection. Errors: "could not connect to gRPC server: <reason>" (certificates the credentials
// cannot be built from), "panic in client creator: <what>".
Result<std::shared_ptr<Client>> NewClient(const ::zelk::pkg::sync::Context& ctx,
                                          const config::HOLTClientConfig& config,
                                          const pkg::log::Entry& lg);

}  // namespace zelk::plugins::holt::client::holt
