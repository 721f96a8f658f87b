/*
 * Runs an in-process gRPC plugin service on loopback with mutual TLS, whose answers a test scripts
 * and whose calls it can read back. FakeHolt owns the server and its lifetime, FakeHoltService
 * handles the calls, and both share one State guarded by a single mutex. Setters change what later
 * calls get, while SendMessage and the Deliver methods put messages on the queues that open
 * GetMessages streams drain. The State outlives a Stop, so scripts, records and waiting messages
 * carry over a Restart.
 */
#include "testing/holt/fake_holt.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>

#include "holt-api-public/holt-client/grpc/deprecated_fields.h"
#include "holt-api-public/holt-client/grpc/plugins.grpc.pb.h"

namespace zelk::testing::holt {
namespace {

// SendMessage reads the two destination headers to find the receiver and writes the two sender
// headers for it.
constexpr char kDestinationPluginID[] = "qv-jex-message-destination-plugin-id";
constexpr char kDestinationInstanceID[] = "qv-jex-message-destination-plugin-instance-id";
constexpr char kSenderPluginID[] = "qv-vornclient-plugin-id";
constexpr char kSenderInstanceID[] = "qv-vornclient-plugin-instance-id";

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("cannot read {}", path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The value of `key` in an RFC 2253 subject ("CN=a,OU=b,O=c"); escaped commas stay in the value.
std::string SubjectField(const std::string& subject, const std::string& key) {
  // Collects one field with its escapes resolved. For key OU, "CN=a\,b,OU=c" first gives "CN=a,b",
  // which does not match, and then "OU=c", which yields "c".
  std::string part;
  auto check = [&](const std::string& p) -> std::optional<std::string> {
    // The equals sign must follow the key directly, so key O does not match "OU=b".
    if (p.size() > key.size() && p.compare(0, key.size(), key) == 0 && p[key.size()] == '=') {
      return p.substr(key.size() + 1);
    }
    return std::nullopt;
  };
  for (size_t i = 0; i < subject.size(); ++i) {
    if (subject[i] == '\\' && i + 1 < subject.size()) {
      // Takes the escaped character as it is and drops the backslash, so an escaped comma does not
      // end the field.
      part += subject[++i];
    } else if (subject[i] == ',') {
      if (auto v = check(part)) return *v;
      part.clear();
    } else {
      part += subject[i];
    }
  }
  // The last field has no comma after it and is tested here.
  if (auto v = check(part)) return *v;
  return {};
}

// Takes the caller's identity from its TLS certificate: the common name is the component, the OU
// of the subject the instance. Parts that are not there stay empty.
Identity PeerIdentity(const grpc::ServerContext* context) {
  Identity id;
  auto auth = context->auth_context();
  if (!auth) return id;
  for (const auto& v : auth->FindPropertyValues(GRPC_X509_CN_PROPERTY_NAME)) {
    id.component.assign(v.data(), v.size());
  }
  for (const auto& v : auth->FindPropertyValues(GRPC_X509_SUBJECT_PROPERTY_NAME)) {
    id.instance = SubjectField(std::string(v.data(), v.size()), "OU");
  }
  return id;
}

// A missing header and a header without values both give an empty string, so callers cannot tell
// them apart.
std::string FirstValue(const plugins::Message& message, const std::string& name) {
  auto it = message.headers().find(name);
  if (it == message.headers().end() || it->second.values().empty()) return {};
  return it->second.values(0);
}

}  // namespace

// Everything the handlers and the test share. Fields are read and written under mu, and changed
// wakes the waiting streams and WaitFor.
struct FakeHolt::State {
  // One open GetMessages call. Route fills the queue, the handler empties it, and ended asks the
  // handler to finish.
  struct Stream {
    Identity peer;
    std::deque<plugins::Message> queue;
    bool ended = false;
  };
  struct Pending {
    std::optional<Identity> to;  // nullopt: the next stream of anyone
    plugins::Message message;
  };

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  bool stopping = false;

