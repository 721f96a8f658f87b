/*
 * Gives plugin clients one connection interface over two transports, a channel inside the process
 * or gRPC over TCP; NewClientConn chooses between them. On TCP, Begin registers a cancel function
 * for each call and End takes it out again, both under the connection's mutex. Close empties that
 * registry and cancels what was in it, so a call that finds its entry gone knows that the closing
 * ended it. In-process calls instead hold a shared lock, which makes Close wait until they return.
 * Callers can use IsGone to tell a lost connection from other errors.
 */
#include "control/v2/plugin/communication/grpc/client_conn.h"

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include <fmt/core.h>
#include <fmt/format.h>

#include "grpc/common/credentials.h"
#include "grpchan/grpcadapter/client.h"
#include "grpchan/status.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"

namespace zelk::control::v2::plugin::communication::grpc {

namespace sync = pkg::sync;
namespace log = pkg::log;

std::string_view String(ConnectivityState s) {
  switch (s) {
    case ConnectivityState::kIdle:
      return "IDLE";
    case ConnectivityState::kConnecting:
      return "CONNECTING";
    case ConnectivityState::kReady:
      return "READY";
    case ConnectivityState::kTransientFailure:
      return "TRANSIENT_FAILURE";
    case ConnectivityState::kShutdown:
      return "SHUTDOWN";
  }
  // Reached only by a value outside the enumerators.
  return "Invalid-State";
}

const Error& ErrInProcShutdown() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // being destroyed.
  static const Error& e = *new Error("transport is closing: in-process grpc shutdown");
  return e;
}

const Error& ErrConnClosing() {
  static const Error e =
      grpchan::StatusError(grpchan::Code::kCanceled, "grpc: the client connection is closing");
  return e;
}

bool IsGone(const Error& err) {
  // ErrConnClosing carries the code kCanceled, so the test for kUnavailable would miss it and it
  // needs a check of its own.
  return err.Is(ErrInProcShutdown()) || err.Is(ErrConnClosing()) ||
         grpchan::CodeOf(err) == grpchan::Code::kUnavailable;
}

namespace {

log::Entry GrpcLog() { return log::Entry().With("_module", "grpc"); }

// Runs one forwarded call, turning an exception on this thread into "panic: <crash>".
template <typename R, typename F>
R Guarded(F&& call) {
  try {
    return call();
  } catch (...) {
    // The exception stops here and becomes a failed result, so the caller handles it like any
    // other call error.
    const std::string crash = pkg::recovery::CrashText(std::current_exception());
    const log::Entry lg = GrpcLog();
    lg.With("error", crash).Warn("panic from inprocess plugin on gRPC call");
    lg.Warn(pkg::recovery::StackTrace());
    return Failf("panic: {}", crash);
  }
}

ConnectivityState FromGrpc(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE:
      return ConnectivityState::kIdle;
    case GRPC_CHANNEL_CONNECTING:
      return ConnectivityState::kConnecting;
    case GRPC_CHANNEL_READY:
      return ConnectivityState::kReady;
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return ConnectivityState::kTransientFailure;
    case GRPC_CHANNEL_SHUTDOWN:
      // Leaves the switch for the return below, which also takes in any state value not listed
      // here.
      break;
  }
  return ConnectivityState::kShutdown;
}

// A gRPC client connection over TCP. Every call runs under a context of its own that the
// connection's Close cancels, so closing ends what is in flight as the framework's own close
// does; calls hold the connection only for their own span.
class tcpConn final : public ClientConn, public std::enable_shared_from_this<tcpConn> {
 public:
  // raw_ is declared before adapter_, so it copies the pointer before adapter_'s initializer moves
  // it away. Swapping the two members would leave raw_ null.
  tcpConn(std::shared_ptr<::grpc::Channel> raw, bool secure)
      : raw_(raw), adapter_(grpchan::grpcadapter::NewClientConn(std::move(raw), secure)) {}

  Result<> Invoke(const sync::Context& ctx, std::string_view method,
                  const grpchan::Message* request, grpchan::Message* response,
                  const grpchan::CallOptionList& opts) override {
    auto call = Begin(ctx);
    if (!call) return Fail(call.error());
    // Runs without the mutex, so calls can overlap and Close can get in to cancel them.
    Result<> r = call->adapter->Invoke(call->ctx, method, request, response, opts);
    const bool closed = End(call->id);
    // Only a failure is replaced: an answer that arrived in full stays a success even if the
    // connection closed meanwhile.
    if (!r && closed) return Fail(ErrConnClosing());
    return r;
  }

