/*
 * Opens a gRPC channel to a Unix socket, finds out which runtime API answers on it, and wraps that
 * API in a client that gives each call a fresh deadline. New drives this: it obtains the channel
 * from the given connect function, probes the CRI versions, tries to lay containerd over the one
 * that answered, and hands the resulting wrapper to the client. The client's calls all pass
 * through one template that shares the wrapper with Close through an atomic pointer, so a call and
 * Close may overlap.
 */
#include "plugins/zelk-plugin-collector-cri/client/client.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cctype>
#include <utility>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-cri/containerd/containerd.h"
#include "plugins/zelk-plugin-collector-cri/cri/cri.h"

namespace zelk::plugins::cri::client {

namespace {

using nvutils::time::Duration;

// The text of calls after Close, as the RPC framework words a closing connection.
constexpr const char* kClosing =
    "rpc error: code = Canceled desc = grpc: the client connection is closing";

// Contexts count on the steady clock but the channel wait here takes wall time, so the time left
// is carried over: a deadline 3 s ahead becomes the wall clock's now plus 3 s. Without a deadline
// the result is the latest time point, which means waiting without limit.
std::chrono::system_clock::time_point WallDeadline(const pkg::sync::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return std::chrono::system_clock::time_point::max();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             *deadline - std::chrono::steady_clock::now());
}

// The socket path of an endpoint, or why it is not one.
Result<std::string> SocketPath(const std::string& address) {
  const size_t sep = address.find("://");
  bool has_scheme = sep != std::string::npos && sep > 0;
  for (size_t i = 0; has_scheme && i < sep; ++i) {
    const unsigned char c = address[i];
    has_scheme =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
  }
  if (!has_scheme) {
    pkg::log::Entry()
        .With("address", address)
        .Warn("An endpoint without a scheme is deprecated; write unix:// before the socket path");
    return address;
  }
  std::string scheme = address.substr(0, sep);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "unix") return address.substr(sep + 3);
  if (scheme == "tcp") return Fail("only support unix socket endpoint");
  return Failf("protocol \"{}\" not supported", scheme);
}

// Owns the chosen wrapper and the cancel function of the set-up context. That function runs in
// Close and again in the destructor, so it has to bear repeated calls.
class client : public api::Client {
 public:
  client(std::shared_ptr<api::CRIWrapper> cli, Duration timeout, pkg::sync::CancelFunc cancel)
      : cli_(std::move(cli)), timeout_(timeout), cancelFn_(std::move(cancel)) {}
  ~client() override { cancelFn_(); }

  Result<void> Close() override {
    cancelFn_();
    // The exchange lets exactly one caller take the wrapper and close it; a second or concurrent
    // Close finds null and succeeds.
    auto cli = cli_.exchange(nullptr);
    if (!cli) return {};
    return cli->Close();
  }

  Result<std::unique_ptr<api::ContainerInfo>> ContainerInfo(const std::string& id) override {
    return Call([&](api::CRIWrapper& w, const pkg::sync::Context& ctx) {
      return w.ContainerInfo(ctx, id);
    });
  }
  Result<std::string> ContainerStats(const std::string& id) override {
    return Call([&](api::CRIWrapper& w, const pkg::sync::Context& ctx) {
      return w.ContainerStats(ctx, id);
    });
  }
  Result<api::Containers> Containers() override {
    return Call(
        [](api::CRIWrapper& w, const pkg::sync::Context& ctx) { return w.Containers(ctx); });
  }
  Result<std::unique_ptr<api::VersionResponse>> Version() override {
    return Call([](api::CRIWrapper& w, const pkg::sync::Context& ctx) { return w.Version(ctx); });
  }

 private:
  // Runs f on the wrapper under a new context. Its result type is taken from f, so the failure
  // after Close fits each of the public calls.
  template <typename F>
  auto Call(F&& f) -> decltype(f(std::declval<api::CRIWrapper&>(), pkg::sync::Context())) {
    // The loaded copy shares ownership, so the wrapper stays alive until this call is done even if
    // Close drops it meanwhile.
    auto cli = cli_.load();
    if (!cli) return Fail(kClosing);
    auto [ctx, cancel] =
        pkg::sync::WithTimeout(pkg::sync::Context::Background(), timeout_.chrono());
    auto r = f(*cli, ctx);
    // Releases the context once the answer is in hand instead of leaving it until the time-out.
    cancel();
    return r;
  }

