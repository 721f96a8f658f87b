/*
 * Turns the flat legacy table into the same CollectorConfig that the document form yields.
 * FromJSON keeps the scalar values, the read helpers log a missing key at a level the caller
 * picks, and Read lays the values over defaults chosen by the token that is present. The service
 * block is assigned as a whole, so the overrides for host, port, protocol and timeouts must come
 * after it. Range checks are left to config::Checked.
 */
#include "plugins/zelk-plugin-collector-logs/collector/v1/v1.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "pkg/duration/duration.h"
#include "pkg/json/json.h"
#include "plugins/zelk-plugin-collector-logs/kandrel/rootca.h"

namespace zelk::plugins::collectorlogs::v1 {
namespace {

namespace log = pkg::log;
using log::Level;

}  // namespace

// Keeps strings, booleans and numbers. A null, an array or a nested object is dropped without an
// error, so its key later reads as missing.
Result<Table> FromJSON(std::string_view raw) {
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  if (!v.is_object()) return Fail("the legacy configuration is not an object");
  Table t;
  for (const auto& [key, value] : v.items()) {
    if (value.is_string()) {
      t.emplace(key, value.get<std::string>());
    } else if (value.is_boolean()) {
      t.emplace(key, value.get<bool>());
    } else if (value.is_number()) {
      // Integers become doubles as well: a port written as 514 is stored as 514.0, and
      // readIntOrLog turns it back.
      t.emplace(key, value.get<double>());
    }
  }
  return t;
}

// The flag tells a missing key from one set to an empty string, which comes back as true; callers
// that want a default for both also test for empty.
std::pair<std::string, bool> readStringOrLog(std::string_view key, const Table& table,
                                             const log::Entry& lg, Level level) {
  auto v = table.GetString(key);
  if (!v) {
    lg.With("key", std::string(key))
        .WithError(v.error())
        .Log(level, "can't read string value from configuration");
    return {"", false};
  }
  return {std::move(*v), true};
}

std::pair<int64_t, bool> readIntOrLog(std::string_view key, const Table& table,
                                      const log::Entry& lg, Level level) {
  // Tried first because FromJSON stores numbers as doubles. The fraction is cut toward zero:
  // 1024.9 gives 1024 and -0.5 gives 0.
  if (auto f = table.GetFloat(key)) return {static_cast<int64_t>(std::trunc(*f)), true};
  auto i = table.GetInt(key);
  if (!i) {
    lg.With("key", std::string(key))
        .WithError(i.error())
        .Log(level, "can't read numeric value from configuration");
    return {0, false};
  }
  return {*i, true};
}

// The default is used when the string can't be read and goes through the same parser. A value that
// is present but malformed is an error, not a reason to fall back.
Result<std::chrono::nanoseconds> readDurationOrLog(std::string_view key, std::string_view def,
                                                   const Table& table, const log::Entry& lg,
                                                   Level level) {
  auto [text, ok] = readStringOrLog(key, table, lg, level);
  if (!ok) text = std::string(def);
  auto d = pkg::duration::ParseChrono(text);
  if (!d) return Failf("invalid format of duration: {} ({})", text, key);
  return *d;
}

namespace {

Result<config::CollectorConfig> Read(const Table& t) {
  const log::Entry lg = log::Entry().With("module", "logs").With("function", "parse");
  config::CollectorConfig c;
  // `c` holds a pointer to const, so this second, writable pointer to the same object is what
  // fills it in below. As it is set without regard to the "files" key, a legacy task has a files
  // section in every case, while DockerLogs stays unset.
  auto files_cfg = std::make_shared<rsyslog::FileConfiguration>();
  c.FileConfig = files_cfg;
  // Absence is logged at debug level, since a correct table lacks one of the two tokens. When both
  // are given, the Kandrel block replaces Logger but leaves TravikToken set, which lets Validate
  // see and refuse the pair.
  if (auto [token, ok] = readStringOrLog("travik_token", t, lg, Level::kDebug); ok) {
    c.Logger = syslog::Config{.Hostname = "",
                              .APIService = syslog::APIServiceType::kTravik,
                              .APIHost = std::string(config::kTravikHost),
                              .APIPort = config::kTravikPort,
                              .APIProtocol = config::kDefaultProtocol,
                              .Token = token,
                              .RootCAs = std::nullopt,
                              .ConnectTimeout = {},
                              .WriteTimeout = {},
                              .GlobalStatsMetrics = false};
    c.Destination = "travik";
    c.TravikToken = token;
  }
  if (auto [token, ok] = readStringOrLog("kandrel_token", t, lg, Level::kDebug); ok) {
    auto roots = kandrel::RootCA();
    // The roots are dereferenced right below, which relies on Fatal not returning.
    if (!roots) lg.Fatal(roots.error().Text());
    c.Logger = syslog::Config{.Hostname = "",
                              .APIService = syslog::APIServiceType::kKandrel,
                              .APIHost = std::string(config::kKandrelHost),
                              .APIPort = 0,
                              .APIProtocol = config::kDefaultProtocol,
                              .Token = token,
                              .RootCAs = std::move(*roots),
                              .ConnectTimeout = {},
                              .WriteTimeout = {},
                              .GlobalStatsMetrics = false};
    c.KandrelToken = token;
    c.Destination = "kandrel";
  }
  if (auto [host, ok] = readStringOrLog("hostname", t, lg, Level::kInfo); ok && !host.empty()) {
    c.Logger.Hostname = host;
  } else {
    c.Logger.Hostname = config::Hostname("hostname");
  }
  if (auto [host, ok] = readStringOrLog("api_host", t, lg, Level::kInfo); ok && !host.empty()) {
    c.Logger.APIHost = host;
  }
  // A port of 0 counts as not given and keeps the service's default, 6514 for Travik.
  if (auto [port, ok] = readIntOrLog("api_port", t, lg, Level::kInfo); ok && port != 0) {
    c.Logger.APIPort = static_cast<int>(port);
  }
  if (auto [p, ok] = readStringOrLog("api_protocol", t, lg, Level::kInfo); ok && !p.empty()) {
    c.Logger.APIProtocol = p;
  }
  // A certificate file can be named for Travik alone; Kandrel keeps the roots from
  // kandrel::RootCA.
  if (c.Destination == "travik") {
    auto [path, ok] = readStringOrLog("travik_ca_certificate_path", t, lg, Level::kInfo);
    if (ok && !path.empty()) {
      auto pem = config::ReadCertFromFile(path);
      if (!pem) return Unexpected(Wrapf(pem.error(), "can't read CA certificate for Travik: {}"));
      c.Logger.RootCAs = std::move(*pem);
    }
  }
  auto connect = readDurationOrLog("connect_timeout", "30s", t, lg, Level::kInfo);
  if (!connect) return Unexpected(connect.error());
  // A zero or negative duration is not copied, so the timeout keeps the zero from the service
  // block and Validate rejects it: "0s" ends as "connect timeout is too short", not as the 30s
  // default.
  if (connect->count() > 0) c.Logger.ConnectTimeout = *connect;
  auto write = readDurationOrLog("write_timeout", "30s", t, lg, Level::kInfo);
  if (!write) return Unexpected(write.error());
  if (write->count() > 0) c.Logger.WriteTimeout = *write;
  rsyslog::FileConfiguration& f = *files_cfg;
  if (auto [max, ok] = readIntOrLog("max_line_length", t, lg, Level::kInfo); ok) {
    // Zero and below ask for the longest line, 65535. Larger values are capped before the cast to
    // int: 5000000000 becomes 2147483647. A missing key gives 1024 instead.
    f.MaxLineLength =
        max <= 0 ? config::kLongestLine : static_cast<int>(std::min<int64_t>(max, INT32_MAX));
  } else {
    f.MaxLineLength = config::kDefaultMaxLineLength;
  }
  auto interval = readDurationOrLog("new_file_check_interval", "30s", t, lg, Level::kInfo);
  if (!interval) return Unexpected(interval.error());
  // Negative intervals are flattened to zero, which Validate then refuses for being under 1s.
  f.NewFileCheckInterval = interval->count() > 0 ? *interval : std::chrono::nanoseconds(0);
  // The exclusion lists are read inside this branch, so without "files" they are ignored, and a
  // bad pattern in them goes unreported.
  if (auto [files, ok] = readStringOrLog("files", t, lg, Level::kInfo); ok) {
    auto list = rsyslog::BuildLogFiles(files);
    if (!list) return Unexpected(Wrapf(list.error(), "can't read file list: {}"));
    f.Files = std::move(*list);
    auto [ef, ef_ok] = readStringOrLog("exclude_files", t, lg, Level::kInfo);
    auto ex_files = rsyslog::BuildRegexps(ef_ok ? ef : "");
    if (!ex_files) {
      return Unexpected(Wrapf(ex_files.error(), "can't read list of exculuded files patterns: {}"));
    }
    f.ExcludeFiles = std::move(*ex_files);
    auto [ep, ep_ok] = readStringOrLog("exclude_patterns", t, lg, Level::kInfo);
    auto ex_lines = rsyslog::BuildRegexps(ep_ok ? ep : "");
    if (!ex_lines) {
      return Unexpected(Wrapf(ex_lines.error(), "can't read list of excluded lines patterns: {}"));
    }
    f.ExcludePatterns = std::move(*ex_lines);
  }
  return c;
}

}  // namespace

// A reading error passes through Checked unchanged, so callers get one Result whichever stage
// failed.
Result<config::CollectorConfig> Parse(const Table& table) { return config::Checked(Read(table)); }

}  // namespace zelk::plugins::collectorlogs::v1
