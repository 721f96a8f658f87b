#include "control/v1/plugin/client/client.h"

#include <atomic>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <google/protobuf/arena.h>
#include <grpcpp/grpcpp.h>

#include "control/v1/plugin/client/conversions.h"
#include "control/v1/plugin/rpc/policy.h"
#include "core/plugin/types.h"
#include "grpc/common/batch_arena.h"
#include "grpc/common/credentials.h"
#include "grpc/common/message_codec.h"
#include "grpc/common/rpc_error.h"
#include "pkg/duration/duration.h"
#include "pkg/log/log.h"
#include "pkg/netutil/port.h"
#include "pkg/recovery/recovery.h"
#include "pkg/rpcutil/rpcutil.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"
#include "pkg/value/value.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.grpc.pb.h"

namespace zelk::control::v1::plugin::client {

namespace {

namespace log = pkg::log;
namespace sync = pkg::sync;
using core::plugin::PluginType;
using std::chrono::nanoseconds;

// Metrics per message of a chunked publish.
constexpr size_t kPublishChunkSize = 100;

const Error& ClosedError() {
  static const Error* e = new Error(grpc::common::RPCError(
      ::grpc::Status(::grpc::StatusCode::CANCELLED, "grpc: the client connection is closing")));
  return *e;
}

// What a send on a stream that has ended gives.
Error EndOfStream() { return Error("EOF"); }

struct Address {
  std::string host;
  int port = 0;
};

Result<Address> parseAddress(std::string_view address) {
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
    return Fail("bad address");
  }
  auto port = pkg::netutil::ParsePortNumber(address.substr(colon + 1));
  if (!port) return Fail(port.error());
  if (*port < std::numeric_limits<int32_t>::min() || *port > std::numeric_limits<int32_t>::max()) {
    return Fail("port value out of bounds for int type");
  }
  return Address{std::string(address.substr(0, colon)), static_cast<int>(*port)};
}

// The connection and the stub of the plugin's service. Calls hold it while they run, so it is
// released (and the connection torn down) once it is closed and the last call has ended.
struct Conn {
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<::rpc::Collector::Stub> collector;
  std::unique_ptr<::rpc::StreamCollector::Stub> stream_collector;
  std::unique_ptr<::rpc::Processor::Stub> processor;
  std::unique_ptr<::rpc::Publisher::Stub> publisher;