  SyncScript sync = SyncScript::Full(0, "", {});
  std::vector<plugins::GetSettingsResponse> settings;
  grpc::Status settings_status = grpc::Status::OK;
  Tokens tokens;
  plugins::GetKetParamsResponse ket_params;
  std::map<std::string, grpc::Status> statuses;

  std::list<std::shared_ptr<Stream>> streams;
  std::deque<Pending> pending;
  // While set, messages relayed by SendMessage collect in held instead of being routed.
  // HoldRelays(false) sends them on.
  bool hold_relays = false;
  std::deque<Pending> held;

  // Switches the growing lists of calls and sent messages on or off. The counters and
  // sync_revisions go on either way.
  bool recording = true;
  int64_t sent_count = 0;
  std::vector<SentMessage> sent;
  std::vector<int64_t> sync_revisions;
  std::vector<Call> calls;
  int settings_calls = 0;

  // Records the call and returns the status scripted for its method (OK when none). Holds mu.
  grpc::Status Begin(const std::string& method, const grpc::ServerContext* context,
                     const Identity& peer) {
    // Recording comes before the status lookup, so a call that is scripted to fail still shows up
    // in Calls.
    if (recording) {
      Call call{method, peer, {}};
      for (const auto& [k, v] : context->client_metadata()) {
        call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
      calls.push_back(std::move(call));
      changed.notify_all();
    }
    auto it = statuses.find(method);
    return it == statuses.end() ? grpc::Status::OK : it->second;
  }

  // Queues `message` for the open streams `to` names (all when nullopt), or keeps it for the next
  // one. Holds mu.
  bool Route(const std::optional<Identity>& to, const plugins::Message& message) {
    // Each matching stream gets its own copy: with two open streams and no receiver named, both
    // get the message. With no match it is stored once, for the first fitting stream that opens.
    bool delivered = false;
    for (auto& stream : streams) {
      // An ended stream may still be listed until its handler has left, and must not take new
      // messages.
      if (stream->ended || (to && !(stream->peer == *to))) continue;
      stream->queue.push_back(message);
      delivered = true;
    }
    if (!delivered) pending.push_back({to, message});
    changed.notify_all();
    return delivered;
  }
};

// The handlers first pass Begin under the lock and return its status if that is not OK. Those that
// stream copy or pop what they send under the lock and write after releasing it, so a slow reader
// does not block the setters or other calls.
class FakeHoltService final : public plugins::PluginsService::Service {
 public:
  explicit FakeHoltService(std::shared_ptr<FakeHolt::State> state) : state_(std::move(state)) {}

  grpc::Status SendMessage(grpc::ServerContext* context, const plugins::SendMessageRequest* request,
                           plugins::SendMessageResponse*) override {
    const Identity sender = PeerIdentity(context);
    std::lock_guard lock(state_->mu);
    if (auto s = state_->Begin("SendMessage", context, sender); !s.ok()) return s;
    // The record keeps the message as the client sent it, since the sender headers are added to a
    // copy.
    SentMessage record{sender, request->message(), false};
    const std::string component = FirstValue(request->message(), kDestinationPluginID);
    if (!component.empty()) {
      // Clearing before adding replaces sender values the client may have set itself, so the
      // receiver sees the identity from the certificate.
      plugins::Message relayed = request->message();
      (*relayed.mutable_headers())[kSenderPluginID].clear_values();
      (*relayed.mutable_headers())[kSenderPluginID].add_values(sender.component);
      (*relayed.mutable_headers())[kSenderInstanceID].clear_values();
      (*relayed.mutable_headers())[kSenderInstanceID].add_values(sender.instance);
      Identity to{component, FirstValue(request->message(), kDestinationInstanceID)};
      if (state_->hold_relays) {
        state_->held.push_back({std::move(to), std::move(relayed)});
      } else {
        state_->Route(to, relayed);
      }
      record.relayed = true;
    }
    // Counts accepted messages even while recording is off, so load tests can count without
    // keeping the messages.
    ++state_->sent_count;
    if (state_->recording) state_->sent.push_back(std::move(record));
    state_->changed.notify_all();
    return grpc::Status::OK;
  }

