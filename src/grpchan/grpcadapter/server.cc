/*
 * Serves grpchan service descriptions on a gRPC callback server. The registry turns each
 * description into an AdapterService, whose methods create one Reactor per incoming call. The
 * Reactor builds the handler's context and posts Serve to the handler pool; the handler then
 * blocks in CallState operations, which start a gRPC operation and sleep until the matching
 * callback wakes them. Finish ends the call, after which gRPC reports OnDone and the Reactor
 * deletes itself. Services are registered first and then added to a builder, and the registry must
 * outlive the server built from it.
 */
#include "grpchan/grpcadapter/server.h"

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>

#include <cxxabi.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>

#include "grpchan/grpcadapter/convert.h"
#include "grpchan/handler_pool.h"
#include "grpchan/status.h"
#include "grpchan/transport_stream.h"

namespace zelk::grpchan::grpcadapter {

namespace {

namespace sync = pkg::sync;
using ::google::protobuf::Message;

// One method of a registered service, as the gRPC server calls it.
struct MethodEntry {
  std::string full_method{};
  void* impl = nullptr;
  // Owns the object that impl points into, so the raw pointer stays valid while the entry exists.
  std::shared_ptr<Service> keep{};
  UnaryHandler unary = nullptr;
  // Points at an element of the registered description, so that description must outlive the
  // service. It is read only when unary is null.
  const StreamDesc* stream = nullptr;
};

class Reactor;

// The handler's end of one call: blocking stream operations over the reactor's callbacks. The
// reactor pointer is valid until Finish; operations after that fail.
class CallState final : public ServerStream {
 public:
  CallState(Reactor* reactor, ::grpc::CallbackServerContext* sctx)
      : reactor_(reactor), sctx_(sctx) {}

  // Separate from the constructor because the context holds a TransportStream, which needs the
  // finished CallState first. Must run before the handler is posted, as ctx_ is read without the
  // lock.
  void set_ctx(sync::Context ctx) { ctx_ = std::move(ctx); }

  // Reactor callbacks.
  void ReadDone(bool ok);
  void WriteDone(bool ok);
  void MetadataDone(bool ok);

  Result<> SetHeader(const Metadata& md) override {
    std::lock_guard lock(mu_);
    return SetHeaderLocked(md);
  }
  Result<> SendHeader(const Metadata& md) override;
  void SetTrailer(const Metadata& md) override { (void)TrySetTrailer(md); }
  Result<> TrySetTrailer(const Metadata& md) {
    std::lock_guard lock(mu_);
    if (finished_) return Fail("trailers already sent");
    trailers_.Join(md);
    return {};
  }
  const sync::Context& Context() const override { return ctx_; }
  Result<> SendMsg(const Message* m) override;
  Result<> RecvMsg(Message* m) override;

  // Ends the call with `status`, sending the headers not yet sent and the trailers.
  void Finish(const ::grpc::Status& status);

 private:
  // Needs mu_ held by the caller: SendHeader checks and flushes under one lock, and the mutex
  // cannot be taken twice.
  Result<> SetHeaderLocked(const Metadata& md) {
    if (headers_sent_ || finished_) return Fail("headers already sent");
    headers_.Join(md);
    return {};
  }
  // Hands the headers collected to gRPC, which sends them with the next operation.
  void FlushHeadersLocked() {
    for (const auto& [k, values] : headers_) {
      for (const auto& v : values) sctx_->AddInitialMetadata(k, v);
    }
    headers_ = Metadata();
    // Set already at hand-over, so later headers are refused and the metadata is not added twice.
    headers_sent_ = true;
  }

  std::mutex mu_;
  // Shared by reads, writes and headers, so callbacks wake every waiter and each one checks its
  // own flag.
  std::condition_variable cv_;
  Reactor* reactor_;
  ::grpc::CallbackServerContext* const sctx_;
  sync::Context ctx_;
  bool finished_ = false;
  bool headers_sent_ = false;
  Metadata headers_;
  Metadata trailers_;
  bool reads_over_ = false;

