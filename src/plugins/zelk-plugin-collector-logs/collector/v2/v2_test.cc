#include "plugins/zelk-plugin-collector-logs/collector/v2/v2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "testing/certs/certs.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::collectorlogs::v2 {
namespace {

using namespace std::chrono_literals;
constexpr char kUUID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

Result<config::CollectorConfig> ParseText(const std::string& raw) {
  Config doc = DefaultDocument();
  if (auto r = Decode(raw, doc); !r) return Unexpected(r.error());
  return Parse(doc);
}

std::string Travik(const std::string& token, const std::string& more = "",
                   const std::string& sources = "") {
  std::string doc = R"({"logging_service": {"travik": {"token": ")" + token + "\"" + more + "}}";
  if (!sources.empty()) doc += R"(, "sources": )" + sources;
  return doc + "}";
}

TEST(DocumentTest, TravikTokenAloneGivesTheServiceDefaults) {
  auto c = ParseText(Travik(kUUID));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Destination, "travik");
  EXPECT_EQ(c->TravikToken, kUUID);
  EXPECT_EQ(c->Logger.APIService, syslog::APIServiceType::kTravik);
  EXPECT_EQ(c->Logger.Token, kUUID);
  EXPECT_EQ(c->Logger.APIHost, config::kTravikHost);
  EXPECT_EQ(c->Logger.APIPort, 6514);
  EXPECT_EQ(c->Logger.APIProtocol, "tls");
  EXPECT_EQ(c->Logger.ConnectTimeout, 30s);
  EXPECT_EQ(c->Logger.WriteTimeout, 30s);
  EXPECT_FALSE(c->Logger.RootCAs);
  EXPECT_FALSE(c->FileConfig);
  EXPECT_FALSE(c->DockerLogs);
  EXPECT_FALSE(c->Logger.Hostname.empty());
}

// Every refusal names what is wrong, in the order the checks run.
TEST(DocumentTest, RefusalsAndAcceptedForms) {
  const std::string files = R"({"log_files": {"file_paths": [{"path": "/var/log/a"}]}})";
  struct Case {
    std::string doc;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"{}", "choose exactly one API and set the relevant token"},
      {R"({"logging_service": {"travik": {"token": "x"}, "kandrel": {"token": "y"}}})",
       "choose exactly one API and set the relevant token"},
      {Travik(std::string("{") + kUUID + "}"), ""},
      {Travik(std::string("urn:uuid:") + kUUID), ""},
      {Travik("0f8fad5bd9cb469fa16570867728950e"), ""},
      {Travik(std::string(28, 'A') + std::string(43, 'b')), ""},
      {Travik(std::string(70, 'a')),
       "invalid token: [invalid UUID length: 70 invalid token length]"},
      {Travik(std::string(28, 'A') + std::string(42, 'b') + "*"),
       "invalid token: [invalid UUID length: 71 invalid token format]"},
      {Travik(kUUID, R"(, "protocol": "TLS")"), "invalid transport protocol: TLS"},
      {R"({"logging_service": {"timeouts": {"connect": 999999999}, "travik": {"token": ")" +
           std::string(kUUID) + R"("}}})",
       "connect timeout is too short: 999.999999ms"},
      {R"({"logging_service": {"timeouts": {"write": 0}, "travik": {"token": ")" +
           std::string(kUUID) + R"("}}})",
       "write timeout is too short: 0s"},
      {Travik(
           kUUID, "",
           R"({"log_files": {"new_file_check_interval": 500000000, "file_paths": [{"path": "/a"}]}})"),
       "check file interval is too short: 500ms"},
      // Without files the interval is not read.
      {Travik(kUUID, "", R"({"log_files": {"new_file_check_interval": 5}})"), ""},
      {Travik(kUUID, "", R"({"log_files": {"file_paths": [{"path": "/a"}, {"tag": "t"}]}})"),
       "can't parse log_files section: file name shouldn't be empty at index 1"},
      {Travik(
           kUUID, "",
           R"({"log_files": {"file_paths": [{"path": "/a"}], "exclude_lines_patterns": ["ok", "("]}})"),
       "can't parse exclude_lines_patterns: provided regular expression at index 1 is "
       "incorect((): missing ): ("},
      {Travik(
           kUUID, "",
           R"({"log_files": {"file_paths": [{"path": "/a"}], "exclude_files_patterns": ["["]}})"),
       "can't parse exclude_files_patterns: provided regular expression at index 0 is "
       "incorect([): missing ]: ["},
      {Travik(kUUID, "", R"({"docker": {"logs": [{"filters": 5}]}})"),
       "can't parse docker section: can't parse filters in docker logs configuraton: invalid "
       "filter"},
      {Travik(kUUID, "", R"({"docker": 7})"),
       "can't parse docker section: can't unmarshal docker json: json: cannot unmarshal number "
       "into Go value of type Configuration"},
      {Travik(kUUID, "", files), ""},
  };
  for (const Case& c : cases) {
    auto r = ParseText(c.doc);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.doc << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error().Text(), c.error) << c.doc;
    }
  }
}

