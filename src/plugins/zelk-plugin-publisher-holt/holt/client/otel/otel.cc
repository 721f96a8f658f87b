/*
 * Connects to an OTLP collector over gRPC and exports one batch of metrics per call. Dial fills in
 * defaults, picks credentials, creates the channel and blocks until it is ready; NewClient wraps
 * the resulting connection in an export client and that in a Client. Send builds the request on an
 * arena and hands it to the export client, which asks the connection for its channel anew on each
 * call. That channel pointer, guarded by a mutex, is the shared state: after Close it is null and
 * later exports fail with a Canceled status.
 */
#include "plugins/zelk-plugin-publisher-holt/holt/client/otel/otel.h"

#include <google/protobuf/arena.h>
#include <grpcpp/grpcpp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "grpchan/grpcadapter/bound_call.h"
#include "grpchan/grpcadapter/convert.h"
#include "grpchan/status.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"
#include "pkg/value/value.h"

namespace zelk::plugins::holt::client::otel {
namespace {

namespace sync = ::zelk::pkg::sync;
namespace value = ::zelk::pkg::value;
namespace metrics_v1 = ::opentelemetry::proto::collector::metrics::v1;
namespace logs_v1 = ::opentelemetry::proto::collector::logs::v1;

// How often the wait for the connection looks at the caller's context.
constexpr auto kConnectPoll = std::chrono::milliseconds(100);

// Used for a second Close, for an export after Close and for a channel that shuts down while
// connecting. It carries a status code, so the failure log does not have to fall back to Unknown.
Error Closing() {
  return grpchan::StatusError(grpchan::Code::kCanceled, "grpc: the client connection is closing");
}

// The CA file's text; it must hold at least one certificate, so that an empty or wrong file never
// lets the RPC framework fall back to the system's store.
Result<std::string> ReadCA(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Failf("could not read the OTLP collector's CA file {} (set {}): {}", path, kCAFileEnv,
                 std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string pem = text.str();
  // The BIO reads straight from pem's memory without a copy, so pem must stay unchanged while it
  // is in use.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  // Only the first certificate is parsed, and only to see that there is one; the whole text, with
  // any further certificates, is what gets returned. A failed BIO takes the same error path.
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) return Failf("no certificate in the OTLP collector's CA file {}", path);
  return pem;
}

// A null channel_ means closed; there is no separate flag. The mutex lets Close run while other
// threads fetch the channel for a call.
class connection final : public Connection {
 public:
  explicit connection(std::shared_ptr<::grpc::Channel> channel) : channel_(std::move(channel)) {}

  Result<> Close() override {
    std::lock_guard lock(mu_);
    if (!channel_) return Fail(Closing());
    // Dropping the last reference ends the connection once calls in flight are done.
    channel_.reset();
    return {};
  }

