/*
 * Ties each event type to its fixed namespace text, so a handler holding only the base event body
 * can learn which record to cast it to.
 */
#include "core/control_event/control_event.h"

namespace zelk::core::control_event {

// Inside a member function kNamespace names the constant of that function's own class, so these
// look-alike bodies return different texts. The constant is a string_view, hence the explicit
// std::string.
std::string StartPluginEvent::Namespace() const { return std::string(kNamespace); }
std::string LoadPluginEvent::Namespace() const { return std::string(kNamespace); }
std::string UnloadPluginEvent::Namespace() const { return std::string(kNamespace); }
std::string DeadAvailablePluginEvent::Namespace() const { return std::string(kNamespace); }
std::string HealthCheckSucceededEvent::Namespace() const { return std::string(kNamespace); }
std::string HealthCheckFailedEvent::Namespace() const { return std::string(kNamespace); }
std::string MaxPluginRestartsExceededEvent::Namespace() const { return std::string(kNamespace); }
std::string RestartedAvailablePluginEvent::Namespace() const { return std::string(kNamespace); }
std::string PluginSubscriptionEvent::Namespace() const { return std::string(kNamespace); }
std::string PluginUnsubscriptionEvent::Namespace() const { return std::string(kNamespace); }

}  // namespace zelk::core::control_event
