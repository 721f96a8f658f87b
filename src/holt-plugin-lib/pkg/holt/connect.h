// The Plugin's connection to the holt service: the credentials on standard input, the dial of
// 127.0.0.1:<port> and the client over the connection.
#pragma once

#include <memory>

#include "holt-plugin-lib/pkg/holt/plugin.h"
#include "pkg/log/log.h"

namespace zelk::holt_plugin_lib::pkg::holt::internal {

// Reads the certificates on standard input, then DialWithCertificates.
Result<Agent> DialAgent(const ::zelk::pkg::sync::Context& ctx, const options& opts);
// Dials 127.0.0.1:<port> with `certs`; what tests of the Plugin in a process of its own use.
Result<Agent> DialWithCertificates(const ::zelk::pkg::sync::Context& ctx, const options& opts,
                                   const CertificateData& certs);
std::shared_ptr<AgentClient> NewAgentClient(std::shared_ptr<::grpc::Channel> conn);
// `entry` with the fields of the RPC status that `err` carries, when it carries one.
::zelk::pkg::log::Entry WithStatusFields(const ::zelk::pkg::log::Entry& entry, const Error& err);

}  // namespace zelk::holt_plugin_lib::pkg::holt::internal
