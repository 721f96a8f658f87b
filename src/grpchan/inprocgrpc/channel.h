// The in-process channel: gRPC calls between two parts of one process, without a network, a
// transport or any encoding. One object is both a service registry (the serving side registers
// its implementations on it) and a client connection (stubs call it), so that the generated code
// runs on it exactly as over TCP.
//
//   auto ch = std::make_shared<inprocgrpc::Channel>();
//   ch->SetHandlersExpectations(2);          // announce, then hand the channel over at once
//   give_to_daemon(ch);
//   pluginrpc::RegisterHandlerCollector(*ch, collector);   // the daemon's calls wait for these
//   pluginrpc::RegisterHandlerController(*ch, controller);
//
// Each message crosses as a deep copy made by the channel's cloner (ProtoCloner by default): the
// handler never holds the caller's request and the caller never holds the handler's response
// object. Every call and every stream runs its handler on a thread of its own, taken from the warm
// HandlerPool. The handler's context has the caller's deadline and cancellation, the caller's
// outgoing metadata as incoming metadata and the peer "inproc" / "0", and none of the caller's
// other values. A call made before the announced services are all registered waits for them, or
// for the end of its own context.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "grpchan/channel.h"
#include "grpchan/inprocgrpc/cloner.h"
#include "pkg/sync/signal.h"

namespace zelk::grpchan::inprocgrpc {

// A registered service: its description and the implementation, found as the description's
// handler type (`impl`), kept alive by `keep`.
struct HandlerEntry {
  const ServiceDesc* desc = nullptr;
  void* impl = nullptr;
  std::shared_ptr<Service> keep{};
};

// Service name to registered service; no two entries share a name.
class HandlerMap {
 public:
  Result<> RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> impl);
  // std::nullopt when no service of that name is registered.
  std::optional<HandlerEntry> QueryService(std::string_view name) const;
  void ForEach(const std::function<void(const ServiceDesc&, const HandlerEntry&)>& visit) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, HandlerEntry, Hash, std::equal_to<>> entries_;
};

// "/<service>/<method>" split; a method without a leading "/" gets one.
struct MethodName {
  std::string full;  // with the leading "/"
  size_t slash = 0;  // the "/" after the service name in `full`, or npos

  std::string_view service() const;
  std::string_view method() const;
};
MethodName ParseMethod(std::string_view method);

const MethodDesc* FindUnaryMethod(std::string_view name, const std::vector<MethodDesc>& methods);
const StreamDesc* FindStreamingMethod(std::string_view name,
                                      const std::vector<StreamDesc>& streams);

// The peer of every in-process call: address network "inproc", text "0", no local address,
// authentication type "inproc".
const Peer& InProcessPeer();

// The handler's context for a call made with `client_ctx`: its deadline and cancellation, none of
// its values, its outgoing metadata as incoming metadata, and the in-process peer.
pkg::sync::Context MakeServerContext(const pkg::sync::Context& client_ctx);

struct ReadSpins;

class Channel final : public grpchan::Channel, public ServiceRegistry {
 public:
  Channel();

  // Adds `count` to the services still expected; every lookup waits until none is.
  void SetHandlersExpectations(int count);
  // Registers under the write lock, then counts the expectations down by one (never below zero).
  Result<> RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> impl) override;
  // Waits until no service is expected or `ctx` ends (its error, as a status), then looks the
  // name up: std::nullopt when not registered.
  Result<std::optional<HandlerEntry>> QueryService(const pkg::sync::Context& ctx,
                                                   std::string_view name) const;

  // Set before the channel is shared; they return the channel so that they chain.
  Channel& WithServerUnaryInterceptor(UnaryServerInterceptor interceptor);
  Channel& WithServerStreamInterceptor(StreamServerInterceptor interceptor);
  Channel& WithCloner(std::shared_ptr<const Cloner> cloner);

  Result<> Invoke(const pkg::sync::Context& ctx, std::string_view method, const Message* request,
                  Message* response, const CallOptionList& opts) override;
  Result<std::unique_ptr<ClientStream>> NewStream(const pkg::sync::Context& ctx,
                                                  const StreamDesc& desc, std::string_view method,
                                                  const CallOptionList& opts) override;

 private:
  struct Setup;
  // The call set-up shared by Invoke and NewStream: options, peer, credentials, service lookup.
  Result<Setup> SetUp(const pkg::sync::Context& ctx, std::string_view method,
                      const CallOptionList& opts, const Message* request, bool unary) const;
  const Cloner& cloner() const { return cloner_ ? *cloner_ : DefaultCloner(); }

  mutable std::shared_mutex handlers_mu_;
  std::optional<HandlerMap> handlers_;

  // The count of services still expected; `expectations_zero_` closes when it reaches zero and
  // is replaced when it rises again.
  mutable std::mutex expectations_mu_;
  std::atomic<int> expectations_{0};
  pkg::sync::Signal expectations_zero_;

  std::shared_ptr<const UnaryServerInterceptor> unary_interceptor_;
  std::shared_ptr<const StreamServerInterceptor> stream_interceptor_;
  std::shared_ptr<const Cloner> cloner_;
  // What the readers of this channel's streams learnt about their waits.
  const std::shared_ptr<ReadSpins> read_spins_;
};

}  // namespace zelk::grpchan::inprocgrpc
