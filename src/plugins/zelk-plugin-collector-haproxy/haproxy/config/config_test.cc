/*
 * Checks how configuration texts become endpoint lists, error texts and log records. Cfg builds
 * the input and Got reduces the parsed endpoints to safe text and time-out, which the table tests
 * compare as whole vectors. Credentials do not appear in the safe text, so a test of their own
 * looks at the user information. The last test captures the log to see which way Parse took and
 * that no password got into it.
 */
#include "plugins/zelk-plugin-collector-haproxy/haproxy/config/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/value/value.h"

namespace zelk::plugins::haproxy::haproxy::config {
namespace {

using namespace std::chrono_literals;
using pkg::value::Sprint;

// An absent value leaves its key out, which Parse treats differently from an empty text: a missing
// endpoint is an error, an empty one gives no endpoints.
plugin::Config Cfg(std::optional<std::string> endpoint, std::optional<std::string> timeout = {}) {
  plugin::Config cfg;
  if (endpoint) cfg["endpoint"] = pkg::value::Value(*endpoint);
  if (timeout) cfg["timeout"] = pkg::value::Value(*timeout);
  return cfg;
}

struct Want {
  std::string safe;
  std::chrono::nanoseconds timeout;
};

std::vector<Want> Got(const std::vector<client::Config>& eps) {
  std::vector<Want> out;
  for (const auto& ep : eps) out.push_back({ep.SafeEndpoint(), ep.Timeout});
  return out;
}

// Lets the vectors of Want be compared; it is found through the type's own namespace, as PrintTo
// is by the test library.
bool operator==(const Want& a, const Want& b) { return a.safe == b.safe && a.timeout == b.timeout; }
// Prints the time-out in nanoseconds when a comparison fails.
void PrintTo(const Want& w, std::ostream* os) { *os << w.safe << " " << w.timeout.count(); }

TEST(HaproxyConfig, PolicyEndpointAndTimeoutRules) {
  const plugin::ConfigPolicy p = Policy();
  const auto& rules = p.string_rules().at("haproxy").rules;
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_TRUE(rules.at("endpoint").required);
  EXPECT_EQ(rules.at("endpoint").default_value, "unix:///run/haproxy/admin.sock");
  EXPECT_FALSE(rules.at("timeout").required);
  EXPECT_EQ(rules.at("timeout").default_value, "5s");
  // The defaults alone give Debian's stats socket.
  auto eps = Parse(p.GetDefaults());
  // The defaults go through Parse like a task's own values, so this also shows that the announced
  // texts can be read.
  ASSERT_TRUE(eps) << eps.error().Text();
  EXPECT_EQ(Got(*eps), (std::vector<Want>{{"unix:///run/haproxy/admin.sock", 5s}}));
  // The host between the second and the third slash is empty, so the path starts with the third.
  EXPECT_EQ((*eps)[0].Endpoint.path, "/run/haproxy/admin.sock");
}

TEST(HaproxyConfig, Endpoints) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> timeout;
    std::vector<Want> want;
  };
  // The first five cases use the line form, the next three the list document, and the last three
  // are documents without entries. Among the lines, an at sign in the path or query must not be
  // taken for the end of credentials, and "0s" must give the default.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8404/stats;csv\nunix:///run/haproxy.sock\n",
       "2s",
       {{"http://127.0.0.1:8404/stats;csv", 2s}, {"unix:///run/haproxy.sock", 2s}}},
      {"  HTTP://h:1/x \r\n", {}, {{"http://h:1/x", 5s}}},
      {"http://admin:pw@h/stats;csv", "1s", {{"http://h/stats;csv", 1s}}},
      {"http://h/path@x?a=b@c", {}, {{"http://h/path@x?a=b@c", 5s}}},
      {"mock://v1.7", "0s", {{"mock://v1.7", 5s}}},
      {"list:\n  - endpoint: http://h/a\n    timeout: 3s\n  - endpoint: unix:///s\n",
       "2s",
       {{"http://h/a", 3s}, {"unix:///s", 2s}}},
      {"list:\n  - endpoint: unix:///s\n", {}, {{"unix:///s", 5s}}},
      {"list:\n  - endpoint: unix:///s\n", "0s", {{"unix:///s", 5s}}},
      {"list: []\n", {}, {}},
      {"other: 1\n", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since the checks below are the same for all of them.
    SCOPED_TRACE(c.endpoint);
    auto eps = Parse(Cfg(c.endpoint, c.timeout));
    ASSERT_TRUE(eps) << eps.error().Text();
    EXPECT_EQ(Got(*eps), c.want);
    for (const auto& ep : *eps) EXPECT_NE(ep.Factory, nullptr);
  }
}

