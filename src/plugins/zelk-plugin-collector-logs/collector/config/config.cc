/*
 * Stands between a configuration that has been read and the threads that run for it. Checked
 * passes a reading error through, returns what Validate refuses, and lets NotifyWarnings log
 * settings that are legal but doubtful. Runner builds a CollectorData around its own copy of the
 * configuration and hands both sources the same shared forwarder. Closing follows a fixed order,
 * because a source may be blocked on the forwarder's queue.
 */
#include "plugins/zelk-plugin-collector-logs/collector/config/config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pkg/duration/duration.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/paths/paths.h"
#include "pkg/stringutils/stringutils.h"
#include "plugins/zelk-plugin-logs/config/token.h"

namespace zelk::plugins::collectorlogs::config {
namespace {

namespace log = pkg::log;
using namespace std::chrono_literals;

constexpr size_t kKETKENLength = 71;

// A UUID in one of its usual texts, or the 71-character form of two unpadded URL-safe base64 runs.
Result<void> CheckToken(std::string_view token) {
  // The UUID reader's error is kept rather than returned, since the other form may still match;
  // when both fail, the message carries both reasons. A 20-character text that is no UUID ends as
  // "invalid token length", without its format being looked at.
  auto uuid = logs::config::ParseUUID(token);
  if (uuid) return {};
  std::string form;
  if (pkg::stringutils::TrimSpace(token).size() != kKETKENLength) {
    form = "invalid token length";
  } else if (!logs::config::verifyKETKEN(token)) {
    form = "invalid token format";
  } else {
    return {};
  }
  return Failf("invalid token: [{} {}]", uuid.error().Text(), form);
}

// How many certificates a PEM text holds.
int CountCertificates(const std::string& pem) {
  // The BIO reads from `pem` in place, without a copy. The parsed entries own their data, so the
  // BIO can be freed before they are looked at.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return 0;
  int n = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    // A PEM text may also hold private keys or revocation lists, and an entry made of those alone
    // has no x509 part. One key and two certificates count as 2.
    if (sk_X509_INFO_value(infos, i)->x509 != nullptr) ++n;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return n;
}

std::string Protocol(const CollectorConfig& c) { return c.Logger.APIProtocol; }

}  // namespace

Result<void> Validate(const CollectorConfig& c) {
  // Equal emptiness means no token or both: either is refused here, before the checks that depend
  // on the chosen service.
  if (c.TravikToken.empty() == c.KandrelToken.empty()) {
    return Fail("choose exactly one API and set the relevant token");
  }
  // The form of a Kandrel token is not checked; the two accepted forms are a rule for Travik's.
  if (c.Logger.APIService == syslog::APIServiceType::kTravik) {
    if (auto r = CheckToken(c.Logger.Token); !r) return r;
  }
  const std::string& p = c.Logger.APIProtocol;
  if (p != "tcp" && p != "tls" && p != "udp") return Failf("invalid transport protocol: {}", p);
  // Also catches a timeout that a reader left at zero, as zero is below the minimum of 1s.
  if (c.Logger.ConnectTimeout < 1s) {
    return Failf("connect timeout is too short: {}",
                 pkg::duration::Format(c.Logger.ConnectTimeout));
  }
  if (c.Logger.WriteTimeout < 1s) {
    return Failf("write timeout is too short: {}", pkg::duration::Format(c.Logger.WriteTimeout));
  }
  if (c.FileConfig) {
    if (c.FileConfig->NewFileCheckInterval < 1s) {
      return Failf("check file interval is too short: {}",
                   pkg::duration::Format(c.FileConfig->NewFileCheckInterval));
    }
    // A warning rather than a failure: a task with an empty file list still loads.
    if (c.FileConfig->Files.empty()) log::Entry().Warn("no log file configured");
  }
  return {};
}

// Refuses nothing, and several warnings can apply at once: Travik over udp with a line length of
// 1024 is told that udp is discouraged, that the token travels in clear text, and that 1024
// exceeds 508.
void NotifyWarnings(const CollectorConfig& c) {
  const log::Entry lg = log::Entry().With("module", "logs").With("block", "validation");
  const std::string p = Protocol(c);
  const bool travik = !c.TravikToken.empty();
  const bool kandrel = !c.KandrelToken.empty();
  if (p == "tcp") {
    if (travik && c.Logger.APIPort != 514) {
      lg.Warnf("Connection to Travik on port {} is likely to not work with protocol {}",
               c.Logger.APIPort, p);
    }
    if (kandrel) lg.Warnf("Connection to Kandrel is likely to not work with protocol {}", p);
  } else if (p == "tls") {
    if (travik && c.Logger.APIPort != kTravikPort) {
      lg.Warnf("Connection to Travik on port {} is likely to not work with protocol {}",
               c.Logger.APIPort, p);
    }
  } else if (p == "udp") {
    lg.Warnf("Connection using protocol {} is discouraged", p);
  }
  // A token goes in every travik packet: over plain TCP or UDP anyone on the path can read it.
  if (travik && (p == "tcp" || p == "udp")) {
    lg.Warnf("Connection using protocol {} sends the token in clear text", p);
  }
  if (p == "udp" && c.FileConfig && c.FileConfig->MaxLineLength > kSafeUDPLine) {
    log::Entry()
        .With("module", "logs")
        .With("block", "Parse")
        .Warnf(
            "For UDP protocol the safe maximum size of log line should not be greater than {} "
            "(user provided: {})",
            kSafeUDPLine, c.FileConfig->MaxLineLength);
  }
}

Result<CollectorConfig> Checked(Result<CollectorConfig> read) {
  if (!read) return read;
  // Validation comes before the warnings, so a refused configuration returns its error without
  // remarks on its ports or protocol.
  if (auto r = Validate(*read); !r) return Unexpected(r.error());
  NotifyWarnings(*read);
  return read;
}

std::string Hostname(std::string_view block) {
  // The buffer starts zeroed and gethostname is told of one byte less than it has, so the name
  // stays terminated even when the system cuts it.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) == 0 && name[0] != '\0') return name;
  log::Entry lg = log::Entry().With("error", std::string(std::strerror(errno)));
  if (!block.empty()) lg = lg.With("block", std::string(block));
  lg.Warnf("Error reading os.Hostname(), fallback to {}", "localhost");
  return "localhost";
}

Result<std::string> ReadCertFromFile(std::string_view path) {
  auto pem = pkg::fileutils::ReadFile(pkg::paths::Clean(path));
  if (!pem) return Unexpected(Wrapf(pem.error(), "error when reading from file {}: {}", path));
  // The text itself is handed on, not the parsed certificates, so this count is what tells a
  // usable file from any other. One certificate is enough.
  if (CountCertificates(*pem) == 0) return Fail("can't add CA certificate read from file");
  return std::move(*pem);
}

// CollectorData names this struct as a friend, so it must stay in this namespace: inside the
// unnamed one it would be a different type, without access to the private members.
struct Runner {
  static Result<std::shared_ptr<CollectorData>> Run(const CollectorConfig& c,
                                                    const RunOptions& options) {
    auto data = std::make_shared<CollectorData>();
    data->Config = c;
    const syslog::Config& s = c.Logger;
    auto logger = syslog::Logger::NewLogger(
        s.Hostname, s.APIService, s.APIHost, s.APIPort, s.APIProtocol, s.Token, s.RootCAs,
        s.ConnectTimeout, s.WriteTimeout, s.GlobalStatsMetrics, log::Entry(), options.logger);
    // Nothing has been stored in `data` yet, so its destructor finds nothing to stop when this
    // error is returned.
    if (!logger) return Unexpected(logger.error());
    (*logger)->Start();
    data->logger_ = std::move(*logger);
    log::Entry().Info("syslog connection has been established");
    if (c.FileConfig) {
      const rsyslog::FileConfiguration& f = *c.FileConfig;
      data->server_ =
          rsyslog::NewServer(data->logger_, f.NewFileCheckInterval, f.Files, f.ExcludeFiles,
                             f.ExcludePatterns, f.MaxLineLength, options.files);
      data->server_->Start();
      log::Entry().Info("rSyslog server has been started");
    }
    if (c.DockerLogs) {
      const dockerlogs::config::Configuration& d = *c.DockerLogs;
      auto dl = dockerlogs::pump::NewDockerLogs(d.Endpoint, d.Timeout.chrono(),
                                                d.RetryInterval.chrono(), d.Logs, data->logger_);
      if (!dl) {
        // Nothing may go on reading for a task that did not load.
        (void)data->Close();
        return Unexpected(dl.error());
      }
      (*dl)->run();
      // The owning pointer moves, not the pump: the one already running stays at its address.
      data->docker_logs_ = std::move(*dl);
    }
    return data;
  }
};

Result<std::shared_ptr<CollectorData>> RunCollectors(const CollectorConfig& c,
                                                     const RunOptions& options) {
  return Runner::Run(c, options);
}

Result<void> CollectorData::Close() {
  if (closed_) return {};
  // Set before the work, so the destructor's call after an explicit Close does nothing. A second
  // call therefore reports success even when the first returned the forwarder's error. It is a
  // plain bool: calls must not overlap.
  closed_ = true;
  if (server_) server_->Close();
  // Asks the pump to end but does not wait for it yet: a pump blocked on a full queue could not
  // finish before the forwarder closes.
  if (docker_logs_) docker_logs_->Stop();
  Result<void> r;
  if (logger_) r = logger_->Close();
  // The forwarder is closed: a container pump waiting on its queue has been let go.
  if (docker_logs_) docker_logs_->Wait();
  return r;
}

// A task dropped without Close is still stopped here, but the forwarder's closing error is lost.
CollectorData::~CollectorData() { (void)Close(); }

}  // namespace zelk::plugins::collectorlogs::config
