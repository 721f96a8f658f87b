/*
 * Decodes a task's JSON into a psutilConfig and settles the values the task left open. Two record
 * tables bind JSON keys to struct members, the version-1 table nested in the main one as an
 * optional value. parseConfig decodes over the struct's defaults, fills gaps from the version-1
 * settings and normalizes the mount points last, so entries from either source go through the same
 * rewriting.
 */
#include "plugins/zelk-plugin-collector-psutil/config.h"

#include <nlohmann/json.hpp>

#include "pkg/json/bind.h"
#include "pkg/json/json.h"
#include "pkg/log/log.h"
#include "pkg/stringutils/stringutils.h"
#include "zelk-nvutils/time/duration_json.h"

namespace zelk::plugins::psutil {
namespace {

namespace json = pkg::json;

using nvutils::time::DurationCodec;

const json::Record<v1Config>& V1Record() {
  // Built on the first call and never deleted, so the reference handed out stays valid even while
  // other statics are destroyed.
  static const auto* r = new json::Record<v1Config>(
      json::Record<v1Config>("v1Config")
          .Field("system_query_timeout", &v1Config::Timeout, DurationCodec())
          .Field("mount_points", &v1Config::MountPoints)
          .Field("exclude_disks", &v1Config::ExcludeDisks));
  return *r;
}

const json::Record<psutilConfig>& ConfigRecord() {
  static const auto* r = new json::Record<psutilConfig>(
      json::Record<psutilConfig>("psutilConfig")
          .Field("mount_points", &psutilConfig::MountPoints)
          .Field("exclude_disks", &psutilConfig::ExcludeDisks)
          .Field("timeout", &psutilConfig::Timeout, DurationCodec())
          .Field("_v1_config_", &psutilConfig::V1Config, json::OptionalOf(V1Record())));
  return *r;
}

// Every piece between "|" separators, untrimmed.
std::vector<std::string> SplitBars(std::string_view text) {
  // Empty pieces are kept: "/|" gives "/" and "", and an empty text gives one empty entry, which
  // is why parseConfig tests for an empty text before it splits.
  std::vector<std::string> out;
  for (;;) {
    const size_t bar = text.find('|');
    out.emplace_back(text.substr(0, bar));
    if (bar == std::string_view::npos) return out;
    text.remove_prefix(bar + 1);
  }
}

}  // namespace

Result<psutilConfig> parseConfig(std::string_view raw) {
  psutilConfig cfg;
  if (auto r = json::Decode(raw, cfg, ConfigRecord()); !r) return Unexpected(r.error());
  if (cfg.V1Config) {
    const v1Config& v1 = *cfg.V1Config;
    // Only the value is compared, so a task that spells out "20s" looks the same as one that sets
    // nothing, and the version-1 time-out replaces it. A version-1 time-out of zero counts as not
    // set.
    if (v1.Timeout.count() != 0 && cfg.Timeout == kDefaultTimeout) cfg.Timeout = v1.Timeout;
    if (!v1.MountPoints.empty() && cfg.MountPoints.empty()) {
      cfg.MountPoints = SplitBars(v1.MountPoints);
    }
    if (!v1.ExcludeDisks.empty() && cfg.ExcludeDisks.empty()) {
      cfg.ExcludeDisks = SplitBars(v1.ExcludeDisks);
    }
  }
  // Only a lone "*" is rewritten; beside other entries it stays as it stands. This has to follow
  // the version-1 merge, or a "*" from there would be missed and the "physical" fallback would
  // hide the version-1 list.
  if (cfg.MountPoints.size() == 1 && pkg::stringutils::TrimSpace(cfg.MountPoints[0]) == "*") {
    cfg.MountPoints[0] = "all";
  } else if (cfg.MountPoints.empty()) {
    pkg::log::Entry().Info("Mount points not configured, using physical");
    cfg.MountPoints = {"physical"};
  }
  return cfg;
}

}  // namespace zelk::plugins::psutil
