#include "holt-api-public/holt-client/messages/enum_text.h"

#include <google/protobuf/descriptor.h>

#include "holt-api-public/holt-client/messages/collect_logs.pb.h"
#include "holt-api-public/holt-client/messages/health_check.pb.h"

namespace quorvel::holtclient::messages {
namespace {

std::string EnumText(const google::protobuf::EnumDescriptor* descriptor, int value) {
  const auto* named = descriptor->FindValueByNumber(value);
  return named != nullptr ? named->name() : std::to_string(value);
}

}  // namespace

std::string StatusCodeText(int value) {
  return EnumText(HealthCheckResponse_StatusCode_descriptor(), value);
}

std::string LogsCollectionScopeText(int value) {
  return EnumText(LogsCollectionScope_descriptor(), value);
}

}  // namespace quorvel::holtclient::messages