  bool read_pending_ = false;
  bool read_ok_ = false;
  ::grpc::ByteBuffer read_buf_;
  bool write_pending_ = false;
  bool write_ok_ = false;
  ::grpc::ByteBuffer write_buf_;
  bool metadata_pending_ = false;
  bool metadata_ok_ = false;
};

// What a stream or unary handler reaches through its context.
class TransportStream final : public ServerTransportStream {
 public:
  TransportStream(std::string method, std::weak_ptr<CallState> call)
      : method_(std::move(method)), call_(std::move(call)) {}

  std::string_view Method() const override { return method_; }
  Result<> SetHeader(const Metadata& md) override {
    auto call = call_.lock();
    return call ? call->SetHeader(md) : Fail("headers already sent");
  }
  Result<> SendHeader(const Metadata& md) override {
    auto call = call_.lock();
    return call ? call->SendHeader(md) : Fail("headers already sent");
  }
  Result<> SetTrailer(const Metadata& md) override {
    auto call = call_.lock();
    return call ? call->TrySetTrailer(md) : Fail("trailers already sent");
  }

 private:
  const std::string method_;
  // Weak because the call's context owns this object; a strong reference would make a cycle and
  // the call would never be freed. When the call is gone the answers match those after Finish.
  const std::weak_ptr<CallState> call_;
};

void Serve(const std::shared_ptr<CallState>& call, const MethodEntry& m);

class Reactor final : public ::grpc::ServerBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
 public:
  Reactor(::grpc::CallbackServerContext* sctx, std::shared_ptr<const MethodEntry> m)
      : call_(std::make_shared<CallState>(this, sctx)) {
    auto [base, cancel] = sync::WithCancel(sync::Context::Background());
    cancel_ = cancel;
    sync::Context ctx = base;
    const auto deadline = sctx->deadline();
    if (deadline != std::chrono::system_clock::time_point::max()) {
      auto [timed, cancel_timer] = sync::WithDeadline(base, ToSteadyTime(deadline));
      ctx = timed;
      // Released with the base context.
      (void)cancel_timer;
    }
    ctx = NewIncomingContext(ctx, FromGrpcMetadata(sctx->client_metadata()));
    Peer peer{.addr = FromGrpcPeer(sctx->peer())};
    if (auto auth = sctx->auth_context(); auth && auth->IsPeerAuthenticated()) {
      peer.auth_type = "tls";
    }
    ctx = NewPeerContext(ctx, std::move(peer));
    ctx = NewContextWithServerTransportStream(
        ctx, std::make_shared<TransportStream>(m->full_method, call_));
    call_->set_ctx(ctx);
    // The task outlives the reactor, since cancel runs after Finish, so it captures copies of what
    // it needs and not this. It is posted last because the handler may run at once and needs the
    // context set.
    HandlerPool::Default().Run([call = call_, m = std::move(m), cancel = cancel_] {
      Serve(call, *m);
      cancel();
    });
  }

  void OnReadDone(bool ok) override { call_->ReadDone(ok); }
  void OnWriteDone(bool ok) override { call_->WriteDone(ok); }
  void OnSendInitialMetadataDone(bool ok) override { call_->MetadataDone(ok); }
  void OnCancel() override { cancel_(); }
  // The reactor comes from new in the method's factory, and gRPC does not touch it after OnDone.
  void OnDone() override { delete this; }