  // Returns a copy of the pointer, so a caller that got it before Close can finish its call on a
  // live channel.
  std::shared_ptr<::grpc::Channel> Channel() const override {
    std::lock_guard lock(mu_);
    return channel_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<::grpc::Channel> channel_;
};

// Returns once the channel is ready. A failed attempt does not end the wait: the channel goes on
// retrying, so a refused connection or certificate shows only as the context's error. A context
// that never ends can therefore wait forever.
Result<> WaitUntilUp(const sync::Context& ctx, ::grpc::Channel& channel) {
  // Asking with try_to_connect starts an idle channel; without it a new channel would stay idle
  // and the loop would never see it ready.
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    // Checked after the ready state, so a channel that is already up succeeds even when the
    // context has just ended.
    if (auto err = ctx.Err()) return Fail(*err);
    if (state == GRPC_CHANNEL_SHUTDOWN) return Fail(Closing());
    auto until = std::chrono::system_clock::now() + kConnectPoll;
    // The wait never runs past the deadline: with 30 ms left it lasts 30 ms, not the full 100. A
    // cancellation does not wake it and is noticed at the next round.
    if (auto deadline = ctx.Deadline()) {
      until = std::min(until, grpchan::grpcadapter::ToSystemTime(*deadline));
    }
    // The result is not needed, since a change and a timeout both lead to reading the state again.
    // If the state has already moved on from the one passed in, the call returns at once, so no
    // change is missed.
    channel.WaitForStateChange(state, until);
    state = channel.GetState(/*try_to_connect=*/true);
  }
  return {};
}

using Call = grpchan::grpcadapter::BoundCall;

// Call only with a status that is not ok; the dereference relies on it. The context's own error
// wins over the status, because an ended context is what makes gRPC give up the call locally.
Error CallError(const Call& call, const ::grpc::Status& status) {
  if (auto err = call.ctx.Err()) return grpchan::TranslateContextError(*err);
  return *grpchan::grpcadapter::FromGrpcStatus(status);
}

class otelClient final : public OTELClient {
 public:
  explicit otelClient(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  Result<ExportMetricsServiceResponse> ExportMetrics(
      const sync::Context& ctx, const ExportMetricsServiceRequest& request) override {
    // Holding the pointer in a local keeps the channel alive until the export returns, even if
    // another thread closes the connection meanwhile.
    auto channel = conn_->Channel();
    if (!channel) return Fail(Closing());
    // A gRPC client context serves one call only, so each export binds a new one. It has to live
    // past Export, because CallError still reads the caller's context from it.
    auto call = grpchan::grpcadapter::BindCall(ctx);
    ExportMetricsServiceResponse response;
    ::grpc::Status st =
        metrics_v1::MetricsService::NewStub(channel)->Export(&call->cc, request, &response);
    if (!st.ok()) return Fail(CallError(*call, st));
    return response;
  }

  Result<ExportLogsServiceResponse> ExportLogs(const sync::Context& ctx,
                                               const ExportLogsServiceRequest& request) override {
    auto channel = conn_->Channel();
    if (!channel) return Fail(Closing());
    auto call = grpchan::grpcadapter::BindCall(ctx);
    ExportLogsServiceResponse response;
    ::grpc::Status st =
        logs_v1::LogsService::NewStub(channel)->Export(&call->cc, request, &response);
    if (!st.ok()) return Fail(CallError(*call, st));
    return response;
  }

  Result<> Close() override { return conn_->Close(); }

 private:
  // Shared, so closing this client also closes the connection for every other holder of it.
  std::shared_ptr<Connection> conn_;
};

// The failure's status fields: an error that carries no status counts as Unknown with its text.
pkg::log::Entry WithStatus(const pkg::log::Entry& lg, const Error& err) {
  // An error made here without a status, such as "unknown data destination: x", takes the Unknown
  // branch.
  const auto code = grpchan::IsStatus(err) ? grpchan::CodeOf(err) : grpchan::Code::kUnknown;
  const std::string message = grpchan::MessageOf(err);
  // The message is logged under two names, the code as its number, and both details lists are
  // always empty, whatever the status carried.
  return lg.WithError(err)
      .With("message", message)
      .With("details", value::Value(value::List{}))
      .With("proto_code", static_cast<int64_t>(code))
      .With("proto_details", value::Value(value::List{}))
      .With("proto_message", message);
}

}  // namespace

// Running it twice changes nothing more, so Dial can apply it to a configuration the caller has
// already filled.
void FillDefaults(Config& config) {
  if (config.Host.empty()) config.Host = kDefaultHost;
  if (config.Port == 0) config.Port = kDefaultPort;
  if (config.Authority.empty()) config.Authority = kDefaultAuthority;
}

std::string CAFile() {
  const char* env = std::getenv(kCAFileEnv);
  // A variable set to the empty string counts as unset. It is read at each call, so a later Dial
  // sees a changed value.
  if (env != nullptr && *env != '\0') return env;
  return kDefaultCAFile;
}

Result<std::shared_ptr<Connection>> Dial(const sync::Context& ctx, const Config& in,
                                         const pkg::log::Entry& lg) {
  // Defaults go into a copy, and the caller's configuration stays as it was.
  Config config = in;
  FillDefaults(config);
  auto fail = [](const Error& err) { return Fail(Wrapf(err, "creating connection failed: {}")); };

  std::shared_ptr<::grpc::ChannelCredentials> creds;
  ::grpc::ChannelArguments args;
  // Either branch must leave creds set. The token is checked before anything is opened, so a token
  // without TLS fails at once and no connection is attempted.
  if (config.DisableTLS) {
    // A bearer token would travel in the clear.
    if (!config.Token.empty()) {
      return fail(Error("grpc: the credentials require transport level security"));
    }
    lg.With("host", config.Host)
        .Warn("TLS is disabled for the OTEL endpoint: exports travel unencrypted");
    creds = ::grpc::InsecureChannelCredentials();
  } else {
    // The file is read on each Dial, before the channel exists, so a missing or wrong file is
    // reported immediately with its path instead of as a timeout.
    const std::string ca_file = CAFile();
    auto ca = ReadCA(ca_file);
    if (!ca) return fail(ca.error());
    ::grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = std::move(*ca);
    // The RPC framework offers TLS 1.2 as its lowest version.
    creds = ::grpc::SslCredentials(ssl);
    // The composite adds the token to each call on this channel, so the export methods do not deal
    // with it.
    if (!config.Token.empty()) {
      creds =
          ::grpc::CompositeChannelCredentials(creds, ::grpc::AccessTokenCredentials(config.Token));
    }
    // The collector's certificate must carry the authority as its name.
    args.SetSslTargetNameOverride(config.Authority);
  }
  if (creds == nullptr) return fail(Error("cannot build the connection's credentials"));
  // Applies with and without TLS: calls name this authority rather than the host that is dialed.
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, config.Authority);

