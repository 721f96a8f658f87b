// The text of an RPC failure as every client of the daemon reports it:
// "rpc error: code = <Code> desc = <message>", with the code's name in its camel-case form
// ("DeadlineExceeded", "Unavailable").
//
//   ::grpc::Status st = stub->Call(&ctx, request, &reply);
//   if (!st.ok()) return Fail(RPCError(st));
#pragma once

#include <string_view>

#include <grpcpp/support/status.h>

#include "pkg/errors/errors.h"

namespace zelk::grpc::common {

// "OK", "Canceled", "Unknown", "InvalidArgument", "DeadlineExceeded", ...; "Code(<n>)" for a
// number outside the known codes.
std::string CodeName(::grpc::StatusCode code);

// "rpc error: code = <CodeName> desc = <error message>".
Error RPCError(const ::grpc::Status& status);

}  // namespace zelk::grpc::common
