/*
 * Builds the tree of memcached statistic names and keeps one shared copy for the process. The name
 * arrays each become the leaves of one branch: AddGroup appends every name to the branch's prefix
 * and adds it without a value. BuildStatisticsTree adds the five groups first and the "#" leaves
 * after them, and that order fixes the order in which metric types are listed. StatisticsTree
 * calls it once, on first use, and afterwards hands out the same tree. A change to an array
 * therefore shifts the list positions and the total that the catalogue's test checks.
 */
#include "plugins/zelk-plugin-collector-memcache/memcached/metrics/metrics.h"

#include <string>
#include <vector>

#include "pkg/log/log.h"

namespace zelk::plugins::memcache::metrics {

namespace {

using metrictree::Path;

// Leaves directly below the endpoint, listed from index 0 in array order. The array has 77
// entries, but "uptime" stands in it twice and both entries build the same path, so the listing
// holds 76 types, at indices 0 to 75.
constexpr const char* kGeneral[] = {"pid",
                                    "uptime",
                                    "time",
                                    "version",
                                    "pointer_size",
                                    "rusage_user",
                                    "rusage_system",
                                    "curr_items",
                                    "total_items",
                                    "uptime",
                                    "bytes",
                                    "max_connections",
                                    "curr_connections",
                                    "total_connections",
                                    "rejected_connections",
                                    "connection_structures",
                                    "reserved_fds",
                                    "cmd_get",
                                    "cmd_set",
                                    "cmd_flush",
                                    "cmd_touch",
                                    "get_hits",
                                    "get_misses",
                                    "get_expired",
                                    "get_flushed",
                                    "delete_misses",
                                    "delete_hits",
                                    "incr_misses",
                                    "incr_hits",
                                    "decr_misses",
                                    "decr_hits",
                                    "cas_misses",
                                    "cas_hits",
                                    "cas_badval",
                                    "touch_hits",
                                    "touch_misses",
                                    "auth_cmds",
                                    "auth_errors",
                                    "idle_kicks",
                                    "evictions",
                                    "reclaimed",
                                    "bytes_read",
                                    "bytes_written",
                                    "limit_maxbytes",
                                    "accepting_conns",
                                    "listen_disabled_num",
                                    "time_in_listen_disabled_us",
                                    "threads",
                                    "conn_yields",
                                    "hash_power_level",
                                    "hash_bytes",
                                    "hash_is_expanding",
                                    "expired_unfetched",
                                    "evicted_unfetched",
                                    "evicted_active",
                                    "slab_reassign_running",
                                    "slabs_moved",
                                    "crawler_reclaimed",
                                    "crawler_items_checked",
                                    "lrutail_reflocked",
                                    "moves_to_cold",
                                    "moves_to_warm",
                                    "moves_within_lru",
                                    "direct_reclaims",
                                    "lru_crawler_starts",
                                    "lru_maintainer_juggles",
                                    "slab_global_page_pool",
                                    "slab_reassign_rescues",
                                    "slab_reassign_evictions_nomem",
                                    "slab_reassign_chunk_rescues",
                                    "slab_reassign_inline_reclaim",
                                    "slab_reassign_busy_items",
                                    "slab_reassign_busy_deletes",
                                    "log_worker_dropped",
                                    "log_worker_written",
                                    "log_watcher_skipped",
                                    "log_watcher_sent"};

constexpr const char* kSettings[] = {"maxbytes",
                                     "maxconns",
                                     "tcpport",
                                     "udpport",
                                     "inter",
                                     "verbosity",
                                     "oldest",
                                     "evictions",
                                     "domain_socket",
                                     "umask",
                                     "growth_factor",
                                     "chunk_size",
                                     "num_threads",
                                     "stat_key_prefix",
                                     "detail_enabled",
                                     "reqs_per_event",
                                     "cas_enabled",
                                     "tcp_backlog",
                                     "auth_enabled_sasl",
                                     "item_size_max",
                                     "maxconns_fast",
                                     "hashpower_init",
                                     "slab_reassign",
                                     "slab_automove",
                                     "slab_automove_ratio",
                                     "slab_automove_window",
                                     "slab_chunk_max",
                                     "hash_algorithm",
                                     "lru_crawler",
                                     "lru_crawler_sleep",
                                     "lru_crawler_tocrawl",
                                     "lru_maintainer_thread",
                                     "hot_lru_pct",
                                     "warm_lru_pct",
                                     "hot_max_factor",
                                     "warm_max_factor",
                                     "temp_lru",
                                     "temporary_ttl",
                                     "idle_time",
                                     "watcher_logbuf_size",
                                     "worker_logbuf_size",
                                     "track_sizes",
                                     "inline_ascii_response",
                                     "drop_privileges"};

constexpr const char* kItems[] = {
    "number",         "number_hot",        "number_warm",       "number_cold",
    "number_temp",    "age_hot",           "age_warm",          "age",
    "evicted",        "evicted_nonzero",   "evicted_time",      "outofmemory",
    "tailrepairs",    "reclaimed",         "expired_unfetched", "evicted_unfetched",
    "evicted_active", "crawler_reclaimed", "lrutail_reflocked", "moves_to_cold",
    "moves_to_warm",  "moves_within_lru",  "direct_reclaims",   "hits_to_hot",
    "hits_to_warm",   "hits_to_cold",      "hits_to_temp"};

constexpr const char* kSlabs[] = {
    "chunk_size",    "chunks_per_page", "total_pages",   "total_chunks", "get_hits",
    "cmd_set",       "delete_hits",     "incr_hits",     "decr_hits",    "cas_hits",
    "cas_badval",    "touch_hits",      "used_chunks",   "free_chunks",  "free_chunks_end",
    "mem_requested", "active_slabs",    "total_malloced"};

// Leaves kept per connection, below the "*fd" element. The 11 names take indices 168 to 178.
constexpr const char* kConnection[] = {"conn_closing", "conn_listening",     "conn_mwrite",
                                       "conn_new_cmd", "conn_nread",         "conn_parse_cmd",
                                       "conn_read",    "conn_swallow",       "conn_waiting",
                                       "conn_write",   "secs_since_last_cmd"};

// Taking the array by reference lets the compiler deduce N, so the loop covers exactly the entries
// written and a name can be added without adjusting a count. A plain pointer parameter would lose
// the length.
template <size_t N>
void AddGroup(metrictree::MetricTree& t, const Path& prefix, const char* const (&names)[N]) {
  for (const char* name : names) {
    // A new copy for each name keeps the prefix unchanged. With the prefix {"memcached",
    // "*endpoint", "settings"} and the name "maxbytes", the path added has four elements.
    Path p = prefix;
    // The leaf is added with an empty value, no tags and no pattern tree, since the catalogue
    // describes which metrics exist and holds no readings.
    p.push_back(name);
    (void)t.AddMetric(p, {}, {}, nullptr);
  }
}

}  // namespace

// Each call builds a separate tree, so changes to the result do not reach the one that
// StatisticsTree shares.
metrictree::MetricTree BuildStatisticsTree() {
  // The root carries the name with which all the paths below begin.
  metrictree::MetricTree t = metrictree::NewMetricTree("memcached");
  // "*endpoint" is a dynamic element: its node is named "*" and keeps "endpoint" as its dynamic
  // name. Using the same spelling in every group puts them all below one endpoint node.
  AddGroup(t, {"memcached", "*endpoint"}, kGeneral);
  AddGroup(t, {"memcached", "*endpoint", "settings"}, kSettings);
  // The slab class is a second dynamic level. The "*slabclass" below "items" and the one below
  // "slabs" are separate nodes, because their parents differ.
  AddGroup(t, {"memcached", "*endpoint", "items", "*slabclass"}, kItems);
  AddGroup(t, {"memcached", "*endpoint", "slabs", "*slabclass"}, kSlabs);
  AddGroup(t, {"memcached", "*endpoint", "connection", "*fd"}, kConnection);
  // These come after the groups so that "#" is the last child of its parent: the one for the
  // settings is listed at 120, behind the names at 76 to 119. The one directly below the endpoint
  // follows all the branches and closes the list at 180. Added earlier, it would move ahead of
  // them.
  for (const Path& rest : std::vector<Path>{
           {"memcached", "*endpoint", "connection", "*fd", "#"},
           {"memcached", "*endpoint", "slabs", "*slabclass", "#"},
           {"memcached", "*endpoint", "items", "*slabclass", "#"},
           {"memcached", "*endpoint", "settings", "#"},
           {"memcached", "*endpoint", "#"},
       }) {
    (void)t.AddMetric(rest, {}, {}, nullptr);
  }
  return t;
}

// The reference is to the one shared tree and is not const, so a caller that added a metric
// through it would change the catalogue for all other users.
metrictree::MetricTree& StatisticsTree() {
  // A function-local static is initialized once even when several threads arrive together: the
  // others wait until the lambda has returned.
  static metrictree::MetricTree tree = [] {
    metrictree::MetricTree t = BuildStatisticsTree();
    pkg::log::Entry lg = pkg::log::Entry().With("module", "memcached");
    // Rendering the template walks the whole tree and builds a line per leaf, so it is done only
    // when debug entries are enabled.
    if (lg.Enabled(pkg::log::Level::kDebug)) {
      lg.With("default_metric_template", t.String()).Debug("Default Metric Tree Template");
    }
    return t;
  }();
  return tree;
}

}  // namespace zelk::plugins::memcache::metrics