TEST(HaproxyConfig, Failures) {
  struct Case {
    plugin::Config cfg;
    std::string error;
  };
  // Cfg takes texts only, so the value of another type is set by hand.
  plugin::Config number;
  number["endpoint"] = pkg::value::Value(int64_t{1});
  // An address without a scheme and a blank line between URLs both fail with an empty scheme name.
  // A numeric time-out spoils the list document, so its first line is read as a URL and "list"
  // becomes the scheme. The ftp entry sits in a valid document, and there the line form is not
  // tried. The last case has a bad port, to see the password masked in the URL reader's error.
  const std::vector<Case> cases = {
      {Cfg("127.0.0.1"), "unsupported endpoint scheme: ''"},
      {Cfg("http://a/x\n\nhttp://b/x"), "unsupported endpoint scheme: ''"},
      {Cfg("ftp://h/x"), "unsupported endpoint scheme: 'ftp'"},
      {Cfg("list:\n  - endpoint: http://h/a\n    timeout: 3\n"),
       "unsupported endpoint scheme: 'list'"},
      {Cfg("list:\n  - endpoint: ftp://h/a\n"), "unsupported endpoint scheme: 'ftp'"},
      {Cfg("http://h/x", "abc"), "time: invalid duration \"abc\""},
      {Cfg({}), "config item not found"},
      {number, "config item is not a string"},
      {Cfg("http://u:hunter2@h:port/x"),
       "parse \"http://<redacted>@h:port/x\": invalid port \":port\" after host"},
  };
  for (const auto& c : cases) {
    auto eps = Parse(c.cfg);
    ASSERT_FALSE(eps) << c.error;
    EXPECT_EQ(eps.error().Text(), c.error);
  }
}

TEST(HaproxyConfig, CredentialsOfTheListDocument) {
  auto eps =
      Parse(Cfg("list:\n"
                "  - endpoint: http://old:pw@h/a\n    username: admin\n    password: s3cret\n"
                "  - endpoint: http://h/b\n    username: viewer\n    password: ''\n"
                "  - endpoint: http://keep:pw@h/c\n"));
  ASSERT_TRUE(eps) << eps.error().Text();
  ASSERT_EQ(eps->size(), 3u);
  // The fields win over the URL: neither "old" nor its password is left.
  const auto& a = (*eps)[0].Endpoint.user;
  ASSERT_TRUE(a);
  EXPECT_EQ(a->username, "admin");
  EXPECT_EQ(a->password, "s3cret");
  EXPECT_TRUE(a->has_password);
  const auto& b = (*eps)[1].Endpoint.user;
  ASSERT_TRUE(b);
  EXPECT_EQ(b->username, "viewer");
  // An empty password counts as none, so the URL is written without a colon after the user name.
  EXPECT_FALSE(b->has_password);
  EXPECT_EQ((*eps)[1].Endpoint.String(), "http://viewer@h/b");
  // This entry has no credential fields, so those inside its URL stay.
  EXPECT_EQ((*eps)[2].Endpoint.user->username, "keep");
  for (const auto& ep : *eps) EXPECT_EQ(ep.SafeEndpoint().find('@'), std::string::npos);
  // Credentials tell clients apart, the safe text does not.
  EXPECT_NE((*eps)[0].ClientKey(), (*eps)[2].ClientKey());
}

TEST(HaproxyConfig, LogsTheRoadTaken) {
  auto sink = pkg::log::CaptureForTest();
  ASSERT_TRUE(Parse(Cfg("http://h/x\nunix:///s", "2s")));
  const auto fallback = sink->WithMessage(
      "Failed unmarshaling embedded-YAML endpoints data, falling back to the old config "
      "syntax...");
  // Lines of URLs are a normal input, so the fallback is logged as information and not as an
  // error.
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].level, pkg::log::Level::kInfo);
  EXPECT_EQ(Sprint(fallback[0].fields.at("module")), "haproxy");
  EXPECT_EQ(Sprint(fallback[0].fields.at("function")), "Parse");

  // A fresh capture starts empty, so the counts below cover this step alone.
  sink = pkg::log::CaptureForTest();
  ASSERT_TRUE(Parse(Cfg("list:\n  - endpoint: unix:///a\n  - endpoint: unix:///b\n", "0s")));
  const auto invalid = sink->WithMessage("Invalid timeout, falling back to using default value");
  // "0s" is reported once, where the global value is read. The two entries then each report taking
  // the global value, which is 5s by that time.
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(Sprint(invalid[0].fields.at("timeout")), "0s");
  EXPECT_EQ(Sprint(invalid[0].fields.at("default-timeout")), "5s");
  EXPECT_EQ(sink->WithMessage("Setting endpoint timeout to a global timeout value").size(), 2u);

  sink = pkg::log::CaptureForTest();
  ASSERT_TRUE(Parse(Cfg("list:\n  - endpoint: unix:///a\n")));
  // With no global text at all, the same message comes from the entry itself, whose time-out is
  // zero.
  EXPECT_EQ(sink->WithMessage("Invalid timeout, falling back to using default value").size(), 1u);
  const auto missing = sink->WithMessage("");
  ASSERT_FALSE(missing.empty());
  // Parse looks at the time-out before the endpoint text, so the record of its absence comes
  // first.
  EXPECT_EQ(Sprint(missing[0].fields.at("block")), "timeout");
  EXPECT_EQ(missing[0].level, pkg::log::Level::kDebug);

  // No line holds a password.
  sink = pkg::log::CaptureForTest();
  (void)Parse(Cfg("http://u:hunter2@h:port/x"));
  (void)Parse(Cfg("list:\n  - endpoint: http://u:hunter2@h/x\n    timeout: 7\n"));
  // The first text fails in the URL reader. The second fails as a document for its numeric
  // time-out and then again as lines, so both ways are covered.
  for (const auto& r : sink->WithMessage("")) {
    for (const auto& [k, v] : r.fields) EXPECT_EQ(Sprint(v).find("hunter2"), std::string::npos);
  }
  for (const auto& r : sink->WithMessage(
           "Failed unmarshaling embedded-YAML endpoints data, falling back to the old config "
           "syntax...")) {
    // This field holds the document reader's error, produced while reading a text that contained
    // the password.
    EXPECT_EQ(Sprint(r.fields.at("error")).find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace zelk::plugins::haproxy::haproxy::config