  const std::string target = fmt::format("{}:{}", config.Host, config.Port);
  // Creating a channel does not connect yet; an unreachable host is noticed only in WaitUntilUp.
  auto channel = ::grpc::CreateCustomChannel(target, creds, args);
  if (channel == nullptr) return fail(Errorf("cannot create the connection to {}", target));
  if (auto up = WaitUntilUp(ctx, *channel); !up) return fail(up.error());
  return std::make_shared<connection>(std::move(channel));
}

std::shared_ptr<OTELClient> NewOTELClient(std::shared_ptr<Connection> conn) {
  return std::make_shared<otelClient>(std::move(conn));
}

// The metrics marshaler gets the same log entry, so its warnings about skipped values carry the
// client's fields. The logs marshaler skips nothing and takes none.
Client::Client(std::shared_ptr<OTELClient> client, pkg::log::Entry lg)
    : client_(std::move(client)), lg_(lg), metrics_(lg), logs_() {}

Result<> Client::Send(const sync::Context& ctx, std::string_view destination,
                      const Metrics& metrics) {
  // err decides the outcome at the end. response is set only when an export was tried and failed,
  // so an unknown destination is logged without that field.
  std::optional<Error> err;
  std::optional<std::string> response;
  // The request's thousands of small messages and texts are taken from one arena and given back
  // at once.
  google::protobuf::Arena arena;
  if (destination == kDestinationLogs) {
    // The arena owns the request, so it is never deleted here. It lasts until Send returns, which
    // is long enough because the export blocks.
    auto* request = google::protobuf::Arena::CreateMessage<ExportLogsServiceRequest>(&arena);
    logs_.FillOTEL(metrics, *request);
    auto r = client_->ExportLogs(ctx, *request);
    if (!r) {
      err = r.error();
      // A failed call yields no response, so the log field holds the text of an empty message.
      response = ExportLogsServiceResponse().ShortDebugString();
    }
  } else if (destination == kDestinationMetrics) {
    auto* request = google::protobuf::Arena::CreateMessage<ExportMetricsServiceRequest>(&arena);
    // Values that are not numbers are dropped here. If nothing is left, the request is still sent,
    // with its empty groups.
    metrics_.FillOTEL(metrics, *request);
    auto r = client_->ExportMetrics(ctx, *request);
    if (!r) {
      err = r.error();
      response = ExportMetricsServiceResponse().ShortDebugString();
    }
  } else {
    err = Errorf("unknown data destination: {}", destination);
  }
  if (err) {
    auto entry = WithStatus(lg_, *err);
    if (response) entry = entry.With("response", *response);
    entry.Error("Exporting OTEL metrics failed");
    return Fail(*err);
  }
  lg_.With("destination", std::string(destination)).Debug("OTEL endpoint response received");
  return {};
}

Result<> Client::Close() { return client_->Close(); }

Result<std::shared_ptr<Client>> NewClient(const sync::Context& ctx, const Config& config,
                                          const pkg::log::Entry& lg) {
  // Exceptions thrown while connecting or allocating become ordinary errors, so callers only have
  // to check the Result.
  try {
    auto conn = Dial(ctx, config, lg);
    // The prefixes add up, for example "could not connect to gRPC server: creating connection
    // failed: context deadline exceeded".
    if (!conn) return Fail(Wrapf(conn.error(), "could not connect to gRPC server: {}"));
    return std::make_shared<Client>(NewOTELClient(*conn), lg);
  } catch (const std::exception& e) {
    return Failf("panic in client creator: {}", e.what());
  } catch (...) {
    return Fail("panic in client creator: unknown exception");
  }
}

}  // namespace zelk::plugins::holt::client::otel
