// Runtime messages as JSON documents, the form the collector flattens into metrics.
//
//   Result<std::string> doc = MessageJSON(reply.stats());
//   // {"cpu":{"timestamp":1700000000000000000,"usage_core_nano_seconds":{"value":1234}},...}
//
// Members are named by the fields as the message definitions write them (snake case); a field at
// its zero value, an empty list and an empty map are left out, while a sub-message that is set
// is written even when it is empty. 64-bit integers are JSON numbers, enumerations their numbers
// and map keys sorted; a field of raw bytes fails the encoding. A google.protobuf.Any is written as
// the message it holds, found by its type name among the messages this program knows.
#pragma once

#include <memory>
#include <string>

#include "pkg/errors/errors.h"

namespace google::protobuf {
class Any;
class Message;
}  // namespace google::protobuf

namespace zelk::plugins::cri::cri {

Result<std::string> MessageJSON(const google::protobuf::Message& message);

// The message an Any holds, decoded by its type name (the text after the type URL's last "/",
// or the whole URL when it has none: containerd writes bare names such as
// "io.containerd.cgroups.v1.Metrics"). Fails for a type this program does not know or bytes
// that do not decode.
Result<std::unique_ptr<google::protobuf::Message>> UnpackAny(const google::protobuf::Any& any);

}  // namespace zelk::plugins::cri::cri
