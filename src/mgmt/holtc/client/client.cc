#include "mgmt/holtc/client/client.h"

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "holt-plugin-lib/holt/holt.h"
#include "holt-plugin-lib/pkg/holt/plugin.h"
#include "mgmt/holtc/log/log.h"
#include "pkg/base64/base64.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/redact/redact.h"
#include "pkg/sync/select.h"

namespace zelk::mgmt::holtc::client {
namespace {

namespace zsync = ::zelk::pkg::sync;
namespace zlog = ::zelk::pkg::log;
namespace credentials = ::zelk::holt_plugin_lib::pkg::credentials;
namespace lib = ::zelk::holt_plugin_lib::pkg::holt;
namespace holtclient = ::zelk::holt_plugin_lib::holt;

// A payload as it may be logged: a JSON document with every secret member masked, any other text
// through the log filter's masking (which also covers "token: x" in YAML).
zlog::Entry Logger(const zsync::Context& ctx, std::string_view function) {
  return log::FromCtx(ctx).With("block", "client").With("function", std::string(function));
}

zlog::Entry WithMetadata(zlog::Entry e, const holtclient::SyncConfigurationResult& r) {
  return e.With("server-revision", r.Revision)
      .With("revision-hash", r.RevisionHashSHA256)
      .With("records-length", static_cast<int64_t>(r.Records.size()))
      .With("is-full", r.IsFull);
}

class HoltcClient final : public Client {
 public:
  HoltcClient(config::Config cfg, Options options)
      : cfg_(std::move(cfg)), options_(std::move(options)) {}

  ~HoltcClient() override {
    {
      std::lock_guard lock(mu_);
      if (end_) end_();
      for (auto& s : streams_) s.cancel();
    }
    // The closer ends with the connection's context, the readers with their streams; each of them
    // takes mu_, so they are joined outside of it.
    if (closer_.joinable()) closer_.join();
    std::vector<Stream> streams;
    {
      std::lock_guard lock(mu_);
      streams.swap(streams_);
    }
    streams.clear();
  }

  Result<> Connect(const zsync::Context& ctx) override {
    const zlog::Entry lg = Logger(ctx, "Connect");
    if (plugin()) return {};

    auto certs = ReceiveOnce(options_.certs_fd, options_.receive_timeout);
    if (!certs) return Fail(Wrapf(certs.error(), "failed to read cert credentials: {}"));

    if (certs->CaPublic == "insecure") {
      // The CA text then holds no certificate: the dial below still uses mutual TLS and the
      // service's certificate cannot be verified, so the handshake fails.
      lg.Warn("Using insecure communication");
    } else {
      lg.Info("Using secure communication");
      if (lg.Enabled(zlog::Level::kTrace)) {
        lg.With("ca-cert", certs->CaPublic)
            .With("client-cert", certs->ClientPublic)
            .Trace("Using provided certificates to configure transport credentials");
      }
    }

    auto conn = holtclient::DialContext(ctx, fmt::format("{}:{}", cfg_.Host, cfg_.Port), {},
                                        certs->CaPublic, certs->ClientPublic, certs->ClientPrivate);
    if (!conn) return Unexpected(conn.error());

    // A port beyond int is no port at all; the library's check refuses it.
    const int port = cfg_.Port < INT_MIN || cfg_.Port > INT_MAX ? -1 : static_cast<int>(cfg_.Port);
    auto created =
        lib::NewPlugin({lib::WithPluginID(kPluginID), lib::WithInstanceID(kInstanceID),
                        lib::WithPort(port), lib::WithMaxGRPCMessageSize(kMaxGRPCMessageSize)});
    // On failure the connection goes with the last reference to it, here.
    if (!created) return Unexpected(created.error());
    std::shared_ptr<lib::Plugin> p = std::move(*created);
    p->UseConnection(*conn);

    lg.Info("Connected to HOLTC");

    auto [life, end] = zsync::WithCancel(ctx);
    {
      std::lock_guard lock(mu_);
      certs_ = *certs;
      conn_ = *conn;
      plugin_ = std::move(p);
      end_ = end;
    }
    closer_ = pkg::recovery::Go("holtc-closer", lg, [this, life = life] {
      life.Wait();
      Close();
    });
    return {};
  }

  Result<ConfigurationRecords> SyncConfiguration(const zsync::Context& ctx,
                                                 int64_t revision) override {
    auto p = plugin();
    if (!p) return Unexpected(ErrNotConnected());
    auto result = p->SyncConfiguration(ctx, revision);
    if (!result) return Unexpected(result.error());

    const zlog::Entry lg = Logger(ctx, "SyncConfiguration");
    if (lg.Enabled(zlog::Level::kTrace)) {
      WithMetadata(lg, *result).Trace("Received configuration metadata");
    }
    if (result->Records.empty()) return ConfigurationRecords{};

    WithMetadata(lg, *result).Info("Applying received configuration");
    const bool trace = lg.Enabled(zlog::Level::kTrace);
    ConfigurationRecords out;
    out.ShouldCleanUpZelk = result->IsFull;
    out.Records.reserve(result->Records.size());
    for (auto& r : result->Records) {
      if (trace) {
        lg.With("revision", r.Revision)
            .With("key", r.Key)
            .With("type", r.Type)
            .With("payload", ::zelk::pkg::redact::MaskJSONText(r.Payload))
            .Trace("config record received");
      }
      out.Records.push_back(ConfigurationRecord{.Key = std::move(r.Key),
                                                .Type = std::move(r.Type),
                                                .Revision = r.Revision,
                                                .Payload = std::move(r.Payload),
                                                .Ctx = {}});
    }
    return out;
  }

