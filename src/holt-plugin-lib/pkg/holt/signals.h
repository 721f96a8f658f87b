// The process-wide watch of SIGHUP, SIGTERM and SIGINT that running Plugins share: one handler
// writes each signal to a pipe, whichever thread of the process it reaches (gRPC's own threads
// included), and one reader thread hands it to every current subscriber. While nobody subscribes
// the signals have the dispositions they had before the first subscription.
#pragma once

#include <memory>

#include "pkg/errors/errors.h"
#include "pkg/sync/channel.h"

namespace zelk::holt_plugin_lib::pkg::holt::internal {

class SignalSubscription {
 public:
  // The handler is in place when this returns.
  static Result<std::unique_ptr<SignalSubscription>> Subscribe();
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  // Receives the number of the first signal that arrives (later ones are dropped).
  const ::zelk::pkg::sync::Channel<int>& Signals() const { return signals_; }

 private:
  explicit SignalSubscription(::zelk::pkg::sync::Channel<int> ch) : signals_(std::move(ch)) {}
  ::zelk::pkg::sync::Channel<int> signals_;
};

}  // namespace zelk::holt_plugin_lib::pkg::holt::internal
