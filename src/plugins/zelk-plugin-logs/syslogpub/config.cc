/*
 * Turns the JSON settings of two syslog forwarding services into a checked configuration, and
 * builds the logger and the packet generator from it. A shared base class holds the configuration
 * and creates the logger; one subclass per service sets its default host, picks the keys it
 * accepts and adds its own checks and warnings. Parse decodes straight into the configuration the
 * base holds, so it has to succeed before a logger or generator is requested; until then they
 * would be built from defaults.
 */
#include "plugins/zelk-plugin-logs/syslogpub/config.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "pkg/json/bind.h"
#include "plugins/zelk-plugin-logs/config/token.h"
#include "zelk-nvutils/time/duration_json.h"

namespace zelk::plugins::logs::syslogpub {
namespace {

using namespace std::chrono_literals;

// Keeps three cases apart: null clears the value, an object gives a set that is present but empty,
// whatever the object contains, and anything else is a type error. A null also clears a bundle put
// in place before decoding.
pkg::json::Codec<std::optional<std::string>> RootCAsCodec() {
  return pkg::json::Codec<std::optional<std::string>>(
      "x509.CertPool", [](const nlohmann::json& v, std::optional<std::string>& out,
                          pkg::json::DecodeState& st, std::string_view name) {
        if (pkg::json::bind_detail::IsNull(v)) {
          out.reset();
        } else if (pkg::json::bind_detail::IsObject(v)) {
          out = std::string();  // a set with no certificate in it
        } else {
          st.TypeError(pkg::json::bind_detail::Kind(v), name);
        }
      });
}

// The flag chooses which keys are registered: "token" and "add_tags" for one service,
// "prefix_with_tags" for the other. The remaining keys are shared.
pkg::json::Record<Config> MakeRecord(bool travik) {
  using nvutils::time::DurationCodec;
  pkg::json::Record<Config> r("Config");
  r.Field("hostname", &Config::Hostname)
      .Field("host", &Config::Host)
      .Field("port", &Config::Port)
      .Field("protocol", &Config::Protocol);
  if (travik) r.Field("token", &Config::Token);
  r.Field("root_cas", &Config::RootCAs, RootCAsCodec())
      .Field("connect_timeout", &Config::ConnectTimeout, DurationCodec())
      .Field("write_timeout", &Config::WriteTimeout, DurationCodec());
  if (travik) {
    r.Field("add_tags", &Config::AddTags);
  } else {
    r.Field("prefix_with_tags", &Config::PrefixWithTags);
  }
  r.Field("max_buffered_lines", &Config::MaxBufferedLines)
      .Field("max_buffered_bytes", &Config::MaxBufferedBytes);
  return r;
}

const pkg::json::Record<Config>& TravikRecord() {
  // Built once on first use, which the language makes thread-safe for a function's static, and
  // never deleted, so the reference stays valid through program exit.
  static const auto* r = new pkg::json::Record<Config>(MakeRecord(true));
  return *r;
}
const pkg::json::Record<Config>& KandrelRecord() {
  static const auto* r = new pkg::json::Record<Config>(MakeRecord(false));
  return *r;
}

// Steps shared by both services: decode over the defaults, then the protocol and the time-outs.
Result<> DecodeAndCheck(std::string_view raw, Config& cfg, const pkg::json::Record<Config>& rec) {
  // Decoding goes over what cfg already holds, so a key that is absent keeps the caller's default.
  if (auto r = pkg::json::Decode(raw, cfg, rec); !r) return r;
  if (cfg.Protocol != "tcp" && cfg.Protocol != "tls" && cfg.Protocol != "udp") {
    return Failf("invalid transport protocol: {}", cfg.Protocol);
  }
  // The comparison does not round: 999 ms is refused and exactly 1 s passes.
  if (cfg.ConnectTimeout.chrono() < 1s) {
    return Failf("connect timeout is too short: {}", cfg.ConnectTimeout.String());
  }
  if (cfg.WriteTimeout.chrono() < 1s) {
    return Failf("write timeout is too short: {}", cfg.WriteTimeout.String());
  }
  // Both limits must be positive because NewLogger casts them to size_t, where -1 would become an
  // enormous bound.
  if (cfg.MaxBufferedLines <= 0)
    return Failf("invalid max buffered lines {}", cfg.MaxBufferedLines);
  if (cfg.MaxBufferedBytes <= 0)
    return Failf("invalid max buffered bytes {}", cfg.MaxBufferedBytes);
  return {};
}

class configManager : public ConfigManager {
 public:
  configManager(const pkg::log::Entry& log, syslogsender::Params params)
      : log_(log), params_(params) {
    // Set before any decoding, so a configured host name replaces it.
    cfg_.Hostname = DefaultHostname();
  }

