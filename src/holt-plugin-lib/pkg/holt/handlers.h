// The component's side of a Plugin: what it does with configuration results and records,
// settings, health checks and messages of its own content types. NewPlugin installs the defaults
// below; options replace them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "holt-api-public/holt-client/messages/health_check.pb.h"
#include "holt-plugin-lib/pkg/holt/records.h"
#include "jex/jex.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"

namespace zelk::holt_plugin_lib::pkg::holt {

using HealthCheckResponse = ::quorvel::holtclient::messages::HealthCheckResponse;

// Called by the sync task and by the replay inside Start, possibly at the same time: an
// implementation must allow that, and must not call SaveConfiguration during the replay.
class SyncConfigHandler {
 public:
  virtual ~SyncConfigHandler() = default;
  // Whether the record changed what the component runs.
  virtual Result<bool> ProcessRecord(const ::zelk::pkg::sync::Context& ctx,
                                     const ConfigurationRecord& record) = 0;
  // Whether the result as a whole changed it; an error skips the result's records.
  virtual Result<bool> ProcessResult(const ::zelk::pkg::sync::Context& ctx,
                                     const SyncConfigurationResult& result) = 0;
};

class RefreshSettingsHandler {
 public:
  virtual ~RefreshSettingsHandler() = default;
  virtual Result<> ProcessSettings(const ::zelk::pkg::sync::Context& ctx,
                                   const std::shared_ptr<Settings>& settings) = 0;
};

class HealthCheckHandler {
 public:
  virtual ~HealthCheckHandler() = default;
  virtual Result<HealthCheckResponse> HealthCheck(const ::zelk::pkg::sync::Context& ctx) = 0;
};

// Called on the message reader's thread, one message at a time: a slow handler holds back the
// messages after it.
using MessageHandler =
    std::function<void(const ::zelk::pkg::sync::Context& ctx, const jex::JexMessage& msg)>;

// Reports no change and no error.
class defaultSyncConfigHandler final : public SyncConfigHandler {
 public:
  Result<bool> ProcessRecord(const ::zelk::pkg::sync::Context&,
                             const ConfigurationRecord&) override {
    return false;
  }
  Result<bool> ProcessResult(const ::zelk::pkg::sync::Context&,
                             const SyncConfigurationResult&) override {
    return false;
  }
};

class defaultRefreshSettingsHandler final : public RefreshSettingsHandler {
 public:
  Result<> ProcessSettings(const ::zelk::pkg::sync::Context&,
                           const std::shared_ptr<Settings>&) override {
    return {};
  }
};

// "Not implemented", not healthy, status unspecified, stamped with the current Unix time.
class defaultHealthCheckHandler final : public HealthCheckHandler {
 public:
  Result<HealthCheckResponse> HealthCheck(const ::zelk::pkg::sync::Context& ctx) override;
};

// The two sides of calls carried in jex messages, as the dispatch sees them: each says whether a
// message was meant for it.
class RPCService {
 public:
  virtual ~RPCService() = default;
  virtual Result<bool> HandleRequest(const ::zelk::pkg::sync::Context& ctx,
                                     jex::JexMessage* msg) = 0;
};

class RPCClient {
 public:
  virtual ~RPCClient() = default;
  virtual Result<bool> HandleResponse(const ::zelk::pkg::sync::Context& ctx,
                                      jex::JexMessage* msg) = 0;
};

}  // namespace zelk::holt_plugin_lib::pkg::holt