  Result<std::unique_ptr<grpchan::ClientStream>> NewStream(
      const sync::Context& ctx, const grpchan::StreamDesc& desc, std::string_view method,
      const grpchan::CallOptionList& opts) override {
    auto call = Begin(ctx);
    if (!call) return Fail(call.error());
    auto stream = call->adapter->NewStream(call->ctx, desc, method, opts);
    if (!stream) {
      // No trackedStream exists to end the registration later, so a failed open has to do it here.
      const bool closed = End(call->id);
      if (closed) return Fail(ErrConnClosing());
      return Fail(stream.error());
    }
    // The stream shares ownership of the connection, so its destructor can still call End.
    // shared_from_this needs the connection to be owned by a shared_ptr, as NewClientConn makes
    // it.
    return std::make_unique<trackedStream>(shared_from_this(), call->id, std::move(*stream));
  }

  ConnectivityState GetState() override {
    std::lock_guard lock(mu_);
    if (!raw_) return ConnectivityState::kShutdown;
    // The false asks for the state without making an idle channel start to connect.
    return FromGrpc(raw_->GetState(false));
  }

  Result<> Close() override {
    std::map<uint64_t, sync::CancelCauseFunc> calls;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(ErrConnClosing());
      closed_ = true;
      // Taking the whole registry under the lock settles which calls the closing ends; End finds
      // no entry for them afterwards.
      calls.swap(calls_);
      // Calls in flight keep their own references; the connection goes with the last of them.
      adapter_.reset();
      raw_.reset();
    }
    // Cancelling happens after the mutex is released, because a cancelled call goes on to End,
    // which locks the same mutex.
    for (auto& [id, cancel] : calls) cancel(ErrConnClosing());
    return {};
  }

  std::string_view Transport() const override { return "native"; }

 private:
  struct Call {
    std::shared_ptr<grpchan::Channel> adapter;
    sync::Context ctx;
    uint64_t id = 0;
  };

  // A stream that releases its call's registration when it goes.
  class trackedStream final : public grpchan::ClientStream {
   public:
    trackedStream(std::shared_ptr<tcpConn> conn, uint64_t id,
                  std::unique_ptr<grpchan::ClientStream> inner)
        : conn_(std::move(conn)), id_(id), inner_(std::move(inner)) {}
    ~trackedStream() override {
      // The inner stream goes first, since End cancels the call context that the stream was opened
      // with.
      inner_.reset();
      conn_->End(id_);
    }
    Result<grpchan::Metadata> Header() override { return inner_->Header(); }
    grpchan::Metadata Trailer() override { return inner_->Trailer(); }
    Result<> CloseSend() override { return inner_->CloseSend(); }
    const sync::Context& Context() const override { return inner_->Context(); }
    Result<> SendMsg(const grpchan::Message* m) override { return Closing(inner_->SendMsg(m)); }
    Result<> SendMsgOwned(std::unique_ptr<grpchan::Message> m) override {
      return Closing(inner_->SendMsgOwned(std::move(m)));
    }
    Result<> RecvMsg(grpchan::Message* m) override { return Closing(inner_->RecvMsg(m)); }

   private:
    Result<> Closing(Result<> r) const {
      // Eof passes unchanged, as it marks the end of the stream. Another failure becomes
      // ErrConnClosing only when the context's cause shows that Close cancelled it.
      if (!r && !r.error().Is(grpchan::Eof()) && conn_->ClosedCall(inner_->Context())) {
        return Fail(ErrConnClosing());
      }
      return r;
    }
    std::shared_ptr<tcpConn> conn_;
    uint64_t id_;
    std::unique_ptr<grpchan::ClientStream> inner_;
  };

  Result<Call> Begin(const sync::Context& ctx) {
    std::lock_guard lock(mu_);
    // The check and the registration share one lock with Close, so a call is either refused here
    // or registered in time to be cancelled.
    if (closed_) return Fail(ErrConnClosing());
    auto [call_ctx, cancel] = sync::WithCancelCause(ctx);
    const uint64_t id = next_id_++;
    calls_.emplace(id, std::move(cancel));
    // The call gets its own reference to the adapter, which stays usable after Close has reset the
    // member.
    return Call{.adapter = adapter_, .ctx = std::move(call_ctx), .id = id};
  }

  // Drops the call's registration; true when the connection's closing ended the call.
  bool End(uint64_t id) {
    sync::CancelCauseFunc cancel;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(id);
      // Each call ends its registration once, so a missing entry means that Close took it, and
      // closed_ is then true.
      if (it == calls_.end()) return closed_;
      // Moved out so that the cancel function runs after the mutex is released.
      cancel = std::move(it->second);
      calls_.erase(it);
    }
    // Releases the call context's registration with its parent.
    cancel(std::nullopt);
    return false;
  }

  static bool ClosedCall(const sync::Context& ctx) {
    auto cause = ctx.Cause();
    return cause && cause->Is(ErrConnClosing());
  }

  std::mutex mu_;
  std::shared_ptr<::grpc::Channel> raw_;
  std::shared_ptr<grpchan::Channel> adapter_;
  bool closed_ = false;
  // Ids only count up, so a late End cannot hit the entry of a newer call.
  uint64_t next_id_ = 0;
  std::map<uint64_t, sync::CancelCauseFunc> calls_;
};

}  // namespace

