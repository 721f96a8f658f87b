#include "control/v2/plugin/action/action.h"

namespace zelk::control::v2::plugin::action {

std::string_view String(TaskAttachmentStatus s) {
  switch (s) {
    case TaskAttachmentStatus::TaskAttachmentStatusUnknown:
      return "TaskAttachmentStatusUnknown";
    case TaskAttachmentStatus::TaskAttachmentStatusNotYetAttached:
      return "TaskAttachmentStatusNotYetAttached";
    case TaskAttachmentStatus::TaskAttachmentStatusDetached:
      return "TaskAttachmentStatusDetached";
    case TaskAttachmentStatus::TaskAttachmentStatusAttached:
      return "TaskAttachmentStatusAttached";
  }
  return "TaskAttachmentStatusInvalid";
}

const Error& ErrWrongPluginType() {
  static const Error& e = *new Error("This action does not make sense for this plugin type");
  return e;
}

const Error& ErrInvalidPluginType() {
  static const Error& e = *new Error("invalid plugin type");
  return e;
}

const Error& ErrImplementMe() {
  static const Error& e = *new Error("implement me");
  return e;
}

bool IsKnownType(core::plugin::PluginType t) {
  using core::plugin::PluginType;
  return t == PluginType::kCollector || t == PluginType::kProcessor ||
         t == PluginType::kPublisher || t == PluginType::kStreamingCollector;
}

}  // namespace zelk::control::v2::plugin::action
