#include "testing/containerd/containerd.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "grpc/common/rpc_error.h"
#include "runtime/v1/api.grpc.pb.h"
#include "testing/process/process.h"

namespace zelk::testing::containerd {
namespace {

namespace fs = std::filesystem;
namespace rt = ::runtime::v1;
using namespace std::chrono_literals;

// Makes the image as a docker archive: one layer holding bin/busybox and links for its tools, a
// configuration whose command sleeps for ever (the pods' sandboxes run it), and the manifest
// naming it kImage.
constexpr const char* kImageScript = R"(set -e
d="$1"; busybox=$(command -v busybox)
mkdir -p "$d/rootfs/bin" "$d/image/layer"
cp "$busybox" "$d/rootfs/bin/busybox"
for tool in sh sleep cat echo ls true ps; do ln -s busybox "$d/rootfs/bin/$tool"; done
tar -C "$d/rootfs" -cf "$d/image/layer/layer.tar" .
layer=$(sha256sum "$d/image/layer/layer.tar" | cut -d' ' -f1)
printf '{"architecture":"amd64","os":"linux","config":{"Cmd":["sleep","2147483647"],"Env":["PATH=/bin"]},"rootfs":{"type":"layers","diff_ids":["sha256:%s"]}}' "$layer" > "$d/image/config.json"
config=$(sha256sum "$d/image/config.json" | cut -d' ' -f1)
mv "$d/image/config.json" "$d/image/$config.json"
printf '[{"Config":"%s.json","RepoTags":["local/busybox:1"],"Layers":["layer/layer.tar"]}]' "$config" > "$d/image/manifest.json"
tar -C "$d/image" -cf "$d/image.tar" .
)";

std::string Config(const std::string& dir) {
  return fmt::format(R"(version = 2
root = "{0}/root"
state = "{0}/state"
disabled_plugins = ["io.containerd.snapshotter.v1.aufs", "io.containerd.snapshotter.v1.btrfs",
                    "io.containerd.snapshotter.v1.zfs", "io.containerd.snapshotter.v1.devmapper"]
[grpc]
  address = "{0}/containerd.sock"
[ttrpc]
  address = "{0}/containerd.sock.ttrpc"
[plugins."io.containerd.internal.v1.opt"]
  path = "{0}/opt"
[plugins."io.containerd.grpc.v1.cri"]
  sandbox_image = "{1}"
  restrict_oom_score_adj = true
  stream_server_address = "127.0.0.1"
  stream_server_port = "0"
  [plugins."io.containerd.grpc.v1.cri".containerd]
    snapshotter = "native"
    default_runtime_name = "runc"
  [plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc]
    runtime_type = "io.containerd.runc.v2"
  [plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc.options]
    Root = "{0}/runc"
  [plugins."io.containerd.grpc.v1.cri".cni]
    bin_dir = "{0}/cni/bin"
    conf_dir = "{0}/cni/conf"
)",
                     dir, Containerd::kImage);
}

// The pod configuration of `name`: the host's network, no host name.
rt::PodSandboxConfig PodConfig(const std::string& name) {
  rt::PodSandboxConfig pod;
  pod.mutable_metadata()->set_name(name);
  pod.mutable_metadata()->set_uid(name + "-uid");
  pod.mutable_metadata()->set_namespace_("zelk-test");
  pod.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(
      rt::NODE);
  return pod;
}

// The end of containerd's log, for failure texts.
std::string Tail(const std::string& log) {
  constexpr size_t kKeep = 4000;
  return "\ncontainerd's log ends:\n" + (log.size() > kKeep ? log.substr(log.size() - kKeep) : log);
}

}  // namespace

struct Containerd::State {
  process::Process daemon;
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<rt::RuntimeService::Stub> cri;
};

Containerd* Containerd::Shared() {
  // Destroyed at the program's end, which removes the pods and stops containerd.
  static std::unique_ptr<Containerd> c = [] {
    std::unique_ptr<Containerd> made(new Containerd());
    made->Start();
    return made;
  }();
  return c.get();
}

