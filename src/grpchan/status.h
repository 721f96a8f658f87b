// Status errors of RPC calls: a code of the gRPC standard and a message, carried by a zelk::Error
// whose text reads "rpc error: code = <Name> desc = <message>", plus the end-of-stream marker.
//
//   if (auto r = stub.Ping(ctx, req, {}); !r) {
//     if (grpchan::CodeOf(r.error()) == grpchan::Code::kUnimplemented) ...
//     log(grpchan::MessageOf(r.error()));
//   }
//
// The code survives wrapping: CodeOf looks through an error's causes.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "pkg/errors/errors.h"

namespace zelk::grpchan {

// The codes of the gRPC standard, numbered as on the wire.
enum class Code : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "OK", "Canceled", ... "Unauthenticated"; "Code(<n>)" for a number without a name.
std::string CodeName(Code code);

// A status error. A code without a name is kept as kUnknown.
Error StatusError(Code code, std::string message);

template <typename... Args>
Error StatusErrorf(Code code, fmt::format_string<Args...> f, Args&&... args) {
  return StatusError(code, fmt::format(f, std::forward<Args>(args)...));
}

// The code of the status that `err` carries (itself or a cause); kUnknown for any other error.
Code CodeOf(const Error& err);
// True when `err` or one of its causes is a status error.
bool IsStatus(const Error& err);
// The message of the status that `err` carries; the whole text of any other error.
std::string MessageOf(const Error& err);

// The marker with which a stream reports its normal end; test with err.Is(Eof()).
const Error& Eof();

// The error of an ended context as a status: DeadlineExceeded (4) or Canceled (1) with the
// context error's own text. Every other error is returned unchanged.
Error TranslateContextError(const Error& err);

}  // namespace zelk::grpchan