Result<> channel::Invoke(const sync::Context& ctx, std::string_view method,
                         const grpchan::Message* request, grpchan::Message* response,
                         const grpchan::CallOptionList& opts) {
  // Held shared for the whole call: calls run side by side, but Close waits for them and must not
  // be called from inside one on the same thread.
  std::shared_lock lock(mu_);
  if (!ch_) return Fail(ErrInProcShutdown());
  return Guarded<Result<>>([&] { return ch_->Invoke(ctx, method, request, response, opts); });
}

Result<std::unique_ptr<grpchan::ClientStream>> channel::NewStream(
    const sync::Context& ctx, const grpchan::StreamDesc& desc, std::string_view method,
    const grpchan::CallOptionList& opts) {
  // Covers only the opening; the lock is released before the caller uses the stream.
  std::shared_lock lock(mu_);
  if (!ch_) return Fail(ErrInProcShutdown());
  return Guarded<Result<std::unique_ptr<grpchan::ClientStream>>>(
      [&] { return ch_->NewStream(ctx, desc, method, opts); });
}

ConnectivityState channel::GetState() {
  std::shared_lock lock(mu_);
  // There is nothing to connect in process, so holding the channel is the same as being ready.
  return ch_ ? ConnectivityState::kReady : ConnectivityState::kShutdown;
}

Result<> channel::Close() {
  // Declared outside the locked block, so if this is the last reference, the channel is destroyed
  // after the lock is released. Closing again moves a null pointer and succeeds too.
  std::shared_ptr<grpchan::Channel> dropped;
  {
    std::unique_lock lock(mu_);
    dropped = std::move(ch_);
  }
  return {};
}

::zelk::grpc::common::GRPCSecurity securityFromDetails(const core::Details& details) {
  std::vector<std::string> ca_paths;
  if (!details.CACertPaths.empty()) {
    std::string_view rest = details.CACertPaths;
    // Splits at colons: "/a:/b" gives "/a" and "/b". In the last part no colon is found, and
    // substr up to npos takes the rest. An empty setting skips the loop and so gives no path
    // rather than one empty path.
    for (;;) {
      const size_t colon = rest.find(':');
      ca_paths.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return ::zelk::grpc::common::SecurityTLSExtended(details.CertPath, details.KeyPath,
                                                   ::zelk::grpc::common::SecureSide::kClient,
                                                   std::move(ca_paths));
}

Result<std::shared_ptr<ClientConn>> NewClientConn(std::shared_ptr<grpchan::Channel> inproc,
                                                  const data::PluginBase& plugin) {
  const log::Entry lg = GrpcLog();
  // An in-process channel takes precedence, and the plugin's address and TLS details are then not
  // read.
  if (inproc) {
    if (lg.Enabled(log::Level::kDebug)) {
      lg.Debugf("Binding to inproc gRPC channel: {}",
                fmt::format("&grpc.channel{{ch:{}, mu:sync.RWMutex{{}}}}", fmt::ptr(inproc.get())));
    }
    return std::make_shared<channel>(std::move(inproc));
  }
  const auto response = plugin.ResponseRef();
  // The address comes from the plugin's response, so without one there is nothing to dial.
  if (!response) return Fail("not enough data to establish new connection");
  const std::string address = fmt::format("{}:{}", response->GRPC.IP, response->GRPC.Port);
  lg.With("grpc-address", address).Debug("Establishing new connection for gRPC communication");

  std::shared_ptr<::grpc::ChannelCredentials> creds;
  bool secure = false;
  if (auto details = plugin.PluginDetails(); details && details->TLSEnabled) {
    auto built = ::zelk::grpc::common::BuildCredentials(securityFromDetails(*details));
    if (!built) return Fail(Wrapf(built.error(), "invalid tls credentials: {}"));
    creds = built->Channel();
    secure = creds != nullptr;
  }
  if (!creds) creds = ::grpc::InsecureChannelCredentials();
  ::grpc::ChannelArguments args;
  // Turns off gRPC's own retries, so a failed call comes back to the caller instead of being
  // repeated beneath it.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  std::shared_ptr<::grpc::Channel> raw;
  try {
    // Creating a channel does not connect yet, so an unreachable address shows up in later calls,
    // not here.
    raw = ::grpc::CreateCustomChannel(address, creds, args);
  } catch (const std::exception& e) {
    return Failf("unable to create client connection to {}: {}", address, e.what());
  }
  if (!raw) return Failf("unable to create client connection to {}", address);
  return std::make_shared<tcpConn>(std::move(raw), secure);
}

}  // namespace zelk::control::v2::plugin::communication::grpc