  grpc::Status GetMessages(grpc::ServerContext* context, const plugins::GetMessagesRequest*,
                           grpc::ServerWriter<plugins::GetMessagesResponse>* writer) override {
    const Identity peer = PeerIdentity(context);
    // Shared by the list and this handler, so the stream stays valid here whatever happens to the
    // list.
    auto stream = std::make_shared<FakeHolt::State::Stream>();
    stream->peer = peer;
    {
      std::lock_guard lock(state_->mu);
      if (auto s = state_->Begin("GetMessages", context, peer); !s.ok()) return s;
      // Messages that waited for this component, or for any stream, go first, in order.
      for (auto it = state_->pending.begin(); it != state_->pending.end();) {
        // Takes over the fitting entries and leaves the others in their order.
        if (!it->to || *it->to == peer) {
          stream->queue.push_back(std::move(it->message));
          it = state_->pending.erase(it);
        } else {
          ++it;
        }
      }
      // Joins the list under the same lock that emptied pending, so no message can slip in between
      // and be missed or overtake the older ones.
      state_->streams.push_back(stream);
      state_->changed.notify_all();
    }
    for (;;) {
      plugins::GetMessagesResponse response;
      {
        std::unique_lock lock(state_->mu);
        // A client's cancellation does not signal changed, so the wait ends after 50 ms at the
        // latest to look at IsCancelled.
        state_->changed.wait_for(lock, std::chrono::milliseconds(50), [&] {
          return !stream->queue.empty() || stream->ended || state_->stopping;
        });
        // Tested before the queue, so an ended stream stops at once and leaves its unsent messages
        // for the step after the loop.
        if (stream->ended || state_->stopping || context->IsCancelled()) break;
        if (stream->queue.empty()) continue;
        *response.mutable_message() = std::move(stream->queue.front());
        stream->queue.pop_front();
      }
      if (!writer->Write(response)) break;
    }
    // What is put back is bound to this peer, even if it was first meant for any stream.
    std::lock_guard lock(state_->mu);
    // Messages the stream did not send wait for the component's next stream.
    for (auto& message : stream->queue) state_->pending.push_back({peer, std::move(message)});
    state_->streams.remove(stream);
    state_->changed.notify_all();
    // A service that goes away is a failure of the stream; an ended stream is not.
    if (state_->stopping && !stream->ended) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "fake holt service stopped");
    }
    return grpc::Status::OK;
  }

  grpc::Status SyncConfiguration(
      grpc::ServerContext* context, const plugins::SyncConfigurationRequest* request,
      grpc::ServerWriter<plugins::SyncConfigurationResponse>* writer) override {
    SyncScript script;
    {
      std::lock_guard lock(state_->mu);
      if (auto s = state_->Begin("SyncConfiguration", context, PeerIdentity(context)); !s.ok()) {
        return s;
      }
      // Reached only by calls that were not scripted to fail, so SyncRevisions can be shorter than
      // the list of recorded calls.
      state_->sync_revisions.push_back(request->revision());
      // Works on a copy: a SetSync during the stream takes effect with the next call.
      script = state_->sync;
    }
    // Initial metadata goes out with the first write, so it has to be added before the records.
    for (const auto& [key, value] : script.metadata) context->AddInitialMetadata(key, value);
    for (const auto& record : script.records) {
      plugins::SyncConfigurationResponse response;
      response.set_key(record.key);
      response.set_type(record.type);
      response.set_payload(record.payload);
      response.set_revision(record.revision);
      if (!writer->Write(response)) return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
    }
    // The scripted status comes after all records, which lets a test break a sync that has already
    // delivered data.
    return script.status;
  }

