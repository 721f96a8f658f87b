#include "control/v2/plugin/management/instance.h"

#include <utility>

#include "pkg/fileutils/fileutils.h"
#include "pkg/stringutils/stringutils.h"

namespace zelk::control::v2::plugin::management {

using core::plugin::PluginType;
using pkg::stringutils::SanitizeString;

Instance::Instance(data::PluginBase base, core::plugin::RuntimeKind kind, bool with_monitor)
    : base_(std::move(base)) {
  // With a handshake given, its identity names the instance; the base answers from it.
  logF_ = pkg::log::Entry()
              .With("_module", "plugin")
              .With("plugin-name", SanitizeString(base_.Name()))
              .With("plugin-type", SanitizeString(base_.TypeName()))
              .With("plugin-runtime", SanitizeString(core::plugin::String(kind)))
              .With("plugin-version", SanitizeString(base_.Version().String()));
  if (with_monitor) {
    const auto details = base_.PluginDetails();
    healthCheckMonitor_ = std::make_unique<healthcheck::DefaultHealthCheckMonitor>(
        details ? details->PluginsHealthCheckMaxTotalFailures : 0,
        details ? details->PluginsHealthCheckMaxConsecutiveFailures : 0);
  }
}

core::plugin::PluginKey Instance::Key() const {
  const PluginType type = core::plugin::ToPluginType(TypeName()).value_or(PluginType::kInvalid);
  return core::plugin::PluginKey(type, pkg::fileutils::SanitizeFilename(Name()), Version(),
                                 RuntimeKind());
}

Result<> Instance::HandleHealthCheck(const Result<>& ping) {
  if (!healthCheckMonitor_) return {};
  return healthCheckMonitor_->HandleHealthCheck(ping);
}

bool startHandOver::Finish(Result<> outcome) {
  std::lock_guard lock(mu_);
  if (abandoned_) return false;
  outcome_ = std::move(outcome);
  cv_.notify_all();
  return true;
}

std::optional<Result<>> startHandOver::Wait(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return outcome_.has_value(); })) {
    abandoned_ = true;
    return std::nullopt;
  }
  return std::move(*outcome_);
}

}  // namespace zelk::control::v2::plugin::management
