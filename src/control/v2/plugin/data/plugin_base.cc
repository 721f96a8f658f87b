/*
 * Holds a plugin's requested identity, details and handshake behind one mutex, and answers from
 * the handshake once there is one. Each getter picks its source and copies the value under the
 * lock, so no reader sees half of a replacement.
 */
#include "control/v2/plugin/data/plugin_base.h"

#include <utility>

namespace zelk::control::v2::plugin::data {

PluginBase::PluginBase(std::string name, core::plugin::PluginType typ,
                       pkg::semverutil::Version version, std::shared_ptr<core::Details> details,
                       std::shared_ptr<const Response> response)
    : name_(std::move(name)),
      typ_(typ),
      version_(std::move(version)),
      details_(std::move(details)),
      response_(std::move(response)) {}

// The members are assigned in the body because the other base's lock must be held while they are
// read; the new object needs no lock yet.
PluginBase::PluginBase(const PluginBase& other) {
  std::lock_guard lock(other.mu_);
  name_ = other.name_;
  typ_ = other.typ_;
  version_ = other.version_;
  details_ = other.details_;
  response_ = other.response_;
}

PluginBase& PluginBase::operator=(const PluginBase& other) {
  if (this == &other) return *this;
  // Copying first means that the two locks are never held together, so a = b and b = a on two
  // threads cannot deadlock.
  PluginBase copy(other);
  std::lock_guard lock(mu_);
  name_ = std::move(copy.name_);
  typ_ = copy.typ_;
  version_ = std::move(copy.version_);
  details_ = std::move(copy.details_);
  response_ = std::move(copy.response_);
  return *this;
}

std::string PluginBase::Name() const {
  std::lock_guard lock(mu_);
  return response_ ? response_->Plugin.Name : name_;
}

pkg::semverutil::Version PluginBase::Version() const {
  std::lock_guard lock(mu_);
  return response_ ? response_->Plugin.Version : version_;
}

core::plugin::PluginType PluginBase::Type() const {
  std::lock_guard lock(mu_);
  return response_ ? response_->Plugin.Type : typ_;
}

// Takes no lock itself: Type() does, and the mutex is not recursive.
std::string_view PluginBase::TypeName() const { return core::plugin::String(Type()); }

int PluginBase::InstancesLimit() const {
  std::lock_guard lock(mu_);
  return response_ ? response_->Constraints.InstancesLimit : 0;
}

int PluginBase::TasksLimit() const {
  std::lock_guard lock(mu_);
  return response_ ? response_->Constraints.TasksLimit : 0;
}

std::optional<Response> PluginBase::PluginResponse() const {
  std::lock_guard lock(mu_);
  if (!response_) return std::nullopt;
  return *response_;
}

std::optional<core::Details> PluginBase::PluginDetails() const {
  std::lock_guard lock(mu_);
  if (!details_) return std::nullopt;
  return *details_;
}

std::shared_ptr<const Response> PluginBase::ResponseRef() const {
  std::lock_guard lock(mu_);
  return response_;
}

void PluginBase::SetResponse(std::shared_ptr<const Response> response) {
  std::lock_guard lock(mu_);
  // Holders of a pointer from ResponseRef keep the old handshake alive.
  response_ = std::move(response);
}

void PluginBase::UpdateDetails(const std::function<void(core::Details&)>& change) {
  std::lock_guard lock(mu_);
  // Runs with the lock held, so `change` must not call this base's locking methods.
  if (details_) change(*details_);
}

}  // namespace zelk::control::v2::plugin::data