  // Can fail in two places: a status from SetStatus ends the call before any response, while the
  // status given to SetSettings ends it after all of them.
  grpc::Status GetSettings(grpc::ServerContext* context, const plugins::GetSettingsRequest*,
                           grpc::ServerWriter<plugins::GetSettingsResponse>* writer) override {
    std::vector<plugins::GetSettingsResponse> responses;
    grpc::Status end;
    {
      std::lock_guard lock(state_->mu);
      if (auto s = state_->Begin("GetSettings", context, PeerIdentity(context)); !s.ok()) return s;
      ++state_->settings_calls;
      responses = state_->settings;
      end = state_->settings_status;
    }
    for (const auto& response : responses) {
      if (!writer->Write(response)) return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
    }
    return end;
  }

  grpc::Status GetAccessToken(grpc::ServerContext* context, const plugins::GetAccessTokenRequest*,
                              plugins::GetAccessTokenResponse* response) override {
    std::lock_guard lock(state_->mu);
    if (auto s = state_->Begin("GetAccessToken", context, PeerIdentity(context)); !s.ok()) return s;
    // Tokens are read under the lock at the time of the call, so a later SetTokens shows in the
    // next call. The two handlers below do the same.
    plugins::SetAccessToken(response, state_->tokens.access_token);
    return grpc::Status::OK;
  }

  grpc::Status GetIDToken(grpc::ServerContext* context, const plugins::GetIDTokenRequest*,
                          plugins::GetIDTokenResponse* response) override {
    std::lock_guard lock(state_->mu);
    if (auto s = state_->Begin("GetIDToken", context, PeerIdentity(context)); !s.ok()) return s;
    plugins::SetIDToken(response, state_->tokens.id_token);
    return grpc::Status::OK;
  }

  grpc::Status GetHoltClientID(grpc::ServerContext* context, const plugins::GetHoltClientIDRequest*,
                               plugins::GetHoltClientIDResponse* response) override {
    std::lock_guard lock(state_->mu);
    if (auto s = state_->Begin("GetHoltClientID", context, PeerIdentity(context)); !s.ok()) {
      return s;
    }
    plugins::SetHoltClientID(response, state_->tokens.holt_client_id);
    return grpc::Status::OK;
  }