  // Calls `fn` with the stub that was made, for the operations every service has.
  template <typename F>
  auto Plugin(F&& fn) {
    if (collector) return fn(*collector);
    if (stream_collector) return fn(*stream_collector);
    if (processor) return fn(*processor);
    return fn(*publisher);
  }
};

using StreamCall = ::grpc::ClientReaderWriter<::rpc::CollectArg, ::rpc::CollectReply>;

// One open StreamMetrics stream and its two threads.
struct Stream {
  ::grpc::ClientContext ctx;
  std::shared_ptr<Conn> conn;
  std::unique_ptr<StreamCall> call;
  // Serialises sends, and tells senders when the receiver has seen the end.
  std::mutex write_mu;
  bool ended = false;
  sync::Signal kill;     // closed by Killed
  sync::Signal done;     // closed by the receiver once the stream has ended
  sync::Signal abandon;  // closed when the client goes away: undelivered items are dropped
  sync::Channel<Metrics> metrics{0};
  sync::Channel<Error> errors{0};
  std::atomic<bool> finished{false};
  std::jthread handler;
  std::jthread receiver;
};

template <typename T>
void Deliver(const sync::Channel<T>& ch, T item, const sync::Signal& abandon) {
  sync::Select().Send(ch, std::move(item)).Closed(abandon).Run();
}

class grpcClient final : public PluginCollectorClient,
                         public PluginStreamCollectorClient,
                         public PluginProcessorClient,
                         public PluginPublisherClient {
 public:
  grpcClient(std::shared_ptr<Conn> conn, nanoseconds timeout, std::string api_version)
      : conn_(std::move(conn)), api_version_(std::move(api_version)), timeout_(timeout.count()) {}

  ~grpcClient() override {
    CloseConnection();
    std::vector<std::shared_ptr<Stream>> streams;
    {
      std::lock_guard lock(mu_);
      streams.swap(streams_);
    }
    for (auto& s : streams) {
      s->abandon.Close();
      s->kill.Close();
      if (s->receiver.joinable()) s->receiver.join();
      if (s->handler.joinable()) s->handler.join();
    }
  }

  Result<void> Close() override {
    Log().Debug("closing connection to client");
    if (!CloseConnection()) {
      Log().WithError(ClosedError()).Debug("closing connection to client");
      return Fail(ClosedError());
    }
    return {};
  }

  Result<std::shared_ptr<core::cpolicy::ConfigPolicy>> GetConfigPolicy() override {
    Call call(*this, true);
    if (!call.conn) return Fail(ClosedError());
    ::rpc::GetConfigPolicyReply reply;
    ::grpc::Status status = call.conn->Plugin(
        [&](auto& stub) { return stub.GetConfigPolicy(&call.ctx, ::rpc::Empty(), &reply); });
    if (!status.ok()) return Fail(CallError(status));
    if (!reply.error().empty()) return Fail(reply.error());
    return rpc::ToConfigPolicy(reply);
  }

  Result<void> Kill(std::string_view reason) override {
    Log().With("reason", reason).Debug("kill client");
    try {
      ::grpc::Status status;
      bool closed = false;
      {
        Call call(*this, true);
        if (call.conn) {
          ::rpc::KillArg arg;
          arg.set_reason(std::string(reason));
          ::rpc::ErrReply reply;
          status = call.conn->Plugin([&](auto& stub) { return stub.Kill(&call.ctx, arg, &reply); });
        } else {
          closed = true;
        }
      }
      CloseConnection();
      if (closed || !status.ok()) {
        Error err = closed ? ClosedError() : CallError(status);
        Log().WithError(err).With("reason", reason).Error("unable to kill client");
        return Fail(err);
      }
      return {};
    } catch (...) {
      Log()
          .With("error", pkg::recovery::CrashText(std::current_exception()))
          .With("reason", reason)
          .Error("recover when trying to kill client");
      Log().Warn(pkg::recovery::StackTrace());
      return {};
    }
  }

  Result<void> Ping() override {
    Call call(*this, true);
    if (!call.conn) return Fail(ClosedError());
    ::rpc::ErrReply reply;
    ::grpc::Status status =
        call.conn->Plugin([&](auto& stub) { return stub.Ping(&call.ctx, ::rpc::Empty(), &reply); });
    if (!status.ok()) return Fail(CallError(status));
    return {};
  }

  Result<void> SetKey() override { return {}; }

  void SetTimeout(nanoseconds timeout) override { timeout_.store(timeout.count()); }

  Result<Metrics> GetMetricTypes(const plugin::ConfigType& config) override {
    Call call(*this, true);
    if (!call.conn) return Fail(ClosedError());
    ::rpc::GetMetricTypesArg arg;
    *arg.mutable_config() = ToConfigMap(config.Table());
    ::rpc::MetricsReply reply;
    ::grpc::Status status;
    if (call.conn->stream_collector) {
      status = call.conn->stream_collector->GetMetricTypes(&call.ctx, arg, &reply);
    } else if (call.conn->collector) {
      status = call.conn->collector->GetMetricTypes(&call.ctx, arg, &reply);
    } else {
      return Fail("plugin type has no metric types");
    }
    if (!status.ok()) return Fail(CallError(status));
    if (!reply.error().empty()) return Fail(reply.error());
    return ToCoreMetrics(reply.metrics());
  }

  Result<Metrics> CollectMetrics(const Metrics& requested) override {
    return UnaryVersion() ? CollectUnary(requested) : CollectStreamed(requested);
  }

  Result<Metrics> Process(const Metrics& metrics,
                          const core::ctypes::ConfigTable& config) override {
    Call call(*this, true);
    if (!call.conn) return Fail(ClosedError());
    if (!call.conn->processor) return Fail("plugin type cannot process");
    google::protobuf::Arena arena(grpc::common::BatchArenaOptions());
    auto* arg = google::protobuf::Arena::CreateMessage<::rpc::PubProcArg>(&arena);
    NewMetrics(metrics, arg->mutable_metrics());
    grpc::common::WriteConfigMap(config, arg->mutable_config());
    auto* reply = google::protobuf::Arena::CreateMessage<::rpc::MetricsReply>(&arena);
    ::grpc::Status status = call.conn->processor->Process(&call.ctx, *arg, reply);
    if (!status.ok()) return Fail(CallError(status));
    if (!reply->error().empty()) return Fail(reply->error());
    Metrics out = ToCoreMetrics(reply->metrics());
    if (Log().Enabled(log::Level::kDebug)) {
      for (const auto& m : out) Log().Debug(m->Namespace().String());
    }
    return out;
  }

  Result<void> Publish(const Metrics& metrics, const core::ctypes::ConfigTable& config) override {
    return UnaryVersion() ? PublishUnary(metrics, config) : PublishChunked(metrics, config);
  }

  void Killed() override {
    if (stream_) stream_->kill.Close();
  }

  Result<MetricStream> StreamMetrics(std::string_view task_id, const Metrics& requested) override {
    if (requested.empty()) return Fail("No metrics requested to stream");
    ReapStreams();

    ::rpc::CollectArg first;
    *first.mutable_metrics_arg()->mutable_metrics() = NewMetrics(requested);
    if (auto config = requested.front()->Config()) StreamLimits(config->TableCopy(), first);

    auto s = std::make_shared<Stream>();
    s->ctx.AddMetadata("task-id", std::string(task_id));
    s->conn = Register(&s->ctx, std::nullopt);
    if (!s->conn) return Fail(ClosedError());
    if (!s->conn->stream_collector) {
      Unregister(&s->ctx);
      return Fail("plugin type cannot stream metrics");
    }
    s->call = s->conn->stream_collector->StreamMetrics(&s->ctx);
    if (Log().Enabled(log::Level::kDebug)) {
      Log()
          .With("function", "StreamMetrics")
          .With("length", requested.size())
          .Debug("Request for metrics collection is being sent to plugin");
    }
    if (!s->call->Write(first)) {
      ::grpc::Status status = s->call->Finish();
      Unregister(&s->ctx);
      return Fail(status.ok() ? EndOfStream() : CallError(status));
    }

    MetricStream queues{s->metrics, s->errors};
    s->receiver = pkg::recovery::Go("v1-stream-recv", Log(), [this, s] { Receive(*s); });
    s->handler = pkg::recovery::Go("v1-stream-hdl", Log(),
                                   [s] { sync::Select().Closed(s->kill).Closed(s->done).Run(); });
    {
      std::lock_guard lock(mu_);
      streams_.push_back(s);
    }
    stream_ = std::move(s);
    return queues;
  }

  Result<void> UpdateCollectDuration(nanoseconds duration) override {
    ::rpc::CollectArg arg;
    arg.set_maxcollectduration(duration.count());
    return Send(arg);
  }

  Result<void> UpdateCollectedMetrics(const Metrics& metrics) override {
    ::rpc::CollectArg arg;
    *arg.mutable_metrics_arg()->mutable_metrics() = NewMetrics(metrics);
    return Send(arg);
  }

  Result<void> UpdateMetricsBuffer(int64_t size) override {
    ::rpc::CollectArg arg;
    arg.set_maxmetricsbuffer(size);
    return Send(arg);
  }

  Result<void> UpdatePluginConfig(std::string_view bytes) override {
    ::rpc::CollectArg arg;
    arg.set_other(std::string(bytes));
    return Send(arg);
  }

 private:
  // One unary or streamed call: its context, registered with the client so that closing the
  // connection cancels it, and the connection it runs on (null when the client is closed).
  struct Call {
    Call(grpcClient& client, bool with_deadline) : client(client) {
      conn = client.Register(&ctx, with_deadline ? std::optional(client.Timeout()) : std::nullopt);
    }
    ~Call() {
      if (conn) client.Unregister(&ctx);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    grpcClient& client;
    ::grpc::ClientContext ctx;
    std::shared_ptr<Conn> conn;
  };

  static log::Entry Log() { return log::Entry(); }

  nanoseconds Timeout() const { return nanoseconds(timeout_.load()); }

  bool UnaryVersion() const { return api_version_ == "1" || api_version_ == "1.0.0"; }

  // Sets the deadline, registers `ctx` and returns the connection; null when closed.
  std::shared_ptr<Conn> Register(::grpc::ClientContext* ctx, std::optional<nanoseconds> timeout) {
    if (timeout) ctx->set_deadline(std::chrono::system_clock::now() + *timeout);
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    calls_.insert(ctx);
    return conn_;
  }

  void Unregister(::grpc::ClientContext* ctx) {
    std::lock_guard lock(mu_);
    calls_.erase(ctx);
  }

  // Cancels every call in progress and drops the connection; false when it was closed already.
  bool CloseConnection() {
    std::shared_ptr<Conn> conn;
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    for (auto* ctx : calls_) ctx->TryCancel();
    conn.swap(conn_);
    return true;
  }

  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The error of a failed call; a call cut short by closing the connection reads as such.
  Error CallError(const ::grpc::Status& status) {
    if (status.error_code() == ::grpc::StatusCode::CANCELLED && IsClosed()) return ClosedError();
    return grpc::common::RPCError(status);
  }

  void LogRequest(std::string_view message, std::string_view function, size_t length) {
    if (!Log().Enabled(log::Level::kDebug)) return;
    Log()
        .With("function", function)
        .With("length", length)
        .With("timeout", Timeout())
        .Debug(message);
  }

  Result<Metrics> CollectUnary(const Metrics& requested) {
    Call call(*this, true);
    if (!call.conn) return Fail(ClosedError());
    if (!call.conn->collector) return Fail("plugin type cannot collect");
    ::rpc::MetricsArg arg;
    *arg.mutable_metrics() = NewMetrics(requested);
    LogRequest("Request for metrics collection is sent to plugin", "collectMetrics",
               requested.size());
    // A large reply is thousands of small messages: an arena makes and frees them in bulk.
    google::protobuf::Arena arena(grpc::common::BatchArenaOptions());
    auto* reply = google::protobuf::Arena::CreateMessage<::rpc::MetricsReply>(&arena);
    ::grpc::Status status = call.conn->collector->CollectMetrics(&call.ctx, arg, reply);
    if (!status.ok()) return Fail(CallError(status));
    if (!reply->error().empty()) return Fail(reply->error());
    Log().With("length", reply->metrics_size()).Debug("All metrics have been received");
    return ToCoreMetrics(reply->metrics());
  }

  Result<Metrics> CollectStreamed(const Metrics& requested) {
    Call call(*this, true);
    if (!call.conn) return Fail(ClosedError());
    if (!call.conn->collector) return Fail("plugin type cannot collect");
    ::rpc::MetricsArg arg;
    *arg.mutable_metrics() = NewMetrics(requested);
    LogRequest("Request for metrics collection is sent to plugin", "collectMetricsAsStream",
               requested.size());
    auto reader = call.conn->collector->CollectMetricsAsStream(&call.ctx, arg);
    Metrics out;
    bool received = false;
    while (true) {
      // One arena per chunk keeps the memory of a long collect bounded by one chunk.
      google::protobuf::Arena arena;
      auto* reply = google::protobuf::Arena::CreateMessage<::rpc::MetricsReply>(&arena);
      if (!reader->Read(reply)) break;
      received = true;
      if (!reply->error().empty()) {
        call.ctx.TryCancel();
        reader->Finish();
        return Failf("at least one error ocurred during collection: {}", reply->error());
      }
      if (Log().Enabled(log::Level::kDebug)) {
        Log()
            .With("length", reply->metrics_size())
            .Debug("Metrics chunks have been received from plugin");
      }
      AppendCoreMetrics(reply->metrics(), &out);
    }
    ::grpc::Status status = reader->Finish();
    if (!status.ok()) {
      // A plugin that cannot be reached fails the opening of the call; anything else failed
      // while the chunks came.
      if (!received && status.error_code() == ::grpc::StatusCode::UNAVAILABLE) {
        return Fail(CallError(status));
      }
      return Failf("unexpected error when receiving stream chunks: {}", CallError(status).Text());
    }
    Log().With("length", out.size()).Debug("All metrics chunks have been received");
    return out;
  }

  Result<void> PublishUnary(const Metrics& metrics, const core::ctypes::ConfigTable& config) {
    Call call(*this, true);
    if (!call.conn) return Fail(ClosedError());
    if (!call.conn->publisher) return Fail("plugin type cannot publish");
    google::protobuf::Arena arena(grpc::common::BatchArenaOptions());
    auto* arg = google::protobuf::Arena::CreateMessage<::rpc::PubProcArg>(&arena);
    NewMetrics(metrics, arg->mutable_metrics());
    grpc::common::WriteConfigMap(config, arg->mutable_config());
    LogRequest("Metrics are sent to publisher plugin", "publish", metrics.size());
    ::rpc::ErrReply reply;
    ::grpc::Status status = call.conn->publisher->Publish(&call.ctx, *arg, &reply);
    if (!status.ok()) return Fail(CallError(status));
    if (!reply.error().empty()) return Fail(reply.error());
    return {};
  }

  Result<void> PublishChunked(const Metrics& metrics, const core::ctypes::ConfigTable& config) {
    Call call(*this, true);
    if (!call.conn) return Fail(ClosedError());
    if (!call.conn->publisher) return Fail("plugin type cannot publish");
    LogRequest("Metrics are sent to publisher plugin in chunks", "publishAsStream", metrics.size());
    ::rpc::ErrReply reply;
    auto writer = call.conn->publisher->PublishAsStream(&call.ctx, &reply);
    Metrics part;
    part.reserve(std::min(metrics.size(), kPublishChunkSize));
    for (size_t start = 0; start < metrics.size(); start += kPublishChunkSize) {
      const size_t end = std::min(metrics.size(), start + kPublishChunkSize);
      // Each chunk is built on its own arena, its metrics sharing equal parts as a unary call's
      // do; such a list is never cleared for reuse, so the next chunk takes a fresh arena (whose
      // blocks the block cache hands back).
      google::protobuf::Arena arena(grpc::common::BatchArenaOptions());
      auto* chunk = google::protobuf::Arena::CreateMessage<::rpc::PubProcArg>(&arena);
      part.assign(metrics.begin() + static_cast<std::ptrdiff_t>(start),
                  metrics.begin() + static_cast<std::ptrdiff_t>(end));
      NewMetrics(part, chunk->mutable_metrics());
      grpc::common::WriteConfigMap(config, chunk->mutable_config());
      if (Log().Enabled(log::Level::kDebug)) {
        Log().With("length", end - start).Debug("Metrics chunks are sent to publisher plugin");
      }
      if (!writer->Write(*chunk)) {
        ::grpc::Status status = writer->Finish();
        return Fail(status.ok() ? EndOfStream() : CallError(status));
      }
    }
    Log().Debug("All metrics chunks have been sent to publisher plugin");
    writer->WritesDone();
    ::grpc::Status status = writer->Finish();
    if (!status.ok()) return Fail(CallError(status));
    if (!reply.error().empty()) {
      return Failf("At least one error ocurred during publication: {}", reply.error());
    }
    return {};
  }

  // "MaxCollectDuration" and "MaxMetricsBuffer" of the first requested metric's configuration.
  static void StreamLimits(const core::ctypes::ConfigTable& table, ::rpc::CollectArg& arg) {
    namespace ctypes = core::ctypes;
    constexpr char kHint[] = "value should be a parsable duration (e.g. 5s)";
    if (auto it = table.find("MaxCollectDuration"); it != table.end()) {
      const ctypes::ConfigValue& v = it->second;
      if (const auto* i = v.Get<ctypes::ConfigValueInt>()) {
        arg.set_maxcollectduration(i->Value);
      } else if (const auto* s = v.Get<ctypes::ConfigValueStr>()) {
        auto d = pkg::duration::Parse(s->Value);
        if (d) {
          arg.set_maxcollectduration(*d);
        } else {
          Log()
              .With("config-key", "MaxCollectDuration")
              .With("hint", kHint)
              .WithError(d.error())
              .Warn("invalid config value");
        }
      } else {
        Log()
            .With("config-key", "MaxCollectDuration")
            .With("type-provided", TypeNameOf(v))
            .With("type-wanted", "string")
            .With("hint", kHint)
            .Warn("wrong config value type");
      }
    }
    if (auto it = table.find("MaxMetricsBuffer"); it != table.end()) {
      if (const auto* i = it->second.Get<ctypes::ConfigValueInt>()) {
        arg.set_maxmetricsbuffer(i->Value);
      }
    }
  }

  static std::string TypeNameOf(const core::ctypes::ConfigValue& v) {
    namespace ctypes = core::ctypes;
    if (v.Is<ctypes::ConfigValueInt>()) return "ctypes.ConfigValueInt";
    if (v.Is<ctypes::ConfigValueStr>()) return "ctypes.ConfigValueStr";
    if (v.Is<ctypes::ConfigValueFloat>()) return "ctypes.ConfigValueFloat";
    if (v.Is<ctypes::ConfigValueBool>()) return "ctypes.ConfigValueBool";
    return "ctypes.ConfigValueInterface";
  }

  // The receiver of one stream: batches and the plugin's errors go to the queues until the
  // stream fails; then the final error goes out and both queues are closed.
  void Receive(Stream& s) {
    ::rpc::CollectReply reply;
    while (s.call->Read(&reply)) {
      if (reply.has_metrics_reply()) {
        Metrics batch = ToCoreMetrics(reply.metrics_reply().metrics());
        if (!batch.empty()) Deliver(s.metrics, std::move(batch), s.abandon);
      } else if (reply.has_error()) {
        Deliver(s.errors, Error(reply.error().error()), s.abandon);
      }
      reply.Clear();
    }
    {
      std::lock_guard lock(s.write_mu);
      s.ended = true;
    }
    ::grpc::Status status = s.call->Finish();
    {
      // The ended call and the connection it ran on are let go, so that the connection closes.
      std::lock_guard lock(s.write_mu);
      s.call.reset();
      s.conn.reset();
    }
    Unregister(&s.ctx);
    const bool closed_by_us = !CloseConnection();
    Error err = EndOfStream();
    if (!status.ok()) {
      err = closed_by_us && status.error_code() == ::grpc::StatusCode::CANCELLED
                ? ClosedError()
                : grpc::common::RPCError(status);
      // A transport that went away is reported as a broken connection.
      if (status.error_code() == ::grpc::StatusCode::UNAVAILABLE ||
          err.Text().find("transport is closing") != std::string::npos) {
        err = Wrapf(err, "connection broken: GRPC error received: {}");
      }
    }
    Deliver(s.errors, std::move(err), s.abandon);
    s.done.Close();
    s.errors.Close();
    s.metrics.Close();
    s.finished.store(true);
  }

  Result<void> Send(const ::rpc::CollectArg& arg) {
    if (!stream_) return {};
    std::lock_guard lock(stream_->write_mu);
    if (stream_->ended || !stream_->call->Write(arg)) return Fail(EndOfStream());
    return {};
  }

  // Joins the threads of streams that have ended.
  void ReapStreams() {
    std::vector<std::shared_ptr<Stream>> ended;
    {
      std::lock_guard lock(mu_);
      std::erase_if(streams_, [&](const std::shared_ptr<Stream>& s) {
        if (!s->finished.load()) return false;
        ended.push_back(s);
        return true;
      });
    }
    for (auto& s : ended) {
      s->receiver.join();
      s->handler.join();
    }
  }

  std::mutex mu_;  // guards conn_, closed_, calls_ and streams_
  std::shared_ptr<Conn> conn_;
  bool closed_ = false;
  std::set<::grpc::ClientContext*> calls_;
  std::vector<std::shared_ptr<Stream>> streams_;
  // The current stream; StreamMetrics, the updates and Killed are issued by one caller at a time.
  std::shared_ptr<Stream> stream_;
  const std::string api_version_;
  std::atomic<int64_t> timeout_;
};

Result<std::unique_ptr<grpcClient>> newGrpcClient(std::string_view address, nanoseconds timeout,
                                                  std::string_view api_version,
                                                  const grpc::common::GRPCSecurity& security,
                                                  PluginType type) {
  auto addr = parseAddress(address);
  if (!addr) return Fail(addr.error());
  auto creds = grpc::common::BuildCredentials(security);
  if (!creds) return Fail(creds.error());
  if (security.TLSEnabled && creds->Channel() == nullptr) {
    // A connection asked to be secured never falls back to plaintext.
    return Fail("TLS is enabled but the security settings build no client credentials");
  }
  auto channel =
      pkg::rpcutil::GetClientConnectionWithCreds(addr->host, addr->port, creds->Channel());
  if (!channel) return Fail(channel.error());
  auto conn = std::make_shared<Conn>();
  conn->channel = *channel;
  switch (type) {
    case PluginType::kCollector:
      conn->collector = ::rpc::Collector::NewStub(conn->channel);
      break;
    case PluginType::kProcessor:
      conn->processor = ::rpc::Processor::NewStub(conn->channel);
      break;
    case PluginType::kPublisher:
      conn->publisher = ::rpc::Publisher::NewStub(conn->channel);
      break;
    case PluginType::kStreamingCollector:
      conn->stream_collector = ::rpc::StreamCollector::NewStub(conn->channel);
      break;
    default:
      return Failf("Invalid plugin type provided {}", core::plugin::String(type));
  }
  return std::make_unique<grpcClient>(std::move(conn), timeout, std::string(api_version));
}

template <typename View>
Result<std::unique_ptr<View>> NewView(std::string_view address, nanoseconds timeout,
                                      std::string_view api_version,
                                      const grpc::common::GRPCSecurity& security, PluginType type) {
  auto client = newGrpcClient(address, timeout, api_version, security, type);
  if (!client) return Fail(client.error());
  return std::unique_ptr<View>(std::move(*client));
}

}  // namespace

Result<std::unique_ptr<PluginCollectorClient>> NewCollectorGrpcClient(
    std::string_view address, nanoseconds timeout, std::string_view api_version,
    const grpc::common::GRPCSecurity& security) {
  return NewView<PluginCollectorClient>(address, timeout, api_version, security,
                                        PluginType::kCollector);
}

Result<std::unique_ptr<PluginProcessorClient>> NewProcessorGrpcClient(
    std::string_view address, nanoseconds timeout, std::string_view api_version,
    const grpc::common::GRPCSecurity& security) {
  return NewView<PluginProcessorClient>(address, timeout, api_version, security,
                                        PluginType::kProcessor);
}

Result<std::unique_ptr<PluginPublisherClient>> NewPublisherGrpcClient(
    std::string_view address, nanoseconds timeout, std::string_view api_version,
    const grpc::common::GRPCSecurity& security) {
  return NewView<PluginPublisherClient>(address, timeout, api_version, security,
                                        PluginType::kPublisher);
}

Result<std::unique_ptr<PluginStreamCollectorClient>> NewStreamCollectorGrpcClient(
    std::string_view address, nanoseconds timeout, std::string_view api_version,
    const grpc::common::GRPCSecurity& security) {
  return NewView<PluginStreamCollectorClient>(address, timeout, api_version, security,
                                              PluginType::kStreamingCollector);
}

}  // namespace zelk::control::v1::plugin::client
