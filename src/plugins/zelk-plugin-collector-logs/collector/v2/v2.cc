#include "plugins/zelk-plugin-collector-logs/collector/v2/v2.h"

#include <algorithm>
#include <climits>

#include <nlohmann/json.hpp>

#include "pkg/json/bind.h"
#include "pkg/json/json.h"
#include "plugins/zelk-plugin-collector-logs/kandrel/rootca.h"

namespace zelk::plugins::collectorlogs::v2 {
namespace {

namespace json = pkg::json;
namespace log = pkg::log;

// A section kept as the JSON text it was written as: present whatever its value, null included.
json::Codec<std::optional<std::string>> RawJSONCodec() {
  return json::Custom<std::optional<std::string>>(
      "json.RawMessage",
      [](const nlohmann::json& v, std::optional<std::string>& out) -> Result<void> {
        auto text = json::Marshal(v);
        if (!text) return Unexpected(text.error());
        out = std::move(*text);
        return {};
      });
}

const json::Record<endpoint>& EndpointRecord() {
  static const auto* r =
      new json::Record<endpoint>(json::Record<endpoint>("endpoint")
                                     .Field("token", &endpoint::Token)
                                     .Field("host", &endpoint::Host)
                                     .Field("port", &endpoint::Port)
                                     .Field("protocol", &endpoint::Protocol)
                                     .Field("ca_certificate_path", &endpoint::CACertPath));
  return *r;
}

const json::Record<Config>& DocumentRecord() {
  static const auto* r = [] {
    json::Record<timeouts> to("timeouts");
    to.Field("connect", &timeouts::Connect).Field("write", &timeouts::Write);
    json::Record<loggingService> ls("loggingService");
    ls.Field("hostname", &loggingService::HostName)
        .Field("timeouts", &loggingService::Timeouts, to)
        .Field("travik", &loggingService::Travik, EndpointRecord())
        .Field("kandrel", &loggingService::Kandrel, EndpointRecord());
    json::Record<filePath> fp("filePath");
    fp.Field("path", &filePath::Path).Field("tag", &filePath::Tag);
    json::Record<logFiles> lf("logFiles");
    lf.Field("new_file_check_interval", &logFiles::NewFileCheckInterval)
        .Field("file_paths", &logFiles::FilePaths, json::ListOf<filePath>(fp))
        .Field("exclude_files_patterns", &logFiles::ExcludeFilesPatterns)
        .Field("exclude_lines_patterns", &logFiles::ExcludeLinesPatterns);
    using Common = decltype(sources::Common);
    json::Record<Common> common("common");
    common.Field("max_line_length", &Common::MaxLineLength);
    json::Record<sources> src("sources");
    src.Field("common", &sources::Common, common)
        .Field("log_files", &sources::LogFiles, lf)
        .Field("docker", &sources::DockerLogs, RawJSONCodec());
    auto* doc = new json::Record<Config>("config");
    doc->Field("logging_service", &Config::LoggingService, ls)
        .Field("sources", &Config::Sources, src)
        .Field("use_v1_config", &Config::UseV1Config)
        .Field("_v1_config_", &Config::V1Config, RawJSONCodec());
    return doc;
  }();
  return *r;
}

Result<rsyslog::Regexps> CompileAll(const std::vector<std::string>& texts) {
  rsyslog::Regexps out;
  for (size_t i = 0; i < texts.size(); ++i) {
    auto re = logs::utils::RegexWrapper::Compile(texts[i]);
    if (!re) {
      return Failf("provided regular expression at index {} is incorect({}): {}", i, texts[i],
                   re.error().Text());
    }
    out.push_back(std::move(*re));
  }
  return out;
}

Result<config::CollectorConfig> Read(const Config& doc) {
  const log::Entry lg = log::Entry().With("function", "parse");
  config::CollectorConfig c;
  const loggingService& ls = doc.LoggingService;
  if (!ls.Travik.Token.empty()) {
    c.Logger = syslog::Config{};
    c.Logger.APIService = syslog::APIServiceType::kTravik;
    c.Logger.Token = ls.Travik.Token;
    c.TravikToken = ls.Travik.Token;
    c.Destination = "travik";
  }
  if (!ls.Kandrel.Token.empty()) {
    c.Logger = syslog::Config{};
    c.Logger.APIService = syslog::APIServiceType::kKandrel;
    c.Logger.Token = ls.Kandrel.Token;
    auto roots = kandrel::RootCA();
    if (!roots) lg.Fatal(roots.error().Text());
    c.Logger.RootCAs = std::move(*roots);
    c.KandrelToken = ls.Kandrel.Token;
    c.Destination = "kandrel";
  }
  c.Logger.Hostname = ls.HostName.empty() ? config::Hostname() : ls.HostName;
  const endpoint* e = nullptr;
  if (c.Destination == "travik") {
    e = &ls.Travik;
  } else if (c.Destination == "kandrel") {
    e = &ls.Kandrel;
  } else {
    return Fail("choose exactly one API and set the relevant token");
  }
  if (!e->Host.empty()) c.Logger.APIHost = e->Host;
  if (e->Port != 0) c.Logger.APIPort = static_cast<int>(e->Port);
  if (!e->Protocol.empty()) c.Logger.APIProtocol = e->Protocol;
  if (c.Destination == "travik" && !e->CACertPath.empty()) {
    auto pem = config::ReadCertFromFile(e->CACertPath);
    if (!pem) return Unexpected(Wrapf(pem.error(), "can't read CA certificate for Travik: {}"));
    c.Logger.RootCAs = std::move(*pem);
  }
  if (c.Destination == "kandrel" && !e->CACertPath.empty()) {
    lg.With("ca_certificate_path", e->CACertPath)
        .Warn(
            "ca_certificate_path is not used for Kandrel: its connections trust the built-in "
            "Kandrel CA pool");
  }
  c.Logger.WriteTimeout = std::chrono::nanoseconds(ls.Timeouts.Write);
  c.Logger.ConnectTimeout = std::chrono::nanoseconds(ls.Timeouts.Connect);
  const logFiles& lf = doc.Sources.LogFiles;
  if (!lf.FilePaths.empty()) {
    rsyslog::FileConfiguration f;
    const int64_t max = doc.Sources.Common.MaxLineLength;
    f.MaxLineLength =
        max <= 0 ? config::kLongestLine : static_cast<int>(std::min<int64_t>(max, INT_MAX));
    f.NewFileCheckInterval = std::chrono::nanoseconds(lf.NewFileCheckInterval);
    for (size_t i = 0; i < lf.FilePaths.size(); ++i) {
      if (lf.FilePaths[i].Path.empty()) {
        return Failf("can't parse log_files section: file name shouldn't be empty at index {}", i);
      }
      f.Files.push_back(rsyslog::LogFile{lf.FilePaths[i].Path, lf.FilePaths[i].Tag});
    }
    auto files = CompileAll(lf.ExcludeFilesPatterns);
    if (!files) return Unexpected(Wrapf(files.error(), "can't parse exclude_files_patterns: {}"));
    f.ExcludeFiles = std::move(*files);
    auto lines = CompileAll(lf.ExcludeLinesPatterns);
    if (!lines) return Unexpected(Wrapf(lines.error(), "can't parse exclude_lines_patterns: {}"));
    f.ExcludePatterns = std::move(*lines);
    c.FileConfig = std::make_shared<rsyslog::FileConfiguration>(std::move(f));
  }
  if (doc.Sources.DockerLogs) {
    auto d = dockerlogs::config::ParseConfiguration(*doc.Sources.DockerLogs);
    if (!d) return Unexpected(Wrapf(d.error(), "can't parse docker section: {}"));
    c.DockerLogs = std::make_shared<dockerlogs::config::Configuration>(std::move(*d));
  }
  return c;
}

}  // namespace

Config DefaultDocument() {
  Config doc;
  doc.LoggingService.Travik = endpoint{.Token = "",
                                       .Host = std::string(config::kTravikHost),
                                       .Port = config::kTravikPort,
                                       .Protocol = config::kDefaultProtocol,
                                       .CACertPath = ""};
  doc.LoggingService.Kandrel = endpoint{.Token = "",
                                        .Host = std::string(config::kKandrelHost),
                                        .Port = 0,
                                        .Protocol = config::kDefaultProtocol,
                                        .CACertPath = ""};
  return doc;
}

Result<void> Decode(std::string_view raw, Config& doc) {
  return json::Decode(raw, doc, DocumentRecord());
}

Result<config::CollectorConfig> Parse(const Config& doc) { return config::Checked(Read(doc)); }

}  // namespace zelk::plugins::collectorlogs::v2