void Containerd::Start() {
  if (::geteuid() != 0) {
    why_ = "the containerd tests run as root only";
    return;
  }
  auto tools = process::Run({"sh", "-c", "command -v containerd ctr runc setpriv busybox"});
  if (!tools || tools->status != 0) {
    why_ = "containerd, ctr, runc, setpriv or busybox (busybox-static) is not installed";
    return;
  }
  std::string tmpl = (fs::temp_directory_path() / "zelk-containerd-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    why_ = fmt::format("cannot make a folder for containerd: {}", std::strerror(errno));
    return;
  }
  dir_ = tmpl;
  socket_ = dir_ + "/containerd.sock";
  std::ofstream(dir_ + "/config.toml") << Config(dir_);
  auto image = process::Run({"sh", "-c", kImageScript, "sh", dir_}, {}, 60s);
  if (!image || image->status != 0) {
    why_ = "cannot make the busybox image: " + (image ? image->err : image.error().Text());
    return;
  }
  if (auto up = Launch(); !up) {
    why_ = up.error().Text();
    return;
  }
  auto imported = Ctr(
      {"-n", kNamespace, "images", "import", "--snapshotter", "native", dir_ + "/image.tar"}, 120s);
  if (!imported) {
    why_ = "cannot import the busybox image: " + imported.error().Text();
    return;
  }
  usable_ = true;
}

Result<void> Containerd::Launch() {
  auto p = process::Process::Spawn(
      {"setpriv", "--pdeathsig", "TERM", "--", "containerd", "--config", dir_ + "/config.toml"},
      {.env = {}, .stderr_mode = process::StderrMode::kCapture});
  if (!p) return Fail("cannot start containerd: " + p.error().Text());
  auto state = std::make_unique<State>(State{std::move(*p), nullptr, nullptr});
  state->channel = ::grpc::CreateChannel("unix:" + socket_, ::grpc::InsecureChannelCredentials());
  state->cri = rt::RuntimeService::NewStub(state->channel);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string last = "no answer";
  while (std::chrono::steady_clock::now() < deadline) {
    ::grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 1s);
    rt::VersionResponse reply;
    auto st = state->cri->Version(&call, rt::VersionRequest(), &reply);
    if (st.ok()) {
      state_ = std::move(state);
      return {};
    }
    last = grpc::common::RPCError(st).Text();
    if (state->daemon.Wait(0ms)) break;  // it ended
    std::this_thread::sleep_for(50ms);
  }
  return Fail(
      fmt::format("containerd did not answer within 60 s ({}): {}", last, state->daemon.Stderr()));
}

Result<std::string> Containerd::Run(const std::string& name, const RunOptions& options) {
  if (!usable_ || !state_) return Fail(why_.empty() ? "containerd is not running" : why_);
  const rt::PodSandboxConfig pod = PodConfig(name);
  std::string pod_id;
  {
    ::grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 60s);
    rt::RunPodSandboxRequest request;
    *request.mutable_config() = pod;
    rt::RunPodSandboxResponse reply;
    if (auto st = state_->cri->RunPodSandbox(&call, request, &reply); !st.ok()) {
      return Fail(Wrapf(grpc::common::RPCError(st), "cannot make the pod {0}: {2}{1}", name,
                        Tail(state_->daemon.Stderr())));
    }
    pod_id = reply.pod_sandbox_id();
  }
  std::string id;
  {
    ::grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 60s);
    rt::CreateContainerRequest request;
    request.set_pod_sandbox_id(pod_id);
    *request.mutable_sandbox_config() = pod;
    rt::ContainerConfig& c = *request.mutable_config();
    c.mutable_metadata()->set_name(name);
    c.mutable_image()->set_image(kImage);
    for (const auto& arg : options.command) c.add_command(arg);
    c.mutable_labels()->insert(options.labels.begin(), options.labels.end());
    c.mutable_annotations()->insert(options.annotations.begin(), options.annotations.end());
    c.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(
        rt::NODE);
    rt::CreateContainerResponse reply;
    if (auto st = state_->cri->CreateContainer(&call, request, &reply); !st.ok()) {
      return Fail(Wrapf(grpc::common::RPCError(st), "cannot make the container {0}: {2}{1}", name,
                        Tail(state_->daemon.Stderr())));
    }
    id = reply.container_id();
  }
  if (options.start) {
    ::grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 60s);
    rt::StartContainerRequest request;
    request.set_container_id(id);
    rt::StartContainerResponse reply;
    if (auto st = state_->cri->StartContainer(&call, request, &reply); !st.ok()) {
      return Fail(Wrapf(grpc::common::RPCError(st), "cannot start the container {0}: {2}{1}", name,
                        Tail(state_->daemon.Stderr())));
    }
  }
  return id;
}