 private:
  const std::shared_ptr<CallState> call_;
  sync::CancelFunc cancel_;
};

void CallState::ReadDone(bool ok) {
  std::lock_guard lock(mu_);
  read_ok_ = ok;
  read_pending_ = false;
  cv_.notify_all();
}

void CallState::WriteDone(bool ok) {
  std::lock_guard lock(mu_);
  write_ok_ = ok;
  write_pending_ = false;
  cv_.notify_all();
}

void CallState::MetadataDone(bool ok) {
  std::lock_guard lock(mu_);
  metadata_ok_ = ok;
  metadata_pending_ = false;
  cv_.notify_all();
}

Result<> CallState::SendHeader(const Metadata& md) {
  std::unique_lock lock(mu_);
  if (auto set = SetHeaderLocked(md); !set) return set;
  FlushHeadersLocked();
  // mu_ is held from here until the wait releases it, so the callback cannot clear the flag before
  // the wait begins.
  metadata_pending_ = true;
  reactor_->StartSendInitialMetadata();
  cv_.wait(lock, [this] { return !metadata_pending_; });
  if (!metadata_ok_) return Fail(Eof());
  return {};
}

Result<> CallState::SendMsg(const Message* m) {
  std::unique_lock lock(mu_);
  // gRPC takes one write at a time, and write_buf_ must stay untouched until that write's
  // callback.
  cv_.wait(lock, [this] { return !write_pending_; });
  // Tested after the wait, since the call may have finished or been cancelled meanwhile.
  if (finished_ || ctx_.IsDone()) return Fail(Eof());
  if (m == nullptr) return Fail(StatusError(Code::kInternal, "message to send is nil"));
  if (!headers_sent_) FlushHeadersLocked();
  bool own = false;
  write_buf_.Clear();
  if (auto st = ::grpc::SerializationTraits<Message>::Serialize(*m, &write_buf_, &own); !st.ok()) {
    return Fail(*FromGrpcStatus(st));
  }
  write_pending_ = true;
  reactor_->StartWrite(&write_buf_);
  cv_.wait(lock, [this] { return !write_pending_; });
  if (!write_ok_) return Fail(Eof());
  return {};
}

Result<> CallState::RecvMsg(Message* m) {
  std::unique_lock lock(mu_);
  if (finished_ || reads_over_) return Fail(ctx_.Err().value_or(Eof()));
  read_pending_ = true;
  reactor_->StartRead(&read_buf_);
  cv_.wait(lock, [this] { return !read_pending_; });
  if (!read_ok_) {
    // After a failed read no other is started; later calls answer from this flag. The caller gets
    // the context's error when it ended, else end of stream.
    reads_over_ = true;
    return Fail(ctx_.Err().value_or(Eof()));
  }
  if (auto st = ::grpc::SerializationTraits<Message>::Deserialize(&read_buf_, m); !st.ok()) {
    return Fail(
        StatusErrorf(Code::kInternal, "grpc: error unmarshalling request: {}", st.error_message()));
  }
  if (auto checked = CheckWireTypes(*m); !checked) {
    return Fail(StatusErrorf(Code::kInternal, "grpc: error unmarshalling request: {}",
                             checked.error().Text()));
  }
  return {};
}

void CallState::Finish(const ::grpc::Status& status) {
  Reactor* reactor = nullptr;
  {
    std::unique_lock lock(mu_);
    // A write or header send still in flight uses the reactor and this object's state, so the end
    // waits for its callback.
    cv_.wait(lock, [this] { return !write_pending_ && !metadata_pending_; });
    if (!headers_sent_) FlushHeadersLocked();
    for (const auto& [k, values] : trailers_) {
      for (const auto& v : values) sctx_->AddTrailingMetadata(k, v);
    }
    finished_ = true;
    // Emptied under the lock with finished_ set, so no operation can start on the reactor
    // afterwards. Finish has to be called once only, as Serve does.
    std::swap(reactor, reactor_);
  }
  // The reactor may be gone as soon as this returns.
  reactor->Finish(status);
}

void Serve(const std::shared_ptr<CallState>& call, const MethodEntry& m) {
  const sync::Context& ctx = call->Context();
  Result<> outcome;
  // No exception may leave the task: without the catch Finish would be skipped, the client would
  // get no status and the reactor would not be deleted.
  try {
    if (m.unary != nullptr) {
      const Decoder decode = [&call](Message* req) { return call->RecvMsg(req); };
      auto out = m.unary(m.impl, ctx, decode, nullptr);
      if (!out) {
        outcome = Fail(std::move(out.error()));
      } else if (*out == nullptr) {
        outcome = Fail(
            StatusError(Code::kInternal, "handler returned neither error nor response message"));
      } else {
        (void)call->SendMsg(out->get());
      }
    } else {
      outcome = m.stream->handler(m.impl, *call);
    }
  } catch (...) {
    outcome = Fail(HandlerCrash(m.full_method, std::current_exception()));
  }
  call->Finish(outcome ? ::grpc::Status::OK : ToGrpcStatus(outcome.error()));
}

// A gRPC service made from a description: every method is a raw callback method whose reactor
// runs the description's handler entry.
class AdapterService final : public ::grpc::Service {
 public:
  AdapterService(const ServiceDesc& desc, void* impl,
                 const std::shared_ptr<grpchan::Service>& keep) {
    // Service "pkg.Svc" with method "Do" gives "/pkg.Svc/Do", the path gRPC matches calls by.
    const std::string prefix = "/" + std::string(desc.service_name) + "/";
    for (const MethodDesc& md : desc.methods) {
      Add(MethodEntry{.full_method = prefix + std::string(md.method_name),
                      .impl = impl,
                      .keep = keep,
                      .unary = md.handler});
    }
    for (const StreamDesc& sd : desc.streams) {
      Add(MethodEntry{.full_method = prefix + std::string(sd.stream_name),
                      .impl = impl,
                      .keep = keep,
                      .stream = &sd});
    }
  }

