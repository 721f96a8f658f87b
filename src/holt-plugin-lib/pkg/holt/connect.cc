#include "holt-plugin-lib/pkg/holt/connect.h"

#include <unistd.h>

#include <fmt/core.h>

#include "grpchan/status.h"
#include "holt-plugin-lib/holt/holt.h"
#include "holt-plugin-lib/pkg/credentials/credentials.h"

namespace zelk::holt_plugin_lib::pkg::holt::internal {

namespace client = ::zelk::holt_plugin_lib::holt;

Result<Agent> DialAgent(const ::zelk::pkg::sync::Context& ctx, const options& opts) {
  auto certs = credentials::Receive(STDIN_FILENO);
  if (!certs) return Fail(Wrapf(certs.error(), "failed to read credentials: {}"));
  return DialWithCertificates(ctx, opts, *certs);
}

Result<Agent> DialWithCertificates(const ::zelk::pkg::sync::Context& ctx, const options& opts,
                                   const CertificateData& certs_in) {
  const CertificateData* certs = &certs_in;
  Agent agent;
  agent.certificates = *certs;
  // Both limits are the configured maximum; the dial's own send limit of 1 GiB comes after and
  // wins, so only the receive limit holds.
  const int max =
      opts.maxGRPCMMessageSize > INT32_MAX ? INT32_MAX : static_cast<int>(opts.maxGRPCMMessageSize);
  auto conn = client::DialContext(
      ctx, fmt::format("127.0.0.1:{}", opts.port),
      {client::WithMaxCallRecvMsgSize(max), client::WithMaxCallSendMsgSize(max)}, certs->CaPublic,
      certs->ClientPublic, certs->ClientPrivate);
  if (!conn) return Fail(Wrapf(conn.error(), "failed to connect to server: {}"));
  agent.conn = *conn;
  agent.client = client::NewClient(*conn);
  return agent;
}

std::shared_ptr<AgentClient> NewAgentClient(std::shared_ptr<::grpc::Channel> conn) {
  return client::NewClient(std::move(conn));
}

::zelk::pkg::log::Entry WithStatusFields(const ::zelk::pkg::log::Entry& entry, const Error& err) {
  if (!::zelk::grpchan::IsStatus(err)) return entry;
  const auto code = ::zelk::grpchan::CodeOf(err);
  const std::string message = ::zelk::grpchan::MessageOf(err);
  return entry.With("status_message", message)
      .With("status_details", ::zelk::pkg::value::Value(::zelk::pkg::value::List{}))
      .With("proto_code", static_cast<int64_t>(code))
      .With("proto_details", ::zelk::pkg::value::Value(::zelk::pkg::value::List{}))
      .With("proto_message", message);
}

}  // namespace zelk::holt_plugin_lib::pkg::holt::internal
