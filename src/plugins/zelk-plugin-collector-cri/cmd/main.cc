// zelk-plugin-collector-cri: the container-runtime collector, a plugin of API v2 named "cri".
#include <memory>
#include <string_view>

#include "pkg/recovery/recovery.h"
#include "pkg/semverutil/semverutil.h"
#include "plugins/zelk-plugin-collector-cri/collector.h"
#include "zelk-plugin-lib/args/args.h"
#include "zelk-plugin-lib/v2/runner/runner.h"

namespace {

constexpr std::string_view kVersion = "v1.1.3";

constexpr char kHelp[] = R"(zelk-plugin-collector-cri: the container-runtime collector "cri".

The daemon starts this program when the plugin is loaded. Each task connects once to a container
runtime that speaks the container runtime interface (v1 or v1alpha2) over a Unix socket, enriched
through the containerd API where the runtime is containerd, and every collect reports for each
container its uptime, created_at, started_at, finished_at, exit_code and every number of its
statistics under |cri|container|, tagged with the runtime's version, the container's labels and
annotations, its state, id and image.

Task configuration (all keys optional):
  address   "unix:///path/to.sock" or a bare socket path; when it is empty or not a live socket,
            the first live one of unix:///var/run/dockershim.sock,
            unix:///run/containerd/containerd.sock, unix:///run/crio/crio.sock and
            unix:///var/run/frakti.sock is used
  timeout   bound of the connection and of every runtime call: a duration text ("10s") or a
            number of seconds; 15s when zero or less (default 15s)
  insecure  connect without transport security (default true); false fails the task's load, as
            no transport security is set for the runtime's socket

The plugin library's options follow.

)";

}  // namespace

int main(int argc, char** argv) {
  namespace semverutil = zelk::pkg::semverutil;
  zelk::pkg::recovery::IgnoreSigpipe();
  zelk::plugin_lib::args::PrintIfHelpAsked(argc, argv, kHelp);
  const std::string version =
      semverutil::FromString(kVersion).value_or(semverutil::Version{}).String();
  return zelk::plugin_lib::v2::runner::StartCollector(
      std::make_shared<zelk::plugins::cri::collectorPlugin>(version), "cri", version);
}