 private:
  void Add(MethodEntry entry) {
    auto m = std::make_shared<const MethodEntry>(std::move(entry));
    // MarkMethodRawCallback addresses methods by the order of AddMethod, so entries_ has to grow
    // in step: the first entry gets 0, the next 1.
    const int index = static_cast<int>(entries_.size());
    entries_.push_back(m);
    // The method's name must live as long as the service: it is the entry's own string.
    AddMethod(new ::grpc::internal::RpcServiceMethod(
        m->full_method.c_str(), ::grpc::internal::RpcMethod::BIDI_STREAMING, nullptr));
    MarkMethodRawCallback(
        index, new ::grpc::internal::CallbackBidiHandler<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
                   [m](::grpc::CallbackServerContext* sctx) { return new Reactor(sctx, m); }));
  }

  std::vector<std::shared_ptr<const MethodEntry>> entries_;
};

std::string TypeName(const Service& impl) {
  const char* mangled = typeid(impl).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  // The demangled string is malloc'd and already copied into name; free accepts null when
  // demangling failed.
  std::free(demangled);
  return name;
}

}  // namespace

ServerRegistry::ServerRegistry() = default;
ServerRegistry::~ServerRegistry() = default;

Result<> ServerRegistry::RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> impl) {
  // A null service, a description without a cast and a cast that fails all end as null and are
  // refused.
  void* typed =
      impl && desc.handler_type.cast != nullptr ? desc.handler_type.cast(impl.get()) : nullptr;
  if (typed == nullptr) {
    return Failf("service {}: handler of type {} does not satisfy {}", desc.service_name,
                 impl ? TypeName(*impl) : "<nil>", desc.handler_type.name);
  }
  // Checked after the type, so a refused handler does not use up the name.
  if (!names_.insert(std::string(desc.service_name)).second) {
    return Failf("service {}: handler already registered", desc.service_name);
  }
  services_.push_back(std::make_unique<AdapterService>(desc, typed, impl));
  return {};
}

void ServerRegistry::AddTo(::grpc::ServerBuilder& builder) {
  // The builder keeps raw pointers and takes no ownership; services registered after this call are
  // not in it.
  for (auto& s : services_) builder.RegisterService(s.get());
}

}  // namespace zelk::grpchan::grpcadapter
