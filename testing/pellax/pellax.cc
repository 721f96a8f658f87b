/*
 * Serves the log events service over TLS on loopback, turning each request into plain structs that
 * tests can compare. The handler writes to the owning EventsService under mu_ and wakes the
 * waiting methods through cv_; the readers return copies. Start makes the certificates and calls
 * Listen, while Restart runs Stop and Listen again with the same certificates, port and record.
 */
#include "testing/pellax/pellax.h"

#include <fstream>
#include <sstream>
#include <utility>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include "pellax_events.grpc.pb.h"
#include "pellax_events.pb.h"

namespace zelk::testing::pellax {

namespace {
// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Event FromProto(const EnhancedLogEvent& e) {
  Event out;
  out.source = e.source();
  for (const auto& [k, v] : e.metadata()) {
    // A value that is not a string becomes a marker with its kind number, so a boolean reads
    // "<kind 4>" and cannot pass for the text "true".
    out.metadata[k] = v.kind_case() == google::protobuf::Value::kStringValue
                          ? v.string_value()
                          : "<kind " + std::to_string(static_cast<int>(v.kind_case())) + ">";
  }
  out.messages.assign(e.messages().begin(), e.messages().end());
  out.tags.assign(e.tags().begin(), e.tags().end());
  return out;
}
}  // namespace

class EventsService::Impl final : public LogEventsService::Service {
 public:
  explicit Impl(EventsService* owner) : owner_(owner) {}

  ::grpc::Status PutEnhancedLogEvents(::grpc::ServerContext* ctx,
                                      const EnhancedLogEventsRequest* req,
                                      EnhancedLogEventsResponse* resp) override {
    {
      std::lock_guard lk(owner_->mu_);
      // With recording off the call is counted and answered but neither converted nor stored, so
      // Count grows while All does not.
      if (!owner_->recording_) {
        ++owner_->count_;
        resp->set_accepted(owner_->accepted_);
        owner_->cv_.notify_all();
        return ::grpc::Status::OK;
      }
    }
    // Conversion runs without the lock, so large requests do not hold up other calls or readers.
    Call call;
    for (const auto& e : req->events()) call.events.push_back(FromProto(e));
    const auto& md = ctx->client_metadata();
    if (auto it = md.find("authorization"); it != md.end()) {
      call.authorization.assign(it->second.data(), it->second.size());
    }
    std::lock_guard lk(owner_->mu_);
    // Read once under the second lock, so the stored flag and the response agree even if
    // SetAccepted ran during the conversion.
    call.accepted = owner_->accepted_;
    resp->set_accepted(call.accepted);
    owner_->calls_.push_back(std::move(call));
    ++owner_->count_;
    owner_->cv_.notify_all();
    // A refused call still ends with status OK; the refusal is carried by the response's accepted
    // field.
    return ::grpc::Status::OK;
  }

  std::unique_ptr<::grpc::Server> server;

 private:
  EventsService* owner_;
};

Result<std::unique_ptr<EventsService>> EventsService::Start() {
  auto certs = certs::Certs::Make();
  if (!certs) return Unexpected(certs.error());
  std::unique_ptr<EventsService> s(new EventsService());
  s->certs_ = std::make_unique<certs::Certs>(std::move(*certs));
  if (auto r = s->Listen(); !r) return Unexpected(r.error());
  return s;
}

EventsService::~EventsService() { Stop(); }

Result<> EventsService::Listen() {
  ::grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({ReadFile(certs_->server.key), ReadFile(certs_->server.cert)});
  auto impl = std::make_unique<Impl>(this);
  ::grpc::ServerBuilder b;
  int port = 0;
  // Asks for port_ and receives the bound port in `port`. Since port_ then keeps it, a Restart
  // after binding 40123 asks for 40123 again and clients can reconnect to the same address.
  b.AddListeningPort("127.0.0.1:" + std::to_string(port_), ::grpc::SslServerCredentials(tls),
                     &port);
  b.RegisterService(impl.get());
  impl->server = b.BuildAndStart();
  if (impl->server == nullptr || port == 0) {
    return Fail("fake pellax events service: cannot listen on 127.0.0.1:" + std::to_string(port_));
  }
  port_ = port;
  // Stored only after success, so a failed Listen leaves impl_ null and Stop has nothing to end.
  impl_ = std::move(impl);
  return {};
}

void EventsService::Stop() {
  if (impl_ == nullptr) return;
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  // Handlers use the Impl and its owner, so they must have finished before the reset.
  impl_->server->Wait();
  impl_.reset();
}

Result<> EventsService::Restart() {
  Stop();
  return Listen();
}

void EventsService::SetAccepted(bool accepted) {
  std::lock_guard lk(mu_);
  accepted_ = accepted;
}

void EventsService::SetRecording(bool recording) {
  std::lock_guard lk(mu_);
  recording_ = recording;
}

// Includes calls made with recording off: five of those and two recorded ones give 7, while All
// returns 2.
size_t EventsService::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

bool EventsService::WaitForCount(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return count_ >= n; });
}

std::vector<Call> EventsService::All() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<Call> EventsService::Accepted() const {
  std::lock_guard lk(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.accepted) out.push_back(c);
  }
  return out;
}

std::vector<Event> EventsService::AcceptedEvents() const {
  std::vector<Event> out;
  // Accepted takes mu_ itself, so this method must not hold it. Events keep the order of their
  // calls.
  for (const auto& c : Accepted()) out.insert(out.end(), c.events.begin(), c.events.end());
  return out;
}

// Counts stored calls, refused ones included; calls made with recording off do not help to reach
// n.
bool EventsService::WaitForCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return calls_.size() >= n; });
}

bool EventsService::WaitForAccepted(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    // Recounted on each wake-up: calls accepted, refused, accepted give k = 2, enough for n = 2
    // but not for 3.
    size_t k = 0;
    for (const auto& c : calls_) k += c.accepted ? 1 : 0;
    return k >= n;
  });
}

}  // namespace zelk::testing::pellax