  Result<std::shared_ptr<syslogsender::Logger>> NewLogger() override {
    // The port's range is checked here and not in Parse: 70000 parses and then fails when the
    // logger is created. The check has to come before the cast to int below.
    if (cfg_.Port < 0 || cfg_.Port > 65535) return Failf("invalid port {}", cfg_.Port);
    // Works on a copy, so the manager's own parameters stay as they were given.
    syslogsender::Params params = params_;
    params.queue_lines = static_cast<size_t>(cfg_.MaxBufferedLines);
    params.queue_bytes = static_cast<size_t>(cfg_.MaxBufferedBytes);
    return syslogsender::Logger::NewLogger(cfg_.Host, static_cast<int>(cfg_.Port), cfg_.Protocol,
                                           cfg_.RootCAs, cfg_.ConnectTimeout.chrono(),
                                           cfg_.WriteTimeout.chrono(), log_, params);
  }

  const Config& config() const { return cfg_; }

 protected:
  pkg::log::Entry Validation() const {
    return log_.With("function", "ValidateConfig").With("block", "validation");
  }

  pkg::log::Entry log_;
  syslogsender::Params params_;
  Config cfg_;
};

class travikConfigManager final : public configManager {
 public:
  travikConfigManager(const pkg::log::Entry& log, syslogsender::Params params)
      : configManager(log, params) {
    cfg_.Host = std::string(kTravikDefaultHost);
    // Tags are on unless the configuration turns them off.
    cfg_.AddTags = true;
  }

  std::unique_ptr<PacketGenerator> NewPacketGenerator() const override {
    return std::make_unique<TravikPacket>(cfg_.Hostname, cfg_.Token, cfg_.AddTags);
  }

  Result<> Parse(std::string_view raw) override {
    if (auto r = DecodeAndCheck(raw, cfg_, TravikRecord()); !r) return r;
    if (auto r = config::VerifyToken(cfg_.Token); !r) return r;
    const auto lg = Validation();
    // These are warnings and Parse still succeeds. For example, tcp on port 6514 warns, while udp
    // is not matched here on any port and gets the two warnings below instead.
    if ((cfg_.Protocol == "tcp" && cfg_.Port != 514) ||
        (cfg_.Protocol == "tls" && cfg_.Port != 6514)) {
      lg.Warnf("Connection to Travik on port {} is likely to not work with protocol {}", cfg_.Port,
               cfg_.Protocol);
    }
    if (cfg_.Protocol == "udp") lg.Warnf("Connection using protocol {} is discouraged", "udp");
    if (cfg_.Protocol != "tls") {
      // The token rides in every packet's structured data.
      lg.Warnf("Connection using protocol {} sends the token in clear text", cfg_.Protocol);
    }
    return {};
  }
};

class kandrelConfigManager final : public configManager {
 public:
  kandrelConfigManager(const pkg::log::Entry& log, syslogsender::Params params)
      : configManager(log, params) {
    cfg_.Host = std::string(kKandrelDefaultHost);
  }

  std::unique_ptr<PacketGenerator> NewPacketGenerator() const override {
    return std::make_unique<KandrelPacket>(cfg_.Hostname, cfg_.PrefixWithTags);
  }

  Result<> Parse(std::string_view raw) override {
    // Loaded before decoding so that a "root_cas" key can replace it. If no bundle can be read,
    // Parse fails whatever the protocol, udp included.
    auto bundle = SystemCertBundle();
    if (!bundle) return Unexpected(bundle.error());
    cfg_.RootCAs = std::move(*bundle);
    if (auto r = DecodeAndCheck(raw, cfg_, KandrelRecord()); !r) return r;
    const auto lg = Validation();
    if (cfg_.Protocol == "tcp") {
      lg.Warnf("Connection to Kandrel is likely to not work with protocol {}", cfg_.Protocol);
    }
    if (cfg_.Protocol == "udp") lg.Warnf("Connection using protocol {} is discouraged", "udp");
    return {};
  }
};

}  // namespace

std::string DefaultHostname() {
  // The buffer is zeroed and its last byte is withheld from gethostname, which may leave a
  // truncated name without a terminator.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

Result<std::string> SystemCertBundle() {
  // OpenSSL names both the environment variable and the default path. A variable that is set but
  // empty counts as unset.
  const char* env = std::getenv(X509_get_default_cert_file_env());
  const std::string path = env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened leaves the text empty and ends in the same error as a file
  // without certificates.
  if (in) text << in.rdbuf();
  std::string pem = text.str();
  int count = 0;
  if (!pem.empty()) {
    // The BIO reads from pem's memory without copying it, so pem must stay unchanged until
    // BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (bio != nullptr) {
      // Certificates are parsed just to count them, and each is freed at once. The loop ends at
      // the first read that yields none; with at least one counted, the whole text is returned,
      // including anything after that point.
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      X509_free(cert);
      ++count;
    }
    BIO_free(bio);
  }
  if (count == 0) return Fail(std::string(kHardcodedCertsError));
  return pem;
}

std::unique_ptr<ConfigManager> NewTravikConfigManager(const pkg::log::Entry& log,
                                                      syslogsender::Params params) {
  return std::make_unique<travikConfigManager>(log, params);
}

std::unique_ptr<ConfigManager> NewKandrelConfigManager(const pkg::log::Entry& log,
                                                       syslogsender::Params params) {
  return std::make_unique<kandrelConfigManager>(log, params);
}

}  // namespace zelk::plugins::logs::syslogpub
