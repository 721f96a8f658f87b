/*
 * Turns a gRPC status into the project's Error by naming its code and joining that name with the
 * status message in one fixed sentence. RPCError takes the name from CodeName, so a spelling
 * changed in the switch changes the text of errors built from that code.
 */
#include "grpc/common/rpc_error.h"

#include <string>

namespace zelk::grpc::common {

std::string CodeName(::grpc::StatusCode code) {
  switch (code) {
    case ::grpc::StatusCode::OK:
      return "OK";
    // Spelled with one "l", unlike the enumerator; the tests compare the exact text.
    case ::grpc::StatusCode::CANCELLED:
      return "Canceled";
    case ::grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case ::grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case ::grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case ::grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case ::grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case ::grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case ::grpc::StatusCode::ABORTED:
      return "Aborted";
    case ::grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case ::grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case ::grpc::StatusCode::INTERNAL:
      return "Internal";
    case ::grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case ::grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case ::grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    // A status may hold an integer that matches no enumerator; 42 gives "Code(42)", so the number
    // still reaches the reader.
    default:
      return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

// Does not test for success: an OK status gives an error reading "code = OK", so check status.ok()
// first.
Error RPCError(const ::grpc::Status& status) {
  return Errorf("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                status.error_message());
}

}  // namespace zelk::grpc::common
