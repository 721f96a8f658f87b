// The OTLP path of the holt publisher: the connection to an OTLP collector, the export client
// over it (`OTELClient`), and `Client`, which turns one batch of metrics into an OTLP metrics or
// logs export request and sends it.
//
//   otel::Config cfg{.Host = "collector.example", .Token = token};
//   otel::FillDefaults(cfg);                   // port 443, authority "metrics-collector"
//   auto client = otel::NewClient(ctx.RawContext(), cfg, lg);
//   if (!client) return Fail(Wrapf(client.error(), "could not create client: {}"));
//   auto sent = (*client)->Send(publish_ctx, "otel-metrics", ctx.ListAllMetrics());
//   (*client)->Close();
//
// Trust: with TLS (the default) the collector's certificate must chain to the CA certificate in
// the PEM file that ZELK_HOLT_OTEL_CA_FILE names (kDefaultCAFile when unset) and carry the
// authority as its name; no root is compiled in and the system's store is never used. A token
// travels only over TLS. Creation waits until the connection is up or the given context ends,
// whichever comes first; a collector that is down, or whose certificate does not verify, ends in
// "creating connection failed: context deadline exceeded" at the caller's deadline.
//
// A Client may be used from several threads at once; Close ends the connection for every user.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-publisher-holt/holt/client/marshaler/marshaler.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace opentelemetry::proto::collector::metrics::v1 {
class ExportMetricsServiceResponse;
}
namespace opentelemetry::proto::collector::logs::v1 {
class ExportLogsServiceResponse;
}

namespace zelk::plugins::holt::client::otel {

using marshaler::ExportLogsServiceRequest;
using marshaler::ExportMetricsServiceRequest;
using marshaler::Metrics;
using ExportMetricsServiceResponse =
    ::opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceResponse;
using ExportLogsServiceResponse =
    ::opentelemetry::proto::collector::logs::v1::ExportLogsServiceResponse;

inline constexpr char kDefaultHost[] = "localhost";
inline constexpr int64_t kDefaultPort = 443;
inline constexpr char kDefaultAuthority[] = "metrics-collector";
// The setting naming the PEM file of the CA that signs the collector's certificate.
inline constexpr char kCAFileEnv[] = "ZELK_HOLT_OTEL_CA_FILE";
inline constexpr char kDefaultCAFile[] = "/opt/Quorvel/Zelk/etc/otel-ca.pem";

inline constexpr char kDestinationMetrics[] = "otel-metrics";
inline constexpr char kDestinationLogs[] = "otel-logs";

// The publisher configuration's "otel" section.
struct Config {
  std::string Host;         // "host"
  int64_t Port = 0;         // "port"
  std::string Token;        // "token": bearer token of every call; empty: none
  std::string Authority;    // "authority": authority of the calls and the certificate's name
  bool DisableTLS = false;  // "disable_tls"
};

// Empty host: kDefaultHost; port 0: 443; empty authority: "metrics-collector".
void FillDefaults(Config& config);

// The CA file in force: ZELK_HOLT_OTEL_CA_FILE when set and not empty, else kDefaultCAFile.
std::string CAFile();

// The connection to the collector.
class Connection {
 public:
  virtual ~Connection() = default;
  // Ends the connection; calls made afterwards fail. A second Close fails with "grpc: the client
  // connection is closing".
  virtual Result<> Close() = 0;
  // The channel calls go out on; nullptr once closed.
  virtual std::shared_ptr<::grpc::Channel> Channel() const = 0;
};

// Opens the connection of `config` (defaults filled in) to "<host>:<port>" and waits until it is
// up or `ctx` ends. Errors: "creating connection failed: <reason>".
Result<std::shared_ptr<Connection>> Dial(const ::zelk::pkg::sync::Context& ctx,
                                         const Config& config, const pkg::log::Entry& lg);

class OTELClient {
 public:
  virtual ~OTELClient() = default;
  // One Export call each, bounded by `ctx`; a refusal is the call's status error
  // ("rpc error: code = PermissionDenied desc = ...").
  virtual Result<ExportMetricsServiceResponse> ExportMetrics(
      const ::zelk::pkg::sync::Context& ctx, const ExportMetricsServiceRequest& request) = 0;
  virtual Result<ExportLogsServiceResponse> ExportLogs(const ::zelk::pkg::sync::Context& ctx,
                                                       const ExportLogsServiceRequest& request) = 0;
  virtual Result<> Close() = 0;
};

// The export client over `conn`, which it owns and closes.
std::shared_ptr<OTELClient> NewOTELClient(std::shared_ptr<Connection> conn);

// The publisher's OTLP path.
class Client {
 public:
  Client(std::shared_ptr<OTELClient> client, pkg::log::Entry lg);

  // "otel-metrics" exports the metrics request, "otel-logs" the logs request; any other
  // destination fails with "unknown data destination: <destination>". A failure is logged as
  // "Exporting OTEL metrics failed" with its status and returned; nothing is retried.
  Result<> Send(const ::zelk::pkg::sync::Context& ctx, std::string_view destination,
                const Metrics& metrics);
  Result<> Close();

 private:
  std::shared_ptr<OTELClient> client_;
  pkg::log::Entry lg_;
  marshaler::OTELMetricsMarshaler metrics_;
  marshaler::OTELLogsMarshaler logs_;
};

// Dials (as Dial) and makes the Client. Errors: "could not connect to gRPC server: <Dial's
// error>"; a crash while creating it is returned as "panic in client creator: <what>".
Result<std::shared_ptr<Client>> NewClient(const ::zelk::pkg::sync::Context& ctx,
                                          const Config& config, const pkg::log::Entry& lg);

}  // namespace zelk::plugins::holt::client::otel