  grpc::Status GetKetParams(grpc::ServerContext* context, const plugins::GetKetParamsRequest*,
                            plugins::GetKetParamsResponse* response) override {
    std::lock_guard lock(state_->mu);
    if (auto s = state_->Begin("GetKetParams", context, PeerIdentity(context)); !s.ok()) return s;
    *response = state_->ket_params;
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<FakeHolt::State> state_;
};

// Differs from Partial by one more metadata entry, which marks the records as the full
// configuration.
SyncScript SyncScript::Full(int64_t revision, std::string hash, std::vector<Record> records) {
  SyncScript script = Partial(revision, std::move(hash), std::move(records));
  script.metadata.emplace_back("qv-vornclient-plugin-config-full", "true");
  return script;
}

// The revision and hash travel as metadata of the stream, apart from the revision of each record:
// revision 7 is sent as the text "7".
SyncScript SyncScript::Partial(int64_t revision, std::string hash, std::vector<Record> records) {
  SyncScript script;
  script.metadata = {{"qv-vornclient-plugin-config-revision", std::to_string(revision)},
                     {"qv-vornclient-plugin-config-revision-hash", std::move(hash)}};
  script.records = std::move(records);
  return script;
}

plugins::Message MakeMessage(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& headers,
    std::string payload) {
  plugins::Message message;
  for (const auto& [name, values] : headers) {
    auto& header = (*message.mutable_headers())[name];
    // A name given twice keeps just the later values: "a" with "1" and then "a" with "2" ends as
    // "2".
    header.clear_values();
    for (const auto& v : values) header.add_values(v);
  }
  message.set_payload(std::move(payload));
  return message;
}

namespace {

std::string JSONString(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so that bytes of 0x80 and above are not negative and do not fall under the control
  // character test. They pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

// Puts the PEM texts themselves, not their paths, into one JSON object. The result is empty when
// one of the three files cannot be read.
std::string CertificateDataJSON(const certs::Certs& certs, const certs::Pair& client) {
  auto ca = ReadFile(certs.ca.cert);
  auto cert = ReadFile(client.cert);
  auto key = ReadFile(client.key);
  if (!ca || !cert || !key) return {};
  return "{\"CaPublic\":" + JSONString(*ca) + ",\"ClientPublic\":" + JSONString(*cert) +
         ",\"ClientPrivate\":" + JSONString(*key) + "}";
}

FakeHolt::FakeHolt(Options options)
    : options_(std::move(options)), port_(options_.port), state_(std::make_shared<State>()) {}

FakeHolt::~FakeHolt() { Stop(); }

Result<std::unique_ptr<FakeHolt>> FakeHolt::Start(Options options) {
  std::unique_ptr<FakeHolt> fake(new FakeHolt(std::move(options)));
  // On failure fake is destroyed, and its Stop returns at once because no server was set.
  if (auto r = fake->Listen(); !r) return Unexpected(r.error());
  return fake;
}

// Reads the PEM files first, so an unreadable file is reported before anything listens.
Result<std::unique_ptr<FakeHolt>> FakeHolt::Start(const certs::Certs& certs, int port) {
  Options options;
  options.port = port;
  auto ca = ReadFile(certs.ca.cert);
  if (!ca) return Unexpected(ca.error());
  auto cert = ReadFile(certs.server.cert);
  if (!cert) return Unexpected(cert.error());
  auto key = ReadFile(certs.server.key);
  if (!key) return Unexpected(key.error());
  options.ca_pem = *ca;
  options.server_cert_pem = *cert;
  options.server_key_pem = *key;
  return Start(std::move(options));
}

Result<void> FakeHolt::Listen() {
  // Serializes Listen, Stop and running(). It is separate from the state's mutex because Stop
  // waits for handlers that need that one.
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::lock_guard lock(state_->mu);
    // Cleared before the server accepts calls. Left set after a Stop, it would end each new
    // message stream at once.
    state_->stopping = false;
  }
  // A client must present a certificate that ca_pem verifies, and PeerIdentity relies on that
  // certificate.
  grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  ssl.pem_root_certs = options_.ca_pem;
  ssl.pem_key_cert_pairs.push_back({options_.server_key_pem, options_.server_cert_pem});
  auto service = std::make_unique<FakeHoltService>(state_);
  grpc::ServerBuilder builder;
  // Receives the port that was bound and stays 0 when binding fails. For a requested port of 0 the
  // system picks a free one.
  int chosen = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port_), grpc::SslServerCredentials(ssl),
                           &chosen);
  builder.RegisterService(service.get());
  // -1 lifts gRPC's size limit, here for received and below for sent messages.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  auto server = builder.BuildAndStart();
  if (!server || chosen == 0)
    return Failf("fake holt service cannot listen on 127.0.0.1:{}", port_);
  // Keeps the real port, so Restart listens where clients already connect.
  port_ = chosen;
  server_ = std::move(server);
  service_ = std::move(service);
  return {};
}

void FakeHolt::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (!server_) return;
  {
    std::lock_guard lock(state_->mu);
    // Set before Shutdown so that open message streams leave on their own with UNAVAILABLE instead
    // of holding it up until its deadline.
    state_->stopping = true;
    state_->changed.notify_all();
  }
  // Calls still running after two seconds are cancelled, and Wait returns when the handlers are
  // done.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
  // The server holds a plain pointer to the service, so it has to go first.
  server_.reset();
  service_.reset();
}

Result<void> FakeHolt::Restart() {
  Stop();
  return Listen();
}

bool FakeHolt::running() const {
  std::lock_guard lifecycle(lifecycle_mu_);
  return server_ != nullptr;
}