  // Null once Close has run; nothing sets it again.
  std::atomic<std::shared_ptr<api::CRIWrapper>> cli_;
  Duration timeout_;
  pkg::sync::CancelFunc cancelFn_;
};

}  // namespace

Result<std::shared_ptr<::grpc::Channel>> NewConn(const pkg::sync::Context& ctx,
                                                 const std::string& address, Duration /*timeout*/,
                                                 bool insecure) {
  auto path = SocketPath(address);
  if (!path) return Unexpected(path.error());
  if (!insecure) return Fail("grpc: no transport security set");
  ::grpc::ChannelArguments args;
  // Each task's client keeps a connection of its own, closed with the client.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A runtime that restarts (an upgrade, a crash) is asked again within seconds, not after the
  // framework's two-minute back-off: every collection in between would fail.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  auto conn =
      ::grpc::CreateCustomChannel("unix:" + *path, ::grpc::InsecureChannelCredentials(), args);
  // A failed wait returns the context's own error if it was cancelled; otherwise it is reported as
  // an exceeded deadline, whatever state the channel is in.
  if (!conn->WaitForConnected(WallDeadline(ctx))) {
    if (auto err = ctx.Err(); err && err->Is(pkg::sync::Canceled())) return Fail(*err);
    return Fail(pkg::sync::DeadlineExceeded());
  }
  return conn;
}

Result<std::unique_ptr<api::Client>> New(const std::string& address, Duration timeout,
                                         bool insecure, const ConnectFunc& connect) {
  // The set-up context is not cancelled when connecting is done: on success its cancel function
  // moves into the client, and both failure paths below call it themselves.
  auto [setup, cancel_setup] =
      pkg::sync::WithTimeout(pkg::sync::Context::Background(), timeout.chrono());
  auto conn = connect(setup, address, timeout, insecure);
  if (!conn) {
    cancel_setup();
    return Unexpected(conn.error());
  }
  auto [detect, cancel_detect] =
      pkg::sync::WithTimeout(pkg::sync::Context::Background(), timeout.chrono());
  // Cancels the detection context on every way out of New, early returns included.
  struct Done {
    pkg::sync::CancelFunc f;
    ~Done() { f(); }
  } done{cancel_detect};

  std::shared_ptr<api::CRIWrapper> wrapper;
  std::vector<std::string> failures;
  // The order sets the preference: v1alpha2 is asked only if v1 fails. Both use the same context,
  // so a slow v1 shortens the time left for the rest.
  for (auto make : {&cri::NewClientV1, &cri::NewClientV1alpha2}) {
    auto w = make(*conn);
    if (auto v = w->Version(detect); v) {
      wrapper = std::move(w);
      break;
    } else {
      failures.push_back(v.error().Text());
    }
  }
  if (!wrapper) {
    // containerd serves only beside a CRI API: its answer says no more than what the endpoint is.
    Error cri_error = Errorf("failed to initialize CRI API client: [{}]", fmt::join(failures, " "));
    auto ctd = containerd::CheckVersion(*conn, detect);
    const std::string ctd_text =
        ctd ? "its API answers, but it needs a CRI API beside it" : ctd.error().Text();
    cancel_setup();
    return Fail(
        Error::Wrap(fmt::format("failed to initialize CRI client: {} and containerd as well: {}",
                                cri_error.Text(), ctd_text),
                    cri_error));
  }
  // The containerd client is built over the CRI wrapper and replaces it only after its own version
  // call succeeds. If either step fails, the CRI wrapper stays in use and only an info line tells
  // of it.
  if (auto ctd = containerd::NewClient(*conn, wrapper); !ctd) {
    pkg::log::Entry().WithError(ctd.error()).Info("API endpoint is not containerd");
  } else if (auto v = (*ctd)->Version(detect); !v) {
    pkg::log::Entry().WithError(v.error()).Info(
        "Cannot talk to the given endpoint using containerd API");
  } else {
    wrapper = std::move(*ctd);
  }
  return std::make_unique<client>(std::move(wrapper), timeout, std::move(cancel_setup));
}

}  // namespace zelk::plugins::cri::client
