// The runtime client of one task: one connection to the runtime's Unix socket and the API found
// on it.
//
//   Result<std::unique_ptr<api::Client>> cli =
//       New(cfg.Address, cfg.Timeout, cfg.Insecure, NewConn);
//
// New connects within the time-out, then tries CRI v1, CRI v1alpha2 and, over the CRI API that
// answered, containerd's, all under one more deadline of the time-out: a runtime that speaks
// containerd ends with containerd's task statistics beside CRI's, one that speaks only CRI with
// CRI's and an info line. Neither CRI version answering fails New, whatever containerd says:
// "failed to initialize CRI client: <CRI's errors> and containerd as well: <containerd's>".
// Every later call has a deadline of the time-out of its own; Close ends the connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-collector-cri/api/api.h"
#include "zelk-nvutils/time/duration.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace zelk::plugins::cri::client {

// Opens the connection to `address` within the context's deadline (see NewConn).
using ConnectFunc = std::function<Result<std::shared_ptr<::grpc::Channel>>(
    const pkg::sync::Context& ctx, const std::string& address, nvutils::time::Duration timeout,
    bool insecure)>;

// Connects to "unix://<path>" or a bare path (read as "unix://<path>", with a notice that the
// form is deprecated) and waits until the connection is ready or the context ends ("context
// deadline exceeded"). "tcp://" endpoints fail with "only support unix socket endpoint", other
// schemes with "protocol \"<scheme>\" not supported"; `insecure` false fails with "grpc: no
// transport security set", since a Unix socket offers no transport security to configure.
Result<std::shared_ptr<::grpc::Channel>> NewConn(const pkg::sync::Context& ctx,
                                                 const std::string& address,
                                                 nvutils::time::Duration timeout, bool insecure);

Result<std::unique_ptr<api::Client>> New(const std::string& address,
                                         nvutils::time::Duration timeout, bool insecure,
                                         const ConnectFunc& connect);

}  // namespace zelk::plugins::cri::client
