// Text forms of the enumerations of the holt payload messages. A number the enumeration does not
// name prints as the number, so a status from a newer service still shows up in a log line:
//
//   StatusCodeText(253);  // "STATUS_CODE_CRITICAL"
//   StatusCodeText(15);   // "15"
#pragma once

#include <string>

namespace quorvel::holtclient::messages {

std::string StatusCodeText(int value);
std::string LogsCollectionScopeText(int value);

}  // namespace quorvel::holtclient::messages
