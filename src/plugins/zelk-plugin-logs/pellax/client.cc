/*
 * Sends log units to the events service over one TLS channel, each as a request with a single
 * event. NewClient reads the trusted roots through SystemRootsPEM, joins TLS and token credentials
 * and creates the channel; Send then builds the event, makes the call under a deadline and sorts
 * failures for the disk cache. The connection is shared state behind mu_: Send takes its own
 * reference and Close gives the client's one up, so a call under way keeps the channel alive.
 */
#include "plugins/zelk-plugin-logs/pellax/client.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>

#include "disk-cache/cache.h"
#include "grpc/common/rpc_error.h"
#include "pellax_events.grpc.pb.h"
#include "pellax_events.pb.h"
#include "pkg/base64/base64.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-logs/pellax/builder.h"

namespace zelk::plugins::logs::pellax {

namespace {

// The per-call credentials: the token as basic authorization. grpc attaches them only to a
// connection with privacy and integrity, which is what RequireTransportSecurity stands for.
class basicAuth final : public ::grpc::MetadataCredentialsPlugin {
 public:
  explicit basicAuth(std::string token) : token(std::move(token)) {}
  // False lets grpc run GetMetadata on the thread that handles the call, so that method must not
  // block.
  bool IsBlocking() const override { return false; }
  const char* GetType() const override { return "basic"; }
  ::grpc::Status GetMetadata(::grpc::string_ref, ::grpc::string_ref, const ::grpc::AuthContext&,
                             std::multimap<std::string, std::string>* metadata) override {
    // The key must stay lower case: grpc refuses metadata keys with capitals.
    metadata->emplace("authorization", GetRequestMetadata());
    return ::grpc::Status::OK;
  }
  std::string DebugString() override { return "basicAuth"; }

  std::string GetRequestMetadata() const { return BasicAuthValue(token); }
  static constexpr bool RequireTransportSecurity() { return true; }

 private:
  std::string token;
};

// Every certificate of a PEM text, written again as PEM; what is not a certificate is skipped.
std::string CertificatesOf(std::string_view pem) {
  std::string out;
  // The BIO reads the caller's bytes in place, so `pem` has to outlive it.
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (in == nullptr) return out;
  BIO* w = BIO_new(BIO_s_mem());
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    PEM_write_bio_X509(w, cert);
    X509_free(cert);
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(w, &data);
  // The data belongs to `w` and has to be copied before BIO_free.
  if (n > 0) out.assign(data, static_cast<size_t>(n));
  BIO_free(w);
  BIO_free(in);
  return out;
}

// An unreadable file gives the same empty text as an empty one, which the callers see as a file
// without certificates.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A variable that is set but empty counts as unset.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

std::string BasicAuthValue(std::string_view token) {
  return "Basic " + pkg::base64::EncodeStd(token);
}

Result<std::string> SystemRootsPEM() {
  const std::string file = EnvOr(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  std::string pem = CertificatesOf(ReadFile(file));
  // The folder is looked at only when the file yields no certificate; the two are not merged.
  if (!pem.empty()) return pem;
  const std::string dir = EnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      // Leaves out "." and ".." along with hidden files.
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  // readdir promises no order; sorting gives the same text for the same folder contents.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) pem += CertificatesOf(ReadFile(dir + "/" + n));
  if (pem.empty()) return Failf("no trusted root certificates in {} or {}", file, dir);
  return pem;
}

void BuildEvent(const messagebuilder::BatchContent& content, const pkg::log::Entry& logger,
                EnhancedLogEvent* event) {
  event->set_source(content.Source);
  auto& metadata = *event->mutable_metadata();
  // Walks the fixed list rather than the unit's map, so metadata under another key is not sent.
  for (std::string_view key : kMetadataTags) {
    auto it = content.Metadata.find(std::string(key));
    if (it == content.Metadata.end()) continue;
    // ValidUTF8 returns valid text unchanged, so a difference means there was a bad byte. One bad
    // value costs the event that key, not the whole event.
    if (ValidUTF8(it->second) != it->second) {
      logger.With("key", std::string(key))
          .WithError(Error(fmt::format("invalid UTF-8 in string: {:?}", it->second)))
          .Error("Could not create metadata value for key");
      continue;
    }
    metadata[std::string(key)].set_string_value(it->second);
  }
  // Messages and tags go in unchecked: the builder has already passed them, and the source,
  // through ValidUTF8.
  for (const auto& m : content.Messages) event->add_messages(m);
  for (const auto& t : content.Tags) event->add_tags(t);
}

// Only declared in the header, which therefore needs no grpc includes.
struct PellaxClient::Conn {
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<LogEventsService::Stub> client;
};

PellaxClient::~PellaxClient() = default;

void PellaxClient::Close() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    // Moved out under the lock but released after it, so tearing down the channel does not hold
    // mu_. A second Close finds null and does nothing.
    c = std::move(conn);
  }
  // The channel ends with its last user; grpc gives no failure to report here.
}

Result<> PellaxClient::Send(const messagebuilder::BatchContent& content) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    // The lock covers only this copy, so calls run side by side and a Close during one does not
    // take its stub away.
    c = conn;
  }
  if (c == nullptr) return Fail("grpc: the client connection is closing");
  ::grpc::ClientContext ctx;
  // An absolute time, set anew for each call; waiting for the connection counts against it too.
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  EnhancedLogEventsRequest req;
  BuildEvent(content, logF, req.add_events());
  EnhancedLogEventsResponse resp;
  const ::grpc::Status st = c->client->PutEnhancedLogEvents(&ctx, req, &resp);
  if (!st.ok()) {
    Error err = grpc::common::RPCError(st);
    logF.WithError(err).Warn("Failed to send data");
    // How the disk cache resends it: an event the service calls invalid stays so, and one it
    // has no room for now waits longer.
    if (st.error_code() == ::grpc::StatusCode::INVALID_ARGUMENT) {
      return Unexpected(Error::Wrap(err.Text(), diskcache::Refused()));
    }
    if (st.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED) {
      return Unexpected(Error::Wrap(err.Text(), diskcache::SlowDown()));
    }
    return Unexpected(std::move(err));
  }
  // The call itself worked but the service declined the event. This is returned without a warning
  // here and without a Refused or SlowDown mark.
  if (!resp.accepted()) return Failf("could not send events data to endpoint {}", endpoint);
  if (logF.Enabled(pkg::log::Level::kTrace)) {
    logF.With("response-status", pkg::value::Value(resp.accepted()))
        .Tracef("Sending events data to endpoint {} successful", endpoint);
  }
  return {};
}

