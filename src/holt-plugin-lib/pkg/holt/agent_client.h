// The five operations of the holt service that the Plugin uses, over one connection. The
// connection's implementation is the holt client package's Client; the Plugin's own tests give
// it an in-memory one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "holt-plugin-lib/pkg/holt/records.h"
#include "jex/jex.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"

namespace zelk::holt_plugin_lib::pkg::holt {

struct KETParams {
  std::string KETBaseURL;
  std::string KETHOLTURL;
  std::string KETOTELURL;
  std::string AccessToken;
  std::string IDToken;
  std::string HOLTClientID;
};

class AgentClient {
 public:
  using Handler = std::function<void(const ::zelk::pkg::sync::Context&, const jex::JexMessage&)>;
  virtual ~AgentClient() = default;
  // Runs until the service ends the stream (no error) or the stream fails; `handler` is called on
  // the calling thread for each message.
  virtual Result<> GetMessages(const ::zelk::pkg::sync::Context& ctx, const Handler& handler) = 0;
  virtual Result<std::shared_ptr<KETParams>> GetKETParams(
      const ::zelk::pkg::sync::Context& ctx) = 0;
  virtual Result<std::shared_ptr<Settings>> GetSettings(const ::zelk::pkg::sync::Context& ctx) = 0;
  virtual Result<> SendMessage(const ::zelk::pkg::sync::Context& ctx,
                               const jex::JexMessage& msg) = 0;
  virtual Result<SyncConfigurationResult> SyncConfiguration(const ::zelk::pkg::sync::Context& ctx,
                                                            int64_t revision) = 0;
};

}  // namespace zelk::holt_plugin_lib::pkg::holt
