/*
 * Runs an in-process gRPC server whose metrics and logs handlers copy what arrives into one State,
 * under its mutex, and return the answer set there. Start prepares the credentials, binds the port
 * and registers both services; Stop ends the server and leaves the records readable. Test threads
 * get copies of the records, and WaitFor sleeps on the version counter that both handlers raise.
 */
#include "testing/otlp/fake_collector.h"

#include <grpcpp/grpcpp.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"

namespace zelk::testing::otlp {
namespace {

namespace metrics_v1 = ::opentelemetry::proto::collector::metrics::v1;
namespace logs_v1 = ::opentelemetry::proto::collector::logs::v1;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("cannot read {}", path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Puts the program name in front, so args[1] is the subcommand in the error text, as in "openssl
// req failed with status 1: ...". The caller must therefore pass at least one argument.
Result<void> Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  std::string output;
  auto status = certs::RunProgram(args, &output);
  if (!status) return Unexpected(status.error());
  if (*status != 0) return Failf("openssl {} failed with status {}: {}", args[1], *status, output);
  return {};
}

// Copies all it keeps, because the context and the request belong to gRPC and end with the call.
// The metadata views are not NUL-terminated, hence the strings built from data and size.
template <typename Request>
Export<Request> Record(const grpc::ServerContext& ctx, const Request& request) {
  Export<Request> e;
  e.authority =
      std::string(ctx.ExperimentalGetAuthority().data(), ctx.ExperimentalGetAuthority().size());
  // Client metadata is a multimap: a header sent twice gives two entries, and a missing one leaves
  // the vector empty.
  auto range = ctx.client_metadata().equal_range("authorization");
  for (auto it = range.first; it != range.second; ++it) {
    e.authorization.emplace_back(it->second.data(), it->second.size());
  }
  e.request = request;
  return e;
}

class MetricsService final : public metrics_v1::MetricsService::Service {
 public:
  explicit MetricsService(std::shared_ptr<FakeCollector::State> state) : state_(std::move(state)) {}
  grpc::Status Export(grpc::ServerContext* ctx, const metrics_v1::ExportMetricsServiceRequest* req,
                      metrics_v1::ExportMetricsServiceResponse*) override {
    // One lock spans the record, the version and the answer, so a concurrent Refuse takes effect
    // wholly before or wholly after this export.
    std::lock_guard lock(state_->mu);
    state_->metrics.push_back(Record(*ctx, *req));
    ++state_->version;
    state_->changed.notify_all();
    return state_->answer;
  }

 private:
  std::shared_ptr<FakeCollector::State> state_;
};

// Takes the same steps as MetricsService but fills `logs`. Both raise the same version, so either
// kind of export wakes WaitFor.
class LogsService final : public logs_v1::LogsService::Service {
 public:
  explicit LogsService(std::shared_ptr<FakeCollector::State> state) : state_(std::move(state)) {}
  grpc::Status Export(grpc::ServerContext* ctx, const logs_v1::ExportLogsServiceRequest* req,
                      logs_v1::ExportLogsServiceResponse*) override {
    std::lock_guard lock(state_->mu);
    state_->logs.push_back(Record(*ctx, *req));
    ++state_->version;
    state_->changed.notify_all();
    return state_->answer;
  }

 private:
  std::shared_ptr<FakeCollector::State> state_;
};

}  // namespace

Result<certs::Pair> MakeServerCert(const certs::Certs& certs, const std::string& dns_name,
                                   const std::string& file_name) {
  const std::string base = certs.dir() + "/" + file_name;
  certs::Pair p{base + ".crt", base + ".key"};
  {
    // The block closes the stream at its end, so the text is written out before openssl reads the
    // file through -extfile.
    std::ofstream ext(base + ".ext");
    ext << "basicConstraints = critical, CA:FALSE\n"
           "keyUsage = critical, digitalSignature, keyEncipherment\n"
           "extendedKeyUsage = serverAuth\n"
           "subjectAltName = DNS:"
        << dns_name << "\n";
    if (!ext) return Failf("cannot write {}.ext", base);
  }
  // -nodes leaves the key unencrypted, so it loads without a passphrase.
  if (auto r = Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", p.key, "-out", base + ".csr", "-subj",
                        "/O=zelk tests/CN=" + dns_name});
      !r) {
    return Unexpected(r.error());
  }
  // The extensions come from the .ext file because x509 -req does not copy them from the request
  // by default; without it the certificate would lack the DNS name that clients check.
  if (auto r = Openssl({"x509", "-req", "-in", base + ".csr", "-CA", certs.ca.cert, "-CAkey",
                        certs.ca.key, "-CAcreateserial", "-out", p.cert, "-days", "2", "-extfile",
                        base + ".ext"});
      !r) {
    return Unexpected(r.error());
  }
  return p;
}

