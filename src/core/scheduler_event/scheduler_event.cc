/*
 * Gives each event record its Namespace by copying the type's own kNamespace into a new string, so
 * the text a handler reads through the base type and the constant it compares with come from one
 * definition. The record's fields play no part.
 */
#include "core/scheduler_event/scheduler_event.h"

namespace zelk::core::scheduler_event {

std::string TaskCreatedEvent::Namespace() const { return std::string(kNamespace); }
std::string TaskDeletedEvent::Namespace() const { return std::string(kNamespace); }
std::string TaskStartedEvent::Namespace() const { return std::string(kNamespace); }
std::string TaskStoppedEvent::Namespace() const { return std::string(kNamespace); }
std::string TaskEndedEvent::Namespace() const { return std::string(kNamespace); }
std::string TaskDisabledEvent::Namespace() const { return std::string(kNamespace); }
std::string PluginsUnsubscribedEvent::Namespace() const { return std::string(kNamespace); }
std::string MetricCollectedEvent::Namespace() const { return std::string(kNamespace); }
std::string MetricCollectionFailedEvent::Namespace() const { return std::string(kNamespace); }

}  // namespace zelk::core::scheduler_event