TEST(DocumentTest, DurationsAreNanosecondIntegersAndKeysAnyCase) {
  Config doc = DefaultDocument();
  auto r = Decode(R"({"logging_service": {"timeouts": {"connect": "30s"}}})", doc);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("cannot unmarshal string"), std::string::npos)
      << r.error().Text();

  auto c = ParseText(std::string(R"({"Logging_Service": {"Travik": {"Token": ")") + kUUID +
                     R"(", "PORT": 514, "protocol": "tcp"}}, "sources": {"common":
                     {"max_line_length": 0}, "log_files": {"file_paths": [{"Path": "/a/b.log",
                     "Tag": "web"}, {"path": "/a/c.log"}]}, "docker": null}})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Logger.APIPort, 514);
  EXPECT_EQ(c->Logger.APIProtocol, "tcp");
  ASSERT_TRUE(c->FileConfig);
  EXPECT_EQ(c->FileConfig->MaxLineLength, 65535);
  EXPECT_EQ(c->FileConfig->NewFileCheckInterval, 30s);
  EXPECT_EQ(c->FileConfig->Files,
            (std::vector<rsyslog::LogFile>{{"/a/b.log", "web"}, {"/a/c.log", ""}}));
  // A "docker" key of any value starts the source with what it reads from that value.
  ASSERT_TRUE(c->DockerLogs);
  EXPECT_EQ(c->DockerLogs->Timeout.chrono(), 10s);
  EXPECT_EQ(c->DockerLogs->RetryInterval.chrono(), 10s);
  EXPECT_TRUE(c->DockerLogs->Logs.empty());
}

TEST(DocumentTest, DockerWaitsNegativeOrZeroTakeTenSeconds) {
  for (const char* docker : {R"({"timeout": -5, "retry_interval": "-1s"})",
                             R"({"timeout": 0, "retry_interval": "0s"})"}) {
    auto c = ParseText(Travik(kUUID, "", std::string(R"({"docker": )") + docker + "}"));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->DockerLogs->Timeout.chrono(), 10s) << docker;
    EXPECT_EQ(c->DockerLogs->RetryInterval.chrono(), 10s) << docker;
  }
  auto c = ParseText(Travik(kUUID, "", R"({"docker": {"timeout": "3s", "retry_interval": 2,
      "endpoint": "tcp://127.0.0.1:2375", "logs": [{"filters": {"name": ["web"]},
      "allow_tty": true}]}})"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->DockerLogs->Timeout.chrono(), 3s);
  EXPECT_EQ(c->DockerLogs->RetryInterval.chrono(), 2s);
  EXPECT_EQ(c->DockerLogs->Endpoint, "tcp://127.0.0.1:2375");
  ASSERT_EQ(c->DockerLogs->Logs.size(), 1u);
  EXPECT_TRUE(c->DockerLogs->Logs[0].AllowTTY);
  EXPECT_TRUE(c->DockerLogs->Logs[0].Options) << "default options given at reading";
}

