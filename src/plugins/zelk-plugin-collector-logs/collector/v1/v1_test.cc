#include "plugins/zelk-plugin-collector-logs/collector/v1/v1.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::collectorlogs::v1 {
namespace {

using namespace std::chrono_literals;
constexpr char kUUID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

Result<config::CollectorConfig> ParseText(const std::string& raw) {
  auto t = FromJSON(raw);
  if (!t) return Unexpected(t.error());
  return Parse(*t);
}

std::string WithToken(const std::string& more = "") {
  return std::string(R"({"travik_token": ")") + kUUID + "\"" + more + "}";
}

TEST(LegacyTableTest, TokenAloneGivesTheDefaultsAndLogsEveryAbsentKey) {
  auto sink = pkg::log::CaptureForTest();
  auto c = ParseText(WithToken());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Destination, "travik");
  EXPECT_EQ(c->Logger.APIHost, config::kTravikHost);
  EXPECT_EQ(c->Logger.APIPort, 6514);
  EXPECT_EQ(c->Logger.APIProtocol, "tls");
  EXPECT_EQ(c->Logger.ConnectTimeout, 30s);
  EXPECT_EQ(c->Logger.WriteTimeout, 30s);
  ASSERT_TRUE(c->FileConfig) << "the legacy table always has a files section";
  EXPECT_EQ(c->FileConfig->MaxLineLength, 1024);
  EXPECT_EQ(c->FileConfig->NewFileCheckInterval, 30s);
  EXPECT_TRUE(c->FileConfig->Files.empty());
  EXPECT_TRUE(sink->Contains("no log file configured"));
  std::vector<std::string> keys;
  for (const auto& r : sink->Records()) {
    if (r.level != pkg::log::Level::kInfo) continue;
    if (r.message != "can't read string value from configuration" &&
        r.message != "can't read numeric value from configuration") {
      continue;
    }
    keys.push_back(r.fields.at("key").AsString());
    EXPECT_EQ(r.fields.at("error").AsString(), "config item not found");
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "api_host", "api_port", "api_protocol",
                                            "travik_ca_certificate_path", "connect_timeout",
                                            "write_timeout", "max_line_length",
                                            "new_file_check_interval", "files"}));
}

TEST(LegacyTableTest, RefusalsAndReadings) {
  struct Case {
    std::string table;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"hostname": "h"})", "choose exactly one API and set the relevant token"},
      {std::string(R"({"travik_token": ")") + kUUID + R"(", "kandrel_token": "k"})",
       "choose exactly one API and set the relevant token"},
      {WithToken(R"(, "connect_timeout": "30")"),
       "invalid format of duration: 30 (connect_timeout)"},
      {WithToken(R"(, "write_timeout": "soon")"),
       "invalid format of duration: soon (write_timeout)"},
      {WithToken(R"(, "connect_timeout": "0s")"), "connect timeout is too short: 0s"},
      {WithToken(R"(, "new_file_check_interval": "500ms")"),
       "check file interval is too short: 500ms"},
      {WithToken(R"(, "files": "a=b=c")"), "can't read file list: invalid log file name a=b=c"},
      {WithToken(R"(, "files": "web=")"), "can't read file list: empty log file name"},
      {WithToken(R"(, "files": "/a", "exclude_files": "(")"),
       "can't read list of exculuded files patterns: missing ): ("},
      {WithToken(R"(, "files": "/a", "exclude_patterns": "ok\n[")"),
       "can't read list of excluded lines patterns: missing ]: ["},
      // Without files the exclusion lists are not read.
      {WithToken(R"(, "exclude_files": "(")"), ""},
      {WithToken(R"(, "api_protocol": "TCP")"), "invalid transport protocol: TCP"},
      {WithToken(R"(, "travik_ca_certificate_path": "/nonexistent/ca.pem")"),
       "can't read CA certificate for Travik: error when reading from file "
       "/nonexistent/ca.pem: open /nonexistent/ca.pem: no such file or directory"},
      {WithToken(R"(, "connect_timeout": 30)"), ""},  // a number is no text: the default
  };
  for (const Case& c : cases) {
    auto r = ParseText(c.table);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.table << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.table;
      EXPECT_EQ(r.error().Text(), c.error) << c.table;
    }
  }
}

TEST(LegacyTableTest, KeysSetTheirSettings) {
  auto c = ParseText(WithToken(R"(, "hostname": "web01", "api_host": "127.0.0.1",
      "api_port": 1514.9, "api_protocol": "tcp", "connect_timeout": "1m30s",
      "write_timeout": "2s", "max_line_length": -1, "new_file_check_interval": "1s",
      "files": "/var/log/a.log\nweb=/var/log/b.log\n=/var/log/c.log\n",
      "exclude_files": "\\.gz$", "exclude_patterns": "^$\nDEBUG")"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Logger.Hostname, "web01");
  EXPECT_EQ(c->Logger.APIHost, "127.0.0.1");
  EXPECT_EQ(c->Logger.APIPort, 1514);
  EXPECT_EQ(c->Logger.APIProtocol, "tcp");
  EXPECT_EQ(c->Logger.ConnectTimeout, 90s);
  EXPECT_EQ(c->Logger.WriteTimeout, 2s);
  EXPECT_EQ(c->FileConfig->MaxLineLength, 65535);
  EXPECT_EQ(c->FileConfig->NewFileCheckInterval, 1s);
  EXPECT_EQ(c->FileConfig->Files,
            (std::vector<rsyslog::LogFile>{
                {"/var/log/a.log", ""}, {"/var/log/b.log", "web"}, {"/var/log/c.log", ""}}));
  ASSERT_EQ(c->FileConfig->ExcludeFiles.size(), 1u);
  EXPECT_EQ(c->FileConfig->ExcludeFiles[0]->String(), "\\.gz$");
  ASSERT_EQ(c->FileConfig->ExcludePatterns.size(), 2u);

  // A port given as text is not numeric: the service's default stays.
  auto sink = pkg::log::CaptureForTest();
  auto text_port = ParseText(WithToken(R"(, "api_port": "514")"));
  ASSERT_TRUE(text_port) << text_port.error().Text();
  EXPECT_EQ(text_port->Logger.APIPort, 6514);
  bool logged = false;
  for (const auto& r : sink->WithMessage("can't read numeric value from configuration")) {
    if (r.fields.at("key").AsString() == "api_port") {
      logged = r.fields.at("error").AsString() == "config item is not an int64";
    }
  }
  EXPECT_TRUE(logged);

  // Both tokens: kandrel wins the reading (and Validate refuses the table).
  auto kandrel = ParseText(R"({"kandrel_token": "k", "api_port": 6514})");
  ASSERT_TRUE(kandrel) << kandrel.error().Text();
  EXPECT_EQ(kandrel->Destination, "kandrel");
  EXPECT_EQ(kandrel->Logger.APIHost, config::kKandrelHost);
  EXPECT_TRUE(kandrel->Logger.RootCAs);
}

}  // namespace
}  // namespace zelk::plugins::collectorlogs::v1