Result<std::shared_ptr<PellaxClient>> NewClient(std::string endpoint, std::string_view token,
                                                std::chrono::nanoseconds timeout,
                                                const pkg::log::Entry& logger) {
  auto roots = SystemRootsPEM();
  if (!roots) {
    logger.With("grpc-address", endpoint)
        .WithError(roots.error())
        .Error("could not establish new connection for gRPC communication");
    return Unexpected(roots.error());
  }
  // Ties the constant to GRPC_PRIVACY_AND_INTEGRITY below, which is what keeps the token off a
  // weaker connection.
  static_assert(basicAuth::RequireTransportSecurity());
  ::grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = std::move(*roots);
  auto creds = ::grpc::CompositeChannelCredentials(
      ::grpc::SslCredentials(tls),
      ::grpc::experimental::MetadataCredentialsFromPlugin(
          std::make_unique<basicAuth>(std::string(token)), GRPC_PRIVACY_AND_INTEGRITY));
  ::grpc::ChannelArguments args;
  // A service that was away is tried again at least once per call time limit, so that the
  // cache's resends find it soon after it is back instead of after grpc's two-minute backoff.
  const int ms = static_cast<int>(std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count(), 100, 120'000));
  // With a 5s timeout the longest wait is 5000 ms and the other two are 1000; with 200ms all three
  // are 200. The clamp keeps a timeout of 0 at 100 ms and one of ten minutes at 120000.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, ms);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, std::min(ms, 1000));
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, std::min(ms, 1000));
  // The constructor is private and open to this friend function, but not to make_shared.
  auto c = std::shared_ptr<PellaxClient>(new PellaxClient());
  c->endpoint = endpoint;
  c->logF = logger.With("module", "client");
  c->timeout = timeout;
  c->conn = std::make_shared<PellaxClient::Conn>();
  // Returns before any connection exists, so an unreachable host or a certificate that does not
  // match shows up in Send, not here.
  c->conn->channel = ::grpc::CreateCustomChannel(endpoint, creds, args);
  c->conn->client = LogEventsService::NewStub(c->conn->channel);
  logger.With("grpc-address", endpoint).Debug("Establishing new connection for gRPC communication");
  return c;
}

}  // namespace zelk::plugins::logs::pellax