// A CA file the user named that gives no certificate refuses the configuration: the system's
// roots would trust more than the user asked for.
TEST(DocumentTest, TravikCAFileIsReadOrTheDocumentRefused) {
  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  testing::support::TempDir dir;
  const std::string empty = dir.Write("empty.pem", "no certificate here\n");
  auto ok = ParseText(Travik(kUUID, R"(, "ca_certificate_path": ")" + certs->ca.cert + "\""));
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_TRUE(ok->Logger.RootCAs);
  EXPECT_NE(ok->Logger.RootCAs->find("BEGIN CERTIFICATE"), std::string::npos);

  auto none = ParseText(Travik(kUUID, R"(, "ca_certificate_path": ")" + empty + "\""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "can't read CA certificate for Travik: can't add CA certificate read from file");
  const std::string missing = dir.path() + "/./sub/../missing.pem";
  auto gone = ParseText(Travik(kUUID, R"(, "ca_certificate_path": ")" + missing + "\""));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(
      gone.error().Text().starts_with("can't read CA certificate for Travik: error when "
                                      "reading from file " +
                                      missing + ": "))
      << gone.error().Text();
}

TEST(DocumentTest, KandrelTakesItsPoolPortZeroAndWarnsOfAnUnusedCAFile) {
  auto sink = pkg::log::CaptureForTest();
  auto c = ParseText(R"({"logging_service": {"kandrel": {"token": "k-token",
      "ca_certificate_path": "/nowhere.pem"}}})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Destination, "kandrel");
  EXPECT_EQ(c->Logger.APIService, syslog::APIServiceType::kKandrel);
  EXPECT_EQ(c->Logger.APIPort, 0);
  EXPECT_EQ(c->Logger.APIHost, config::kKandrelHost);
  ASSERT_TRUE(c->Logger.RootCAs);
  EXPECT_TRUE(c->TravikToken.empty());
  EXPECT_TRUE(sink->Contains(
      "ca_certificate_path is not used for Kandrel: its connections trust the built-in Kandrel "
      "CA pool"));
}

TEST(DocumentTest, WarningsOfProtocolsPortsAndUDPLines) {
  struct Case {
    std::string doc;
    std::vector<std::string> warnings;
  };
  const std::string files = R"({"log_files": {"file_paths": [{"path": "/a"}]}})";
  const std::vector<Case> cases = {
      {Travik(kUUID, R"(, "protocol": "udp", "port": 514)", files),
       {"Connection using protocol udp is discouraged",
        "Connection using protocol udp sends the token in clear text",
        "For UDP protocol the safe maximum size of log line should not be greater than 508 (user "
        "provided: 1024)"}},
      {Travik(kUUID, R"(, "protocol": "udp", "port": 514)"),
       {"Connection using protocol udp is discouraged",
        "Connection using protocol udp sends the token in clear text"}},
      {Travik(kUUID, R"(, "protocol": "tcp")"),
       {"Connection to Travik on port 6514 is likely to not work with protocol tcp",
        "Connection using protocol tcp sends the token in clear text"}},
      {Travik(kUUID, R"(, "port": 514)"),
       {"Connection to Travik on port 514 is likely to not work with protocol tls"}},
      {Travik(kUUID), {}},
      {R"({"logging_service": {"kandrel": {"token": "k", "protocol": "tcp", "port": 5}}})",
       {"Connection to Kandrel is likely to not work with protocol tcp"}},
  };
  for (const Case& c : cases) {
    auto sink = pkg::log::CaptureForTest();
    auto r = ParseText(c.doc);
    ASSERT_TRUE(r) << r.error().Text();
    std::vector<std::string> got;
    for (const auto& rec : sink->Records()) {
      if (rec.level == pkg::log::Level::kWarning) got.push_back(rec.message);
    }
    EXPECT_EQ(got, c.warnings) << c.doc;
  }
}

}  // namespace
}  // namespace zelk::plugins::collectorlogs::v2
