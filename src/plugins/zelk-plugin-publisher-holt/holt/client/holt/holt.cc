/*
 * Turns a batch of metrics into one message and passes it to the service over a gRPC connection.
 * NewClient dials and ties the channel to a service client; Send picks a payload form by
 * destination, adds the headers and hands the message down. A mutex guards the two shared
 * pointers, and Close empties both, so a later send gets an error instead of a null pointer.
 */
#include "plugins/zelk-plugin-publisher-holt/holt/client/holt/holt.h"

#include <exception>
#include <string>
#include <utility>

#include "holt-plugin-lib/holt/holt.h"
#include "pkg/uuid/uuid.h"

namespace zelk::plugins::holt::client::holt {

namespace hc = ::zelk::holt_plugin_lib::holt;
namespace sync = ::zelk::pkg::sync;

namespace {
constexpr char kClosing[] = "grpc: the client connection is closing";
}  // namespace

HOLTCClient::HOLTCClient(std::shared_ptr<::grpc::Channel> conn, std::shared_ptr<hc::Client> client)
    : conn_(std::move(conn)), client_(std::move(client)) {}

// Copies the pointer under the lock, so a call runs without holding mu_, and the copy keeps the
// service client alive if Close runs meanwhile.
std::shared_ptr<hc::Client> HOLTCClient::Service() {
  std::lock_guard lock(mu_);
  return client_;
}

Result<> HOLTCClient::SendMessage(const sync::Context& ctx, const jex::JexMessage& message) {
  auto service = Service();
  if (!service) return Fail(kClosing);
  return service->SendMessage(ctx, message);
}

Result<std::string> HOLTCClient::GetIDToken(const sync::Context& ctx) {
  auto service = Service();
  if (!service) return Fail(kClosing);
  return service->GetIDToken(ctx);
}

Result<> HOLTCClient::Close() {
  std::lock_guard lock(mu_);
  // A null conn_ marks the closed state, so it must be reset together with client_ under this one
  // lock.
  if (!conn_) return Fail("no connection to close");
  // The connection ends once the calls still running on it have returned.
  conn_.reset();
  client_.reset();
  return {};
}

Client::Client(std::shared_ptr<HOLTCClient> client, pkg::log::Entry lg)
    : client_(std::move(client)), lg_(std::move(lg)) {}

Result<std::string> Client::Payload(std::string_view destination, const Metrics& metrics) const {
  // Destinations are matched exactly, case included: "API-Poller" gets the JSON form at the end,
  // not an error.
  if (destination == "api-poller") return marshaler::APIPollerMarshaler().ProtoMarshal(metrics);
  if (destination == otel::kDestinationMetrics) {
    return marshaler::OTELMetricsMarshaler(lg_).ProtoMarshal(metrics);
  }
  if (destination == otel::kDestinationLogs) {
    return marshaler::OTELLogsMarshaler().ProtoMarshal(metrics);
  }
  lg_.Warnf("Unknown data destination: {}", destination);
  return marshaler::JSONMarshaler().ProtoMarshal(metrics);
}

Result<> Client::Send(const sync::Context& ctx, std::string_view destination,
                      const Metrics& metrics) {
  auto payload = Payload(destination, metrics);
  if (!payload) return Unexpected(Wrapf(payload.error(), "could not create payload: {}"));
  auto headers = jex::NewEmptyHeaders();
  // The order of these two appends shows to readers of the headers: GetAllHeaders lists the newest
  // first, so the destination comes out ahead of the ID.
  headers->AppendValue(jex::kHeaderMessageID, pkg::uuid::NewRandom());
  headers->AppendValue(jex::kHeaderMessageDestination, std::string(destination));
  // The payload's text is moved into the message, so payload must not be read afterwards.
  auto sent = client_->SendMessage(ctx, jex::NewJexMessage(headers, std::move(*payload)));
  if (!sent) return Unexpected(Wrapf(sent.error(), "could not send message to HOLT Client: {}"));
  return {};
}

Result<> Client::Close() { return client_->Close(); }

Result<std::shared_ptr<Client>> NewClient(const sync::Context& ctx,
                                          const config::HOLTClientConfig& config,
                                          const pkg::log::Entry& lg) {
  // Exceptions thrown while dialing or building the objects become error results here, so callers
  // need only check the Result.
  try {
    const config::HOLTCerts& certs = config.Certs;
    auto conn = hc::DialContext(ctx, config.Endpoint, {}, certs.CaPublic, certs.ClientPublic,
                                certs.ClientPrivate);
    if (!conn) return Unexpected(Wrapf(conn.error(), "could not connect to gRPC server: {}"));
    auto service = hc::NewClient(*conn);
    return std::make_shared<Client>(std::make_shared<HOLTCClient>(*conn, std::move(service)), lg);
  } catch (const std::exception& e) {
    return Failf("panic in client creator: {}", e.what());
  } catch (...) {
    return Fail("panic in client creator: unknown exception");
  }
}

}  // namespace zelk::plugins::holt::client::holt