Result<std::unique_ptr<FakeCollector>> FakeCollector::Start(const certs::Certs& certs,
                                                            Options options) {
  // The constructor is private, so make_unique cannot be used. On an early return the destructor
  // runs Stop, which does nothing while there is no server.
  std::unique_ptr<FakeCollector> fake(new FakeCollector());
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (options.tls) {
    auto pair = MakeServerCert(certs, options.dns_name, "otlp-" + options.dns_name);
    if (!pair) return Unexpected(pair.error());
    fake->server_ = *pair;
    auto cert = ReadFile(pair->cert);
    if (!cert) return Unexpected(cert.error());
    auto key = ReadFile(pair->key);
    if (!key) return Unexpected(key.error());
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    creds = grpc::SslServerCredentials(ssl);
  }
  // The builder takes raw pointers, so the collector owns the services and must keep them until
  // the server has ended.
  fake->metrics_service_ = std::make_unique<MetricsService>(fake->state_);
  fake->logs_service_ = std::make_unique<LogsService>(fake->state_);
  grpc::ServerBuilder builder;
  int chosen = 0;
  // Port 0 lets the system pick a free port. BuildAndStart fills in `chosen`, which stays 0 when
  // the bind fails.
  builder.AddListeningPort("127.0.0.1:0", creds, &chosen);
  builder.RegisterService(fake->metrics_service_.get());
  builder.RegisterService(fake->logs_service_.get());
  // -1 lifts gRPC's default 4 MB limit on received messages, so large exports reach the handler.
  builder.SetMaxReceiveMessageSize(-1);
  fake->server_handle_ = builder.BuildAndStart();
  if (!fake->server_handle_ || chosen == 0) {
    return Fail("fake OTLP collector cannot listen on 127.0.0.1");
  }
  fake->port_ = chosen;
  return fake;
}

FakeCollector::~FakeCollector() { Stop(); }

std::string FakeCollector::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeCollector::Refuse(grpc::Status status) {
  std::lock_guard lock(state_->mu);
  state_->answer = std::move(status);
}

std::vector<Export<ExportMetricsServiceRequest>> FakeCollector::Metrics() const {
  std::lock_guard lock(state_->mu);
  return state_->metrics;
}

std::vector<Export<ExportLogsServiceRequest>> FakeCollector::Logs() const {
  std::lock_guard lock(state_->mu);
  return state_->logs;
}

bool FakeCollector::WaitFor(const std::function<bool()>& pred,
                            std::chrono::milliseconds timeout) const {
  // Fixed once, so a steady stream of exports cannot prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The version is read before `pred` runs so that no export is missed: if seen is 3 and a
    // fourth arrives during `pred`, the wait below finds 4 != 3 and loops at once.
    uint64_t seen = 0;
    {
      std::lock_guard lock(state_->mu);
      seen = state_->version;
    }
    // `pred` reads the records itself, so it runs without the lock.
    if (pred()) return true;
    std::unique_lock lock(state_->mu);
    if (!state_->changed.wait_until(lock, deadline, [&] { return state_->version != seen; })) {
      // Time is up, so `pred` gets one last try. The lock goes first because Metrics and Logs take
      // the same non-recursive mutex.
      lock.unlock();
      return pred();
    }
  }
}

// Calls in progress get two seconds before they are cancelled. Wait returns once the server has
// ended, and resetting the handle makes a second Stop do nothing.
void FakeCollector::Stop() {
  if (!server_handle_) return;
  server_handle_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_handle_->Wait();
  server_handle_.reset();
}

}  // namespace zelk::testing::otlp
