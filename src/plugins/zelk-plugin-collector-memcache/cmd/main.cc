// zelk-plugin-collector-memcache: the memcached collector, a plugin of API v1 named "memcached".
#include <memory>
#include <string_view>

#include "pkg/recovery/recovery.h"
#include "pkg/semverutil/semverutil.h"
#include "plugins/zelk-plugin-collector-memcache/memcached/memcached.h"
#include "plugins/zelk-plugin-collector-memcache/memcached/metrics/metrics.h"
#include "zelk-plugin-lib/args/args.h"
#include "zelk-plugin-lib/v1/plugin/start.h"

namespace {

// main registers the plugin under the major number read from this text.
constexpr std::string_view kVersion = "v6.0.4";

// The group and protocol names in this text are also literals in mcClient, so a new group or
// protocol has to be entered in both places. It ends with a blank line because the library's
// options are printed after it.
constexpr char kHelp[] = R"(zelk-plugin-collector-memcache: the memcached collector "memcached".

The daemon starts this program when the plugin is loaded. On every collect it connects to each
configured memcached server in turn and reads its statistics with the stats commands (the
general group always; items, slabs, settings, sizes and conns when a requested metric names
them), and answers with the requested ones as memcached/<server address>/<statistic>. Every
metric carries the server's version as the tag "version"; connection statistics carry "addr".
Values that are not numbers become tags. No read waits more than 3 s.

Task configuration (namespace memcached):
  endpoints  required: the servers, one a line, each host:port optionally preceded by the
             protocol and "|": "text|127.0.0.1:11211" or "binary|127.0.0.1:11211" (default text)

The plugin library's options follow.

)";

}  // namespace

// The process-wide setup comes first, since StartCollector takes over from there and its result
// becomes the exit status.
int main(int argc, char** argv) {
  namespace semverutil = zelk::pkg::semverutil;
  namespace memcached = zelk::plugins::memcache::memcached;
  // With SIGPIPE ignored, writing to a connection the server has closed returns an error instead
  // of ending the process.
  zelk::pkg::recovery::IgnoreSigpipe();
  // Comes before the catalogue and the collector are made, so a call for help needs neither.
  zelk::plugin_lib::args::PrintIfHelpAsked(argc, argv, kHelp);
  (void)zelk::plugins::memcache::metrics::StatisticsTree();
  // Text that cannot be read as a version falls back to a default one instead of failing the
  // start. A major number of 0 is passed on as 1, a 6 stays 6.
  const uint64_t major = semverutil::FromString(kVersion).value_or(semverutil::Version{}).major;
  return zelk::plugin_lib::v1::plugin::StartCollector(std::make_shared<memcached::Memcached>(),
                                                      "memcached",
                                                      major == 0 ? 1 : static_cast<int64_t>(major));
}
