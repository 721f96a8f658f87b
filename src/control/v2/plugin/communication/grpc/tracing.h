// The request tracing of every call plugin control v2 makes to a plugin of API v2. At trace level
// a call logs "Will do gRPC call" when it starts and "Done gRPC call" on every way out, both with
// the call's operation ("request"), an identifier of 8 hexadecimal digits ("request-id"), the
// transport ("grpc-transport") and the connection's state; below trace level nothing is built.
//
//   CallTrace trace("Ping", *conn);
//   auto r = client->Ping(ctx, {}, {});
//   if (!r) trace.SetError(r.error());   // logged when `trace` goes
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "control/v2/plugin/communication/grpc/client_conn.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

namespace zelk::control::v2::plugin::communication::grpc {

// A fresh request identifier: the first 8 lower-case hexadecimal digits of the SHA-256 digest of
// the decimal text of a random integer from [0, 2^63 - 1).
std::string NewRequestID();

class CallTrace {
 public:
  // Logs the start when the daemon's logger is at trace level; otherwise does nothing at all.
  CallTrace(std::string_view request, ClientConn& conn);
  // Logs the end with the state of the connection now, the duration, the response and the error
  // given so far.
  ~CallTrace();
  CallTrace(const CallTrace&) = delete;
  CallTrace& operator=(const CallTrace&) = delete;

  bool active() const { return active_; }
  // The response's text, for "grpc-resp".
  void SetResponse(std::string text) {
    if (active_) response_ = std::move(text);
  }
  void SetError(const Error& err) {
    if (active_) error_ = err;
  }

 private:
  bool active_ = false;
  ClientConn* conn_ = nullptr;
  pkg::log::Entry entry_;
  std::chrono::steady_clock::time_point start_;
  std::optional<std::string> response_;
  std::optional<Error> error_;
};

}  // namespace zelk::control::v2::plugin::communication::grpc
