#include "holt-plugin-lib/pkg/holt/connect.h"

namespace zelk::holt_plugin_lib::pkg::holt::internal {

Result<Agent> DialAgent(const ::zelk::pkg::sync::Context&, const options&) {
  return Fail("failed to read credentials: not available");
}

std::shared_ptr<AgentClient> NewAgentClient(std::shared_ptr<::grpc::Channel>) { return nullptr; }

::zelk::pkg::log::Entry WithStatusFields(const ::zelk::pkg::log::Entry& entry, const Error&) {
  return entry;
}

}  // namespace zelk::holt_plugin_lib::pkg::holt::internal