void FakeHolt::SetSync(SyncScript script) {
  std::lock_guard lock(state_->mu);
  state_->sync = std::move(script);
}

void FakeHolt::SetSettings(std::vector<plugins::GetSettingsResponse> responses,
                           grpc::Status status) {
  std::lock_guard lock(state_->mu);
  state_->settings = std::move(responses);
  state_->settings_status = std::move(status);
}

void FakeHolt::SetTokens(Tokens tokens) {
  std::lock_guard lock(state_->mu);
  state_->tokens = std::move(tokens);
}

void FakeHolt::SetKetParams(plugins::GetKetParamsResponse params) {
  std::lock_guard lock(state_->mu);
  state_->ket_params = std::move(params);
}

// The method is the bare name the handlers pass to Begin, such as "GetMessages". The status holds
// for every later call until an OK removes it.
void FakeHolt::SetStatus(const std::string& method, grpc::Status status) {
  std::lock_guard lock(state_->mu);
  if (status.ok()) {
    state_->statuses.erase(method);
  } else {
    state_->statuses[method] = std::move(status);
  }
}

// Without a receiver the message goes to all open streams, or to the next one that opens when
// there is none.
void FakeHolt::Deliver(const plugins::Message& message) {
  std::lock_guard lock(state_->mu);
  state_->Route(std::nullopt, message);
}

void FakeHolt::DeliverTo(const Identity& to, const plugins::Message& message) {
  std::lock_guard lock(state_->mu);
  state_->Route(to, message);
}

// Releasing routes the held messages in the order they were sent. Deliver and DeliverTo do not
// pass through the hold.
void FakeHolt::HoldRelays(bool hold) {
  std::lock_guard lock(state_->mu);
  state_->hold_relays = hold;
  if (hold) return;
  for (auto& held : state_->held) state_->Route(held.to, held.message);
  state_->held.clear();
}

// The handlers notice the flag, put unsent messages back and finish with OK. Streams opened
// afterwards are not affected.
void FakeHolt::EndMessageStreams() {
  std::lock_guard lock(state_->mu);
  for (auto& stream : state_->streams) stream->ended = true;
  state_->changed.notify_all();
}

void FakeHolt::SetRecording(bool record) {
  std::lock_guard lock(state_->mu);
  state_->recording = record;
}

int64_t FakeHolt::SentCount() const {
  std::lock_guard lock(state_->mu);
  return state_->sent_count;
}

// Returns a copy, as the other accessors do, so the caller can look through it without the lock
// while calls go on.
std::vector<SentMessage> FakeHolt::Sent() const {
  std::lock_guard lock(state_->mu);
  return state_->sent;
}

std::vector<int64_t> FakeHolt::SyncRevisions() const {
  std::lock_guard lock(state_->mu);
  return state_->sync_revisions;
}

std::vector<Call> FakeHolt::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<Identity> FakeHolt::OpenStreams() const {
  std::lock_guard lock(state_->mu);
  std::vector<Identity> peers;
  for (const auto& stream : state_->streams) {
    // Leaves out streams that were told to end but whose handler has not yet left the list.
    if (!stream->ended) peers.push_back(stream->peer);
  }
  return peers;
}

int FakeHolt::SettingsCalls() const {
  std::lock_guard lock(state_->mu);
  return state_->settings_calls;
}

// Tests the condition at least once, even with a zero timeout, and once more after the last wait.
bool FakeHolt::WaitFor(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition reads the fake through its own accessors, so it runs without the lock.
    if (condition()) return true;
    std::unique_lock lock(state_->mu);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A change between the test and taking the lock signals nobody, and some setters do not signal
    // at all, so a wait lasts 50 ms at most. A timeout of 120 ms without signals wakes after about
    // 50, 100 and 120 ms.
    state_->changed.wait_until(
        lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
}

}  // namespace zelk::testing::holt