  Result<zsync::Channel<jex::JexMessage>> GetMessages(const zsync::Context& ctx) override {
    std::lock_guard lock(mu_);
    if (!plugin_) return Unexpected(ErrNotConnected());
    std::erase_if(streams_, [](const Stream& s) { return s.ended->load(); });

    zsync::Channel<jex::JexMessage> queue(0);
    auto [stream_ctx, cancel] = zsync::WithCancel(ctx);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const zlog::Entry lg = Logger(ctx, "GetMessages");
    std::jthread reader = pkg::recovery::Go(
        "holtc-messages", lg, [p = plugin_, queue, stream_ctx = stream_ctx, lg, ended] {
          const bool debug = lg.Enabled(zlog::Level::kDebug);
          (void)p->GetMessages(
              stream_ctx, [&](const zsync::Context&, const jex::JexMessage& message) {
                if (debug) {
                  lg.With("payload", ::zelk::pkg::redact::MaskJSONText(message.Message))
                      .Debug("message received");
                }
                // The hand-over ends with the stream, so a reader nobody
                // listens to any more does not hold its thread.
                zsync::Select().Send(queue, message).Done(stream_ctx).Run();
              });
          queue.Close();
          ended->store(true);
        });
    streams_.push_back(Stream{std::move(reader), cancel, ended});
    return queue;
  }

  Result<> SendMessage(const jex::JexMessage& message) override {
    auto p = plugin();
    if (!p) return Unexpected(ErrNotConnected());
    auto [ctx, cancel] = zsync::WithTimeout(zsync::Context::Background(), kCallTimeout);
    Result<> r = p->SendMessage(ctx, message);
    cancel();
    return r;
  }

  Result<std::string> GetKETKEN() override {
    auto params = GetKETParams();
    if (!params) return Unexpected(params.error());
    return (*params)->AccessToken;
  }

  Result<std::string> GetJWT() override {
    auto params = GetKETParams();
    if (!params) return Unexpected(params.error());
    return (*params)->IDToken;
  }

  std::string Endpoint() const override { return fmt::format("{}:{}", cfg_.Host, cfg_.Port); }

  CertificateData Certs() const override {
    std::lock_guard lock(mu_);
    return CertificateData{.CaPublic = pkg::base64::EncodeStd(certs_.CaPublic),
                           .ClientPublic = pkg::base64::EncodeStd(certs_.ClientPublic),
                           .ClientPrivate = pkg::base64::EncodeStd(certs_.ClientPrivate)};
  }

 private:
  struct Stream {
    std::jthread reader;
    zsync::CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  std::shared_ptr<lib::Plugin> plugin() const {
    std::lock_guard lock(mu_);
    return plugin_;
  }

  Result<std::shared_ptr<holtclient::KETParams>> GetKETParams() {
    auto p = plugin();
    if (!p) return Unexpected(ErrNotConnected());
    auto [ctx, cancel] = zsync::WithTimeout(zsync::Context::Background(), kCallTimeout);
    auto r = p->GetKETParams(ctx);
    cancel();
    return r;
  }

  // The connection goes with the last reference: ours and the Plugin's here, a call still in
  // flight holds its own until it returns; open streams are ended.
  void Close() {
    std::lock_guard lock(mu_);
    for (auto& s : streams_) s.cancel();
    plugin_.reset();
    conn_.reset();
  }

  const config::Config cfg_;
  const Options options_;

  mutable std::mutex mu_;
  std::shared_ptr<lib::Plugin> plugin_;    // guarded by mu_; absent: not connected
  std::shared_ptr<::grpc::Channel> conn_;  // guarded by mu_
  CertificateData certs_;                  // guarded by mu_
  zsync::CancelFunc end_;                  // guarded by mu_; ends the connection's context
  std::vector<Stream> streams_;            // guarded by mu_
  std::jthread closer_;
};

}  // namespace

const Error& ErrNotConnected() {
  static const Error& kErr = *new Error("gRPC client not connected");
  return kErr;
}

Result<CertificateData> ReceiveOnce(int fd, std::chrono::nanoseconds timeout) {
  // The same input is the same open pipe or file, whatever descriptor number it has now.
  struct stat st {};
  std::optional<std::pair<dev_t, ino_t>> input;
  if (fstat(fd, &st) == 0) input.emplace(st.st_dev, st.st_ino);

  static std::mutex mu;
  static std::map<std::pair<dev_t, ino_t>, CertificateData> received;
  std::lock_guard lock(mu);
  if (input) {
    if (auto it = received.find(*input); it != received.end()) return it->second;
  }
  auto certs = credentials::Receive(fd, timeout);
  if (!certs) return Unexpected(certs.error());
  if (input) received.emplace(*input, *certs);
  return certs;
}

std::shared_ptr<Client> NewClient(config::Config cfg, Options options) {
  return std::make_shared<HoltcClient>(std::move(cfg), std::move(options));
}

}  // namespace zelk::mgmt::holtc::client
