#include "pkg/redact/redact.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelk::pkg::redact {
namespace {

TEST(Obfuscate, Cases) {
  const std::string hex40 = "abcdef0123456789abcdef0123456789abcdef01";
  const std::string key80(80, 'k');
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"password=abc123", "password=<redacted>"},
      {R"(Password: "hunter2")", R"(Password: "<redacted>")"},
      {"token=abc more words", "token=<redacted> more words"},
      {"PASSWD = 'x1' end", "PASSWD = '<redacted>' end"},
      {"passphrase=abc", "passphrase=<redacted>"},
      {"pass: s3cr3t", "pass: <redacted>"},
      {"pwd=1 creds=2 credentials:3 secret=4",
       "pwd=<redacted> creds=<redacted> "
       "credentials:<redacted> secret=<redacted>"},
      {"mypassword=abc", "mypassword=<redacted>"},
      // A key word not followed by ":" or "=" stays.
      {"wrong password given", "wrong password given"},
      {"connect to http://user:pass@example.com:8080/x failed",
       "connect to http://<redacted>@example.com:8080/x failed"},
      {"https://admin:S3cret@host", "https://<redacted>@host"},
      // A URL without a password keeps its user.
      {"ssh://git@host/repo", "ssh://git@host/repo"},
      {"id=123e4567-e89b-12d3-a456-426614174000 next", "id=<redacted> next"},
      // In a JSON line the key is followed by a quote, so a short value stays.
      {R"({"level":"info","password":"abc","msg":"x"})",
       R"({"level":"info","password":"abc","msg":"x"})"},
      // A long hexadecimal run without a key word keeps its first eight characters.
      {hex40, "abcdef01<redacted>"},
      {"key " + key80 + " end", "key <redacted> end"},
      {"api_key=" + key80, "api_key=<redacted>"},
      // API keys and private keys are secrets too, however short.
      {"api_key=k3y next", "api_key=<redacted> next"},
      {"ApiKey: 'k3y'", "ApiKey: '<redacted>'"},
      {"private=abc", "private=<redacted>"},
      {"myapikey = k3y", "myapikey = <redacted>"},
      {"", ""},
      {"nothing to hide here", "nothing to hide here"},
      {"line1 token=a\nline2 password=b\n", "line1 token=<redacted>\nline2 password=<redacted>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Obfuscate(c.in), c.out) << c.in;
}

TEST(Obfuscate, JsonLayoutLineWithLongSecret) {
  std::string line = R"({"auth":"0123456789abcdef0123456789abcdef","msg":"ok"})";
  EXPECT_EQ(Obfuscate(line), R"({"auth":"<redacted>","msg":"ok"})");
}

TEST(IsSecretKey, Words) {
  for (const char* k : {"password", "Passphrase", "db_passwd", "PASS", "pwd", "api_token",
                        "client_secret", "Credentials", "creds", "passthrough", "apikey", "ApiKey",
                        "api_key", "X_API_KEY", "private", "private_key_file"}) {
    EXPECT_TRUE(IsSecretKey(k)) << k;
  }
  for (const char* k : {"user", "host", "path", "tok", "key", "api", "api-version"}) {
    EXPECT_FALSE(IsSecretKey(k)) << k;
  }
  EXPECT_EQ(MaskValue(), "<redacted>");
}

TEST(MaskURLs, PasswordsOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:pw@host/path", "http://user:<redacted>@host/path"},
      {"redis://:pw@127.0.0.1:6379", "redis://:<redacted>@127.0.0.1:6379"},
      {"a http://u:p@h b https://x:y@z/q?k=v#f",
       "a http://u:<redacted>@h b https://x:<redacted>@z/q?k=v#f"},
      {"postgres://u:p:q@h", "postgres://u:<redacted>@h"},
      {"http://u@h", "http://u@h"},
      {"http://host:8080/x@y", "http://host:8080/x@y"},
      {"no url", "no url"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLs(c.in), c.out) << c.in;
}

TEST(MaskSecrets, Recursive) {
  auto v = nlohmann::json::parse(R"({
    "user": "bob", "password": "x", "token": 12, "empty_password": "", "secret": null,
    "nested": {"Credentials": {"a": 1}, "list": [{"db_pass": "y"}, "http://u:p@h"]},
    "url": "http://u:p@h"})");
  auto m = MaskSecrets(v);
  EXPECT_EQ(m, nlohmann::json::parse(R"({
    "user": "bob", "password": "<redacted>", "token": "<redacted>", "empty_password": "",
    "secret": null,
    "nested": {"Credentials": "<redacted>", "list": [{"db_pass": "<redacted>"},
               "http://u:<redacted>@h"]},
    "url": "http://u:<redacted>@h"})"));
}

TEST(MaskMember, AsMaskSecretsKeepsAMember) {
  auto v = nlohmann::json::parse(
      R"({"api_key": "k3y", "private": 1, "password": "", "file": "/tmp/x", "nested": {"apikey": 2}})");
  for (const auto& [k, e] : v.items()) EXPECT_EQ(MaskMember(k, e), MaskSecrets(v)[k]) << k;
  EXPECT_EQ(MaskMember("api_key", "k3y"), "<redacted>");
  EXPECT_EQ(MaskMember("file", "/tmp/x"), "/tmp/x");
  EXPECT_EQ(MaskMember("password", ""), "");
  EXPECT_EQ(MaskMember("x", nlohmann::json::parse(R"({"apikey": 2})")),
            nlohmann::json::parse(R"({"apikey": "<redacted>"})"));
}

}  // namespace
}  // namespace zelk::pkg::redact
