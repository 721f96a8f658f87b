#include "pkg/redact/redact.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelk::pkg::redact {
namespace {

struct Case {
  std::string in;
  std::string out;
};

const std::string kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kHex40 = "abcdef0123456789abcdef0123456789abcdef01";
const std::string kKey80(80, 'k');
// A token of the 71-character form the log services hand out (URL-safe base64, 28 + 43).
const std::string kKetken =
    "AbCdEfGhIjKlMnOpQrStUvWxYz01"
    "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE";

void ExpectCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string got = Obfuscate(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    // Masking what is already masked changes nothing.
    EXPECT_EQ(Obfuscate(got), got) << c.in;
  }
}

// The kinds of secrets a log line may carry, each in the forms the layouts and error texts give
// it.
TEST(Obfuscate, MasksSecrets) {
  ExpectCases({
      // Passwords and the other key words, with ":" or "=".
      {"password=abc123", "password=<redacted>"},
      {R"(Password: "hunter2")", R"(Password: "<redacted>")"},
      {R"(Password: "hunter 2!" given)", R"(Password: "<redacted>" given)"},
      {"token=abc more words", "token=<redacted> more words"},
      {"PASSWD = 'x1' end", "PASSWD = '<redacted>' end"},
      {"passphrase=abc", "passphrase=<redacted>"},
      {"pass: s3cr3t", "pass: <redacted>"},
      {"pwd=1 creds=2 credentials:3 secret=4",
       "pwd=<redacted> creds=<redacted> credentials:<redacted> secret=<redacted>"},
      {"mypassword=abc", "mypassword=<redacted>"},
      {"db_password=" + kHex40 + "/x+y end", "db_password=<redacted> end"},
      {"client_secret=abc&grant=x", "client_secret=<redacted>&grant=x"},
      // A password is masked whole, whatever it holds.
      {"password=p@ss.w0rd!/x:y end", "password=<redacted> end"},
      {"map[password:hunter2 user:bob]", "map[password:<redacted> user:bob]"},
      {"{Password:hunter2 User:bob}", "{Password:<redacted> User:bob}"},
      // Proxy passwords, plain and holding "#" and "/".
      {"proxy_password=TRICKY#c/x end", "proxy_password=<redacted> end"},
      {"proxy: http://u:TRICKY#c/x@proxy:3128 down", "proxy: http://<redacted>@proxy:3128 down"},
      // After ": " a value that stands alone: at the end, before punctuation or a quote, or
      // before the next field of the text layout.
      {"token: abc\nnext: 1", "token: <redacted>\nnext: 1"},
      {"password: abc, user: bob", "password: <redacted>, user: bob"},
      {"  password: hunter2 is it\n- token: abc def",
       "  password: <redacted> is it\n- token: <redacted> def"},
      {R"(msg="a\npassword: hunter2 x" level=error)",
       R"(msg="a\npassword: <redacted> x" level=error)"},
      {R"({password: hunter2 user: bob})", R"({password: <redacted> user: bob})"},
      {"config=token: abc x=1", "config=token: <redacted> x=1"},
      // Inside a sentence, a lone value that is no plain word goes too.
      {"login failed password: hunter2        _module=rest",
       "login failed password: <redacted>        _module=rest"},
      {R"(msg="check password: hunter2" level=error)",
       R"(msg="check password: <redacted>" level=error)"},
      // JSON members, also inside a quoted text of the key=value and JSON layouts.
      {R"({"password":"s3cr3t","user":"bob"})", R"({"password":"<redacted>","user":"bob"})"},
      {R"({"token": "a b c", "file": "/x"})", R"({"token": "<redacted>", "file": "/x"})"},
      {R"(msg="json: {\"token\":\"abc\",\"file\":\"\"}")",
       R"(msg="json: {\"token\":\"<redacted>\",\"file\":\"\"}")"},
      // API keys, however short.
      {"api_key=k3y next", "api_key=<redacted> next"},
      {"ApiKey: 'k3y'", "ApiKey: '<redacted>'"},
      {"X-Api-Key: k3y", "X-Api-Key: <redacted>"},
      {"myapikey = k3y", "myapikey = <redacted>"},
      {"api_key=" + kKey80, "api_key=<redacted>"},
      // Private and secret keys as settings.
      {"private=abc", "private=<redacted>"},
      {"private_key=abc", "private_key=<redacted>"},
      {"aws_secret_access_key: wJalr/K7MDENG+bPxRfiCY\n", "aws_secret_access_key: <redacted>\n"},
      // PEM private keys: raw, with escaped line ends, and without an end line.
      {"key: -----BEGIN RSA PRIVATE KEY-----\nMIIEow/IB+AAKCAQEA\nx/y==\n"
       "-----END RSA PRIVATE KEY-----\nafter\n",
       "key: -----BEGIN RSA PRIVATE KEY-----<redacted>-----END RSA PRIVATE KEY-----\nafter\n"},
      {R"(msg="pem -----BEGIN PRIVATE KEY-----\nMIIE/x+\n-----END PRIVATE KEY-----\n" x=1)",
       R"(msg="pem -----BEGIN PRIVATE KEY-----<redacted>-----END PRIVATE KEY-----\n" x=1)"},
      {"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE/x+\n",
       "-----BEGIN EC PRIVATE KEY-----<redacted>\n"},
      // URL credentials.
      {"connect to http://user:pass@example.com:8080/x failed",
       "connect to http://<redacted>@example.com:8080/x failed"},
      {"https://admin:S3cret@host", "https://<redacted>@host"},
      {"redis://:pw@127.0.0.1:6379", "redis://<redacted>@127.0.0.1:6379"},
      {"postgres://u:p:q@h/db", "postgres://<redacted>@h/db"},
      {R"({"url":"http://u:p@h/x"})", R"({"url":"http://<redacted>@h/x"})"},
      // Bearer headers.
      {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_x-1",
       "Authorization: Bearer <redacted>"},
      {R"(header="Bearer abc.def")", R"(header="Bearer <redacted>")"},
      {"map[Authorization:[Bearer abc.def]]", "map[Authorization:[Bearer <redacted>]]"},
      // Basic authorization headers.
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic <redacted>"},
      {"proxy-authorization=Basic dXNlcjpwYXNz x=1", "proxy-authorization=Basic <redacted> x=1"},
      {R"({"Authorization":"Basic dXNlcjpwYXNz"})", R"({"Authorization":"Basic <redacted>"})"},
      {"authorization: dXNlcjpwYXNz", "authorization: <redacted>"},
      // Long runs without a key word.
      {kHex40, "abcdef01<redacted>"},
      {kHex40 + kHex40, "abcdef01<redacted>"},
      {"sha256:" + kHex40 + kHex40, "sha256:<redacted>"},
      {std::string(100, 'k'), "kkkkkkkk<redacted>"},
      {"0123456789abcdef0123456789abcdef", "<redacted>"},
      {"key " + kKey80 + " end", "key <redacted> end"},
      {"token " + kKetken, "token <redacted>"},
      // Service tokens in a URL's path: a key-like token, and one in the UUID form.
      {"Post https://logs.example.com//" + kKetken + "/tag/file.x: EOF",
       "Post https://logs.example.com//<redacted>/tag/file.x: EOF"},
      {"Post https://logs.example.com//" + kUUID + "/tag/x: EOF",
       "Post https://logs.example.com//<redacted>/tag/x: EOF"},
      {"GET http://127.0.0.1:9/x?id=" + kUUID + " failed",
       "GET http://127.0.0.1:9/x?id=<redacted> failed"},
      // A UUID after a key word is a token.
      {"token=" + kUUID, "token=<redacted>"},
      {"QuorvelToken: " + kUUID, "QuorvelToken: <redacted>"},
      {"mytoken=" + kUUID + " x", "mytoken=<redacted> x"},
      {R"({"api_token": ")" + kUUID + R"("})", R"({"api_token": "<redacted>"})"},
      {"credentials:" + kUUID, "credentials:<redacted>"},
      // A secret before an id goes; the id stays.
      {kHex40 + " " + kUUID, "abcdef01<redacted> " + kUUID},
      {"", ""},
  });
}

// What users need stays: ids, and the prose around the key words.
TEST(Obfuscate, KeepsIdsAndProse) {
  const std::vector<std::string> kept = {
      "task-id=" + kUUID,
      kUUID,
      "Task-" + kUUID,
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      R"({"level":"info","msg":"task started","task-id":")" + kUUID + R"("})",
      R"(time="2021-03-04T05:06:07Z" level=info msg="x" task-id=)" + kUUID + " worker=" + kUUID,
      "INFO[2021-03-04T05:06:07Z] task started                                  task-id=" + kUUID +
          " plugin-name=mock\n",
      "GET /v3/tasks/" + kUUID + " 200",
      "removing " + kUUID + ", " + kUUID + " and " + kUUID,
      "failed to read cert credentials: open /etc/zelk/ca.pem: no such file or directory",
      "can't connect to HOLTC client: failed to read cert credentials: EOF",
      R"(msg="failed to read cert credentials: EOF" _module=holtc-client)",
      "REST API listens on TCP address 127.0.0.1:21413 without TLS and without a password: "
      "whoever reaches it controls the agent",
      "invalid token: [invalid UUID length: 3 invalid token length: 3 != 28 token not provided]",
      "metadata token: status 401",
      "missing Bearer token in the request",
      "wrong password given",
      "nothing to hide here",
      // Empty values hide nothing.
      R"(password="" user=bob)",
      R"({"password":"","token":null,"secret":false})",
      // Values masked before stay as they were written, also with the JSON layout's escapes.
      R"({"password":"<redacted>","token": "\u003credacted\u003e"})",
      "ssh://git@host/repo",
      "http://u@h/x",
      "line1\nline2\n",
  };
  for (const auto& text : kept) EXPECT_EQ(Obfuscate(text), text);
}

TEST(Obfuscate, JsonLayoutLineWithLongSecret) {
  std::string line = R"({"auth":"0123456789abcdef0123456789abcdef","msg":"ok"})";
  EXPECT_EQ(Obfuscate(line), R"({"auth":"<redacted>","msg":"ok"})");
}

// Ids joined into one word are looked into a few deep; a word of many goes whole, with the
// secret at its start.
TEST(Obfuscate, AWordOfManyJoinedIdsIsMasked) {
  EXPECT_EQ(Obfuscate("Task-" + kUUID + "_" + kUUID), "Task-" + kUUID + "_" + kUUID);
  EXPECT_EQ(Obfuscate(kHex40 + "_" + kUUID), "abcdef01<redacted>_" + kUUID);
  EXPECT_EQ(Obfuscate(std::string(40, '-') + kUUID), "--------<redacted>" + kUUID);
  std::string joined = kHex40;
  for (int i = 0; i < 200; i++) joined += "_" + kUUID;
  EXPECT_EQ(Obfuscate(joined + " x"), "<redacted> x");
}

TEST(IsSecretKey, Words) {
  for (const char* k : {"password", "Passphrase", "db_passwd", "PASS", "pwd", "api_token",
                        "client_secret", "Credentials", "creds", "passthrough", "apikey", "ApiKey",
                        "api_key", "X_API_KEY", "X-Api-Key", "private", "private_key_file"}) {
    EXPECT_TRUE(IsSecretKey(k)) << k;
  }
  for (const char* k : {"user", "host", "path", "tok", "key", "api", "api-version", "task-id"}) {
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
      // A password holding an unescaped "#" or "/" is masked up to the URL's last "@".
      {"http://u:TRICKY#c/x@proxy:3128/p", "http://u:<redacted>@proxy:3128/p"},
      {R"("http://u:TR/x@h" x)", R"("http://u:<redacted>@h" x)"},
      {"http://u@h", "http://u@h"},
      {"http://host:8080/x@y", "http://host:8080/x@y"},
      {"http://[::1]:80/x@y", "http://[::1]:80/x@y"},
      {"no url", "no url"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLs(c.in), c.out) << c.in;
}

TEST(MaskConnectString, UserSlashPasswordOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"zelk/hunter2@db1:1521/ORCL", "zelk/<redacted>@db1:1521/ORCL"},
      {"zelk/hun/t@r2@db1/ORCL", "zelk/<redacted>@db1/ORCL"},
      {"zelk/@db1/ORCL", "zelk/<redacted>@db1/ORCL"},
      {"repo/name@sha256:0123abcd", "repo/name@sha256:0123abcd"},
      {"/var/log/a@b/c", "/var/log/a@b/c"},
      {"zelk/hunter2@db1/", "zelk/hunter2@db1/"},
      {"see zelk/hunter2@db1/ORCL", "see zelk/hunter2@db1/ORCL"},
      {"oracle://u:p@db1/ORCL", "oracle://u:p@db1/ORCL"},
      {"plain text", "plain text"},
      // A list of one a line: each line on its own, its blanks kept.
      {"oracle://u:<redacted>@db1/A\nzelk/hunter3@127.0.0.2:1521/ORCL\n",
       "oracle://u:<redacted>@db1/A\nzelk/<redacted>@127.0.0.2:1521/ORCL\n"},
      {"  a/b@h/s\r\n\nc/d@h2:1/t", "  a/<redacted>@h/s\r\n\nc/<redacted>@h2:1/t"},
      {"see a/b@h/s\nplain", "see a/b@h/s\nplain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskConnectString(in), want) << in;
  EXPECT_EQ(
      MaskSecrets(nlohmann::json{{"connection_strings", {"a/b@h/s", "oracle://u:p@h/s"}}}),
      (nlohmann::json{{"connection_strings", {"a/<redacted>@h/s", "oracle://u:<redacted>@h/s"}}}));
  // One connect string a line, as a setting of one text lists them.
  EXPECT_EQ(MaskSecrets(nlohmann::json("oracle://u:p@h/s\n\na/b@h/s\nplain text\n")),
            nlohmann::json("oracle://u:<redacted>@h/s\n\na/<redacted>@h/s\nplain text\n"));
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

TEST(MaskJSONText, ConfigurationsAsErrorsQuoteThem) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      // A plugin's configuration with the daemon's template under "_v1_config_".
      {R"({"path":"/x","password":"p1","token":"t1","proxy_url":"http://u:pp@h:3128",)"
       R"("_v1_config_":{"endpoint":{"token":"t2","proxy_password":"p2"},"n":1.50}})",
       R"({"_v1_config_":{"endpoint":{"proxy_password":"<redacted>","token":"<redacted>"},)"
       R"("n":1.50},"password":"<redacted>","path":"/x","proxy_url":"http://u:<redacted>@h:3128",)"
       R"("token":"<redacted>"})"},
      {R"([{"api_key":"k"}])", R"([{"api_key":"<redacted>"}])"},
      // Nothing to hide: the text as written.
      {R"({"path": "/x",  "count": 2})", R"({"path": "/x",  "count": 2})"},
      {"{}", "{}"},
      // Not JSON: the log filter's masking.
      {"password: x", "password: <redacted>"},
      {R"({"password":"x")", R"({"password":"<redacted>")"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskJSONText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelk::pkg::redact