Result<void> Containerd::Stop(const std::string& id) {
  if (!usable_ || !state_) return Fail(why_.empty() ? "containerd is not running" : why_);
  ::grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 60s);
  rt::StopContainerRequest request;
  request.set_container_id(id);
  rt::StopContainerResponse reply;
  if (auto st = state_->cri->StopContainer(&call, request, &reply); !st.ok()) {
    return Fail(grpc::common::RPCError(st));
  }
  return {};
}

Result<std::string> Containerd::Ctr(const std::vector<std::string>& args,
                                    std::chrono::seconds timeout) {
  if (socket_.empty()) return Fail(why_);
  std::vector<std::string> argv = {"ctr", "--address", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = process::Run(argv, {}, timeout);
  if (!out) return Fail(out.error());
  if (out->status != 0) {
    return Failf("ctr {} ended with status {}: {}", fmt::join(args, " "), out->status, out->err);
  }
  return out->out;
}

void Containerd::RemovePods() {
  ::grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 30s);
  rt::ListPodSandboxResponse pods;
  if (!state_->cri->ListPodSandbox(&call, rt::ListPodSandboxRequest(), &pods).ok()) return;
  for (const auto& pod : pods.items()) {
    // Stopping a pod kills its containers; removing it deletes them and ends its shim.
    for (int step = 0; step < 2; ++step) {
      ::grpc::ClientContext c;
      c.set_deadline(std::chrono::system_clock::now() + 30s);
      ::grpc::Status st;
      if (step == 0) {
        rt::StopPodSandboxRequest request;
        request.set_pod_sandbox_id(pod.id());
        rt::StopPodSandboxResponse reply;
        st = state_->cri->StopPodSandbox(&c, request, &reply);
      } else {
        rt::RemovePodSandboxRequest request;
        request.set_pod_sandbox_id(pod.id());
        rt::RemovePodSandboxResponse reply;
        st = state_->cri->RemovePodSandbox(&c, request, &reply);
      }
      if (!st.ok()) {
        std::cerr << "cannot remove the pod " << pod.id() << ": " << st.error_message() << "\n";
      }
    }
  }
}

Result<void> Containerd::StopDaemon() {
  if (!usable_ || !state_) return Fail(why_.empty() ? "containerd is not running" : why_);
  state_->daemon.Signal(SIGTERM);
  if (!state_->daemon.Wait(20s)) state_->daemon.Kill();
  state_.reset();
  return {};
}

Result<void> Containerd::StartDaemon() {
  if (!usable_) return Fail(why_);
  if (state_) return {};
  return Launch();
}

Containerd::~Containerd() {
  if (state_) {
    if (usable_) RemovePods();
    state_->daemon.Signal(SIGTERM);
    if (!state_->daemon.Wait(20s)) {
      std::cerr << "containerd did not stop within 20 s; killing it\n";
      state_->daemon.Kill();
    }
    state_.reset();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

}  // namespace zelk::testing::containerd
