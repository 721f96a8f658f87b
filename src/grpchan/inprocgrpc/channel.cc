/*
 * Routes a call by its "/service/method" name to an implementation registered in the same process,
 * and hands it on to run as a unary call or a stream. Registration fills a name map and counts
 * down the announced services; a lookup passes that gate before it reads the map. Invoke and
 * NewStream share one set-up path that settles options, credentials, the registered entry and the
 * cloner, so both fail with the same statuses before a handler is started. Two locks guard the
 * shared state, one for the map and one for the gate, and they are never held together.
 */
#include "grpchan/inprocgrpc/channel.h"

#include <google/protobuf/message.h>

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>
#include <utility>

#include "grpchan/handler_pool.h"
#include "grpchan/inprocgrpc/stream.h"
#include "grpchan/inprocgrpc/unary.h"
#include "grpchan/spin.h"
#include "grpchan/status.h"
#include "pkg/sync/select.h"

namespace zelk::grpchan::inprocgrpc {

namespace sync = pkg::sync;

namespace {

// The demangler allocates its result with malloc, so the text is copied into `name` before it is
// freed. When demangling fails the mangled name is returned, and freeing a null pointer is
// harmless.
std::string TypeName(const Service& impl) {
  const char* mangled = typeid(impl).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

}  // namespace

// The map keeps the address of `desc`, so the description must outlive it. `typed` points into the
// object that `impl` owns, which is why the entry holds both. A null `impl`, a description without
// a cast and a cast that yields null all end in the same error.
Result<> HandlerMap::RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> impl) {
  void* typed =
      impl && desc.handler_type.cast != nullptr ? desc.handler_type.cast(impl.get()) : nullptr;
  if (typed == nullptr) {
    const std::string type = impl ? TypeName(*impl) : "<nil>";
    return Failf("service {}: handler of type {} does not satisfy {}", desc.service_name, type,
                 desc.handler_type.name);
  }
  // A duplicate name leaves the first entry in place. `impl` has already been moved into the
  // temporary entry by then, so a rejected registration drops its reference.
  auto [it, added] = entries_.try_emplace(std::string(desc.service_name),
                                          HandlerEntry{&desc, typed, std::move(impl)});
  if (!added) return Failf("service {}: handler already registered", desc.service_name);
  return {};
}

// The result is a copy that shares ownership of the implementation, so it stays usable after the
// caller releases the lock that guards the map.
std::optional<HandlerEntry> HandlerMap::QueryService(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void HandlerMap::ForEach(
    const std::function<void(const ServiceDesc&, const HandlerEntry&)>& visit) const {
  for (const auto& [name, entry] : entries_) visit(*entry.desc, entry);
}

// "s/m" and "/s/m" both give full "/s/m" and slash 2. The search starts at index 1 to skip the
// leading "/"; "/s" has no second one and gives npos.
MethodName ParseMethod(std::string_view method) {
  MethodName out;
  out.full.reserve(method.size() + 1);
  if (!method.starts_with('/')) out.full.push_back('/');
  out.full.append(method);
  out.slash = out.full.find('/', 1);
  return out;
}

// For "/a.B/Do", slash is 4 and the service is the 3 characters from index 1, "a.B". The view
// points into `full`, so it must not outlive this object.
std::string_view MethodName::service() const {
  const std::string_view f(full);
  return slash == std::string::npos ? f.substr(1) : f.substr(1, slash - 1);
}

// Everything after the second "/" counts, so "/a/b/c" has the method "b/c". Without a second "/"
// the result is empty.
std::string_view MethodName::method() const {
  return slash == std::string::npos ? std::string_view() : std::string_view(full).substr(slash + 1);
}

const MethodDesc* FindUnaryMethod(std::string_view name, const std::vector<MethodDesc>& methods) {
  for (const MethodDesc& m : methods) {
    if (m.method_name == name) return &m;
  }
  return nullptr;
}

const StreamDesc* FindStreamingMethod(std::string_view name,
                                      const std::vector<StreamDesc>& streams) {
  for (const StreamDesc& s : streams) {
    if (s.stream_name == name) return &s;
  }
  return nullptr;
}

const Peer& InProcessPeer() {
  static const Peer* peer = new Peer{.addr = Addr{.network = "inproc", .address = "0"},
                                     .local_addr = std::nullopt,
                                     .auth_type = "inproc"};
  return *peer;
}

// The metadata is read from `client_ctx` because `ctx` has already lost its values. The incoming
// metadata and the peer are added after the stripping, or they would be removed with the rest.
sync::Context MakeServerContext(const sync::Context& client_ctx) {
  sync::Context ctx = sync::WithoutValues(client_ctx);
  if (const Metadata* md = FromOutgoingContext(client_ctx)) ctx = NewIncomingContext(ctx, *md);
  return NewPeerContext(ctx, InProcessPeer());
}

Channel::Channel() : read_spins_(std::make_shared<ReadSpins>()) {}

void Channel::SetHandlersExpectations(int count) {
  if (count <= 0) return;
  std::lock_guard lock(expectations_mu_);
  // A fresh signal is made only when the count rises from zero. Announcing 3 more while 2 are
  // pending keeps the same signal, so callers already waiting on it wait for all 5.
  if (expectations_.load(std::memory_order_relaxed) == 0) expectations_zero_ = sync::Signal();
  expectations_.fetch_add(count, std::memory_order_release);
}

// The entry goes into the map before the count drops, so a caller let through by the last
// registration finds that service.
Result<> Channel::RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> impl) {
  Result<> registered;
  {
    std::unique_lock lock(handlers_mu_);
    if (!handlers_) handlers_.emplace();
    registered = handlers_->RegisterService(desc, std::move(impl));
  }
  // Counted down also after a failed registration, so that callers are not kept waiting for a
  // service that will never come; registrations beyond the announced count leave it at zero.
  std::lock_guard lock(expectations_mu_);
  // fetch_sub returns the value before the subtraction, so 1 means that this call brought the
  // count to zero and must wake the waiters.
  if (expectations_.load(std::memory_order_relaxed) > 0 &&
      expectations_.fetch_sub(1, std::memory_order_release) == 1) {
    expectations_zero_.Close();
  }
  return registered;
}

Result<std::optional<HandlerEntry>> Channel::QueryService(const sync::Context& ctx,
                                                          std::string_view name) const {
  // Once nothing is expected, lookups skip the mutex and the signal. The acquire load pairs with
  // the release in the countdown.
  if (expectations_.load(std::memory_order_acquire) > 0) {
    sync::Signal zero;
    {
      std::lock_guard lock(expectations_mu_);
      zero = expectations_zero_;
      // The count may have reached zero between the first check and taking the lock; there is then
      // nothing to wait for.
      if (expectations_.load(std::memory_order_relaxed) == 0) zero.Close();
    }
    if (!zero.IsClosed()) sync::Select().Closed(zero).Done(ctx).Run();
    // The signal is tested rather than the context, so a call whose context ends just as the last
    // service arrives still goes on to the lookup. If the signal is still open, the wait ended
    // through the context, so its error is set.
    if (!zero.IsClosed()) return Fail(TranslateContextError(*ctx.Err()));
  }
  std::shared_lock lock(handlers_mu_);
  if (!handlers_) return std::nullopt;
  return handlers_->QueryService(name);
}

// The setters take no lock, while calls read these fields without one; changing them during a call
// would be a data race.
Channel& Channel::WithServerUnaryInterceptor(UnaryServerInterceptor interceptor) {
  unary_interceptor_ = std::make_shared<const UnaryServerInterceptor>(std::move(interceptor));
  return *this;
}

Channel& Channel::WithServerStreamInterceptor(StreamServerInterceptor interceptor) {
  stream_interceptor_ = std::make_shared<const StreamServerInterceptor>(std::move(interceptor));
  return *this;
}

Channel& Channel::WithCloner(std::shared_ptr<const Cloner> cloner) {
  cloner_ = std::move(cloner);
  return *this;
}

// What a call needs once set-up succeeded: exactly one of `method` and `stream` is set, pointing
// into the registered description rather than into `entry`.
struct Channel::Setup {
  CallOptions copts;
  MethodName name;
  sync::Context ctx;
  HandlerEntry entry;
  const MethodDesc* method = nullptr;
  const StreamDesc* stream = nullptr;
  std::shared_ptr<const Cloner> cloner;
};

Result<Channel::Setup> Channel::SetUp(const sync::Context& ctx, std::string_view method,
                                      const CallOptionList& opts, const Message* request,
                                      bool unary) const {
  Setup s;
  s.copts = GetCallOptions(opts);
  s.copts.SetPeer(InProcessPeer());
  // Checked before credentials and lookup, so that a call without a request does not wait for
  // services. Streams pass null here by design.
  if (unary && request == nullptr) {
    return Fail(StatusError(Code::kInternal, "request message is nil"));
  }
  s.name = ParseMethod(method);
  // For "/s/m" the URI given to the credentials is "inproc:0/s/m". The lookup below uses the
  // resulting context, so its end also stops the wait for services.
  auto call_ctx = ApplyPerRPCCreds(ctx, s.copts, "inproc:0" + s.name.full, true);
  if (!call_ctx) return Fail(call_ctx.error());
  s.ctx = std::move(*call_ctx);
  auto entry = QueryService(s.ctx, s.name.service());
  if (!entry) return Fail(entry.error());
  if (!*entry) {
    return Fail(StatusErrorf(Code::kUnimplemented, "service {} not implemented", s.name.service()));
  }
  s.entry = std::move(**entry);
  // Only the list that matches the kind of call is searched: a streaming method called through
  // Invoke ends as Unimplemented, and so does a unary one opened as a stream.
  if (unary) {
    s.method = FindUnaryMethod(s.name.method(), s.entry.desc->methods);
  } else {
    s.stream = FindStreamingMethod(s.name.method(), s.entry.desc->streams);
  }
  if (s.method == nullptr && s.stream == nullptr) {
    return Fail(StatusErrorf(Code::kUnimplemented, "method {}/{} not implemented", s.name.service(),
                             s.name.method()));
  }
  // The default cloner lives for the whole process; no ownership to share.
  s.cloner =
      cloner_ ? cloner_ : std::shared_ptr<const Cloner>(std::shared_ptr<void>(), &DefaultCloner());
  return s;
}

Result<> Channel::Invoke(const sync::Context& ctx, std::string_view method, const Message* request,
                         Message* response, const CallOptionList& opts) {
  auto setup = SetUp(ctx, method, opts, request, /*unary=*/true);
  if (!setup) return Fail(setup.error());
  // `method` is non-null after a successful unary set-up, and it stays valid when `entry` is moved
  // out because it points into the description.
  return RunUnary(UnaryCallSpec{.ctx = setup->ctx,
                                .full_method = std::move(setup->name.full),
                                .entry = std::move(setup->entry),
                                .handler = setup->method->handler,
                                .interceptor = unary_interceptor_,
                                .cloner = std::move(setup->cloner)},
                  setup->copts, request, response);
}

Result<std::unique_ptr<ClientStream>> Channel::NewStream(const sync::Context& ctx,
                                                         const StreamDesc& desc,
                                                         std::string_view method,
                                                         const CallOptionList& opts) {
  auto setup = SetUp(ctx, method, opts, nullptr, /*unary=*/false);
  if (!setup) return Fail(setup.error());
  // The caller's `desc` supplies only `server_streams`; the stream description passed on is the
  // registered one, found by name.
  return StartStream(StreamCallSpec{.ctx = setup->ctx,
                                    .full_method = std::move(setup->name.full),
                                    .entry = std::move(setup->entry),
                                    .stream = setup->stream,
                                    .interceptor = stream_interceptor_,
                                    .cloner = std::move(setup->cloner),
                                    .spins = read_spins_},
                     std::move(setup->copts), desc.server_streams);
}

}  // namespace zelk::grpchan::inprocgrpc
