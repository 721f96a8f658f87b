/*
 * Tests the redis input from the wire upward: reply parsing, address parsing, a recorded INFO
 * text, then live servers without and with TLS. The first three need no server, and the live ones
 * are skipped when redis-server is not available. Both live tests store one key before gathering
 * and search tags and errors for the password.
 */
#include "plugins/zelk-plugin-collector-bridge/inputs/redis/redis.h"

#include <gtest/gtest.h>

#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"
#include "testing/bridgepeers/peers.h"
#include "testing/bridgepeers/recorder.h"
#include "testing/certs/certs.h"

namespace zelk::plugins::bridge::inputs::redis {
namespace {

using testing::bridgepeers::Recorder;

// "used" is the number of bytes one reply takes. For the bulk case that is 4 for "$5\r\n", 5 for
// the payload and 2 for the closing CR LF, 11 in all, which leaves "+x" for the next reply. Its
// payload contains a CR LF itself, so it must be read by length and not by line.
TEST(RespTest, Replies) {
  struct Case {
    std::string wire;
    resp::Reply::Kind kind;
    std::string text;
    size_t used;
  };
  for (const auto& c : std::vector<Case>{
           {"+OK\r\n", resp::Reply::Kind::kStatus, "OK", 5},
           {"-WRONGPASS invalid\r\n", resp::Reply::Kind::kError, "WRONGPASS invalid", 20},
           {"$5\r\nab\r\nc\r\n+x", resp::Reply::Kind::kBulk, "ab\r\nc", 11},
           {"$-1\r\n", resp::Reply::Kind::kNil, "", 5},
           {":42\r\n", resp::Reply::Kind::kInteger, "", 5},
           {"*2\r\n$1\r\na\r\n:1\r\n", resp::Reply::Kind::kArray, "", 15},
       }) {
    SCOPED_TRACE(c.wire);
    auto r = resp::ParseReply(c.wire);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->first.kind, c.kind);
    EXPECT_EQ(r->first.text, c.text);
    EXPECT_EQ(r->second, c.used);
  }
  // Not yet whole: nothing taken.
  for (const std::string part : {"", "+OK", "$5\r\nab", "*2\r\n$1\r\na\r\n"}) {
    auto r = resp::ParseReply(part);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second, 0u) << part;
  }
  // In order: an unknown type byte, a letter after the number, a payload longer than its declared
  // 3 bytes, and an empty line.
  for (const std::string bad : {"?x\r\n", ":1x\r\n", "$3\r\nabcd\r\n", "\r\n"}) {
    EXPECT_FALSE(resp::ParseReply(bad)) << bad;
  }
  // The length prefix keeps the space in "p w" inside a single argument.
  EXPECT_EQ(resp::EncodeCommand({"AUTH", "p w"}), "*2\r\n$4\r\nAUTH\r\n$3\r\np w\r\n");
}

TEST(RedisServerTest, Addresses) {
  struct Case {
    std::string text;
    std::string network, address, password, host, port, shown;
  };
  // "dflt" is the default password, so it shows up wherever the address has none of its own. The
  // shown form leaves out the password in all cases.
  for (const auto& c : std::vector<Case>{
           {"tcp://:s3cret@127.0.0.1:7000", "tcp", "127.0.0.1:7000", "s3cret", "127.0.0.1", "7000",
            "tcp://127.0.0.1:7000"},
           {"tcp://localhost", "tcp", "localhost:6379", "dflt", "localhost", "6379",
            "tcp://localhost:6379"},
           {"127.0.0.1:6380", "tcp", "127.0.0.1:6380", "dflt", "127.0.0.1", "6380",
            "tcp://127.0.0.1:6380"},
           {"unix:///run/redis/r.sock", "unix", "/run/redis/r.sock", "dflt", "/run/redis/r.sock",
            "", "unix:///run/redis/r.sock"},
       }) {
    SCOPED_TRACE(c.text);
    auto s = ParseServer(c.text, "dflt");
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->address.network, c.network);
    EXPECT_EQ(s->address.address, c.address);
    EXPECT_EQ(s->password, c.password);
    EXPECT_EQ(s->host, c.host);
    EXPECT_EQ(s->port, c.port);
    EXPECT_EQ(s->shown, c.shown);
  }
  // The scheme is refused after the URL has been parsed, password included, so the error may name
  // the scheme but not the address.
  auto bad = ParseServer("http://:pw@h:1", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().find("pw"), std::string::npos);
}

TEST(RedisInfoTest, RecordedInfo) {
  // Holds one line for each path through ReportInfo: section headers, a version that is no number,
  // the renamed uptime, an integer, a decimal, the role, a command and a database.
  const std::string info =
      "# Server\r\nredis_version:7.0.15\r\nuptime_in_seconds:42\r\n# Clients\r\n"
      "connected_clients:3\r\n# Replication\r\nrole:master\r\n# Stats\r\n"
      "instantaneous_input_kbps:0.25\r\n# Commandstats\r\n"
      "cmdstat_get:calls=7,usec=21,usec_per_call=3.00,rejected_calls=0,failed_calls=0\r\n"
      "# Keyspace\r\ndb0:keys=2,expires=1,avg_ttl=9000\r\n";
  Recorder acc;
  ReportInfo(info, {{"server", "h"}, {"port", "1"}}, acc);
  auto m = acc.Find("redis");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tags, (Tags{{"server", "h"}, {"port", "1"}, {"replication_role", "master"}}));
  EXPECT_EQ(m->fields.at("uptime").AsInt(), 42);
  EXPECT_EQ(m->fields.at("connected_clients").AsInt(), 3);
  EXPECT_DOUBLE_EQ(m->fields.at("instantaneous_input_kbps").AsFloat(), 0.25);
  // "7.0.15" is neither a whole integer nor a whole decimal, so it gives no field.
  EXPECT_FALSE(m->fields.contains("redis_version"));
  auto ks = acc.Find("redis_keyspace");
  ASSERT_TRUE(ks);
  EXPECT_EQ(ks->tags.at("database"), "db0");
  // The role reaches the keyspace measurement too, not just the main one.
  EXPECT_EQ(ks->tags.at("replication_role"), "master");
  EXPECT_EQ(ks->fields.at("keys").AsInt(), 2);
  EXPECT_EQ(ks->fields.at("expires").AsInt(), 1);
  EXPECT_EQ(ks->fields.at("avg_ttl").AsInt(), 9000);
  auto cs = acc.Find("redis_cmdstat");
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->tags.at("command"), "get");
  // The line carries five values, and two of them are dropped.
  EXPECT_EQ(cs->fields.size(), 3u);
  EXPECT_EQ(cs->fields.at("calls").AsInt(), 7);
  EXPECT_DOUBLE_EQ(cs->fields.at("usec_per_call").AsFloat(), 3.0);
}

// Looks through tag keys and values, not through measurement names or fields.
bool Mentions(const std::vector<inputs::Metric>& ms, const std::string& word) {
  for (const auto& m : ms) {
    for (const auto& [k, v] : m.tags) {
      if (k.find(word) != std::string::npos || v.find(word) != std::string::npos) return true;
    }
  }
  return false;
}

// A real redis-server with a password: the keyspace after a SET, no password in tags or errors, a
// wrong password an error of the gather, and metrics again once a stopped server is back.
TEST(RedisTest, AgainstARealServer) {
  if (auto why = testing::bridgepeers::Redis::Missing(); !why.empty()) GTEST_SKIP() << why;
  const std::string password = "pw-7c1e9";
  auto server = testing::bridgepeers::Redis::Start({.password = password});
  ASSERT_TRUE(server) << server.error().Text();
  // Redis lists only databases that hold keys, so without this SET there would be no db0 line to
  // find.
  auto set = (*server)->Cli({"SET", "k", "v"});
  ASSERT_TRUE(set) << set.error().Text();
  const int port = (*server)->port();

  Redis input;
  ASSERT_TRUE(toml::Unmarshal(fmt::format("servers = [\"tcp://:{}@127.0.0.1:{}\"]", password, port),
                              input.Settings()));
  ASSERT_TRUE(input.Init());
  Recorder acc;
  ASSERT_TRUE(input.Gather(acc));
  EXPECT_TRUE(acc.Errors().empty()) << acc.Errors()[0];
  auto ks = acc.Find("redis_keyspace");
  ASSERT_TRUE(ks);
  EXPECT_EQ(ks->fields.at("keys").AsInt(), 1);
  EXPECT_EQ(ks->tags.at("database"), "db0");
  auto m = acc.Find("redis");
  ASSERT_TRUE(m);
  // INFO calls it uptime_in_seconds; finding the short name shows the rename on live output.
  EXPECT_TRUE(m->fields.contains("uptime"));
  EXPECT_EQ(m->tags.at("port"), std::to_string(port));
  EXPECT_EQ(m->tags.at("replication_role"), "master");
  EXPECT_FALSE(Mentions(acc.Metrics(), password));

  // The password setting, used when the address has none; a wrong one fails the gather's server.
  Redis wrong;
  // The wrong password contains the right one as its tail, so the search for the right one below
  // would catch either in the error text.
  ASSERT_TRUE(toml::Unmarshal(
      fmt::format("servers = [\"tcp://127.0.0.1:{}\"]\npassword = \"not-{}\"", port, password),
      wrong.Settings()));
  ASSERT_TRUE(wrong.Init());
  Recorder wrong_acc;
  ASSERT_TRUE(wrong.Gather(wrong_acc));
  ASSERT_EQ(wrong_acc.Errors().size(), 1u);
  EXPECT_NE(wrong_acc.Errors()[0].find("AUTH"), std::string::npos) << wrong_acc.Errors()[0];
  EXPECT_EQ(wrong_acc.Errors()[0].find(password), std::string::npos) << wrong_acc.Errors()[0];
  // A refused AUTH ends that server's gather before INFO, so nothing is reported for it.
  EXPECT_FALSE(wrong_acc.Find("redis"));

  (*server)->Stop();
  Recorder gone;
  // Gather itself still succeeds; the failed connection shows up only as the recorded error.
  ASSERT_TRUE(input.Gather(gone));
  ASSERT_EQ(gone.Errors().size(), 1u);
  EXPECT_EQ(gone.Errors()[0].find(password), std::string::npos) << gone.Errors()[0];
  ASSERT_TRUE((*server)->Restart());
  Recorder back;
  // The same input object works again without a new Init, since each gather dials afresh.
  ASSERT_TRUE(input.Gather(back));
  EXPECT_TRUE(back.Find("redis"));
}

// The same over TLS: redis-server serving TLS only, the input trusting the CA that signed it; a CA
// that did not is a clear error without the password, and so is a plain client on the TLS port.
TEST(RedisTest, OverTls) {
  if (auto why = testing::bridgepeers::Redis::Missing(); !why.empty()) GTEST_SKIP() << why;
  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  const std::string password = "pw-tls-51d0";
  auto server = testing::bridgepeers::Redis::Start(
      {.password = password,
       .tls = testing::bridgepeers::RedisTls{
           .cert = certs->server.cert, .key = certs->server.key, .ca = certs->ca.cert}});
  ASSERT_TRUE(server) << server.error().Text();
  auto set = (*server)->Cli({"SET", "k", "v"});
  ASSERT_TRUE(set) << set.error().Text();
  const int port = (*server)->port();
  // The one server is listed under two host names, so each case below expects two keyspace
  // measurements or two errors. The closing line feed lets the TLS settings be appended as TOML
  // lines of their own.
  const std::string servers =
      fmt::format("servers = [\"tcp://:{}@127.0.0.1:{}\", \"tcp://:{}@localhost:{}\"]\n", password,
                  port, password, port);

  struct Case {
    std::string name;
    std::string tls;    // TOML lines
    size_t keyspaces;   // redis_keyspace measurements expected
    std::string error;  // what each server's error holds; empty: none
  };
  // The same foreign CA appears twice: with verification it fails both servers, and with
  // insecure_skip_verify it no longer matters. In the last case no TLS setting is given, so the
  // client speaks plain text to a TLS port, and the failure is expected while reading, not while
  // connecting.
  const std::vector<Case> cases = {
      {"the signing CA", fmt::format("tls_ca = \"{}\"\n", certs->ca.cert), 2, ""},
      {"a client certificate too",
       fmt::format("tls_ca = \"{}\"\ntls_cert = \"{}\"\ntls_key = \"{}\"\n", certs->ca.cert,
                   certs->client.cert, certs->client.key),
       2, ""},
      {"another CA", fmt::format("tls_ca = \"{}\"\n", certs->other_ca.cert), 0,
       "tls: failed to verify certificate: x509: "},
      {"another CA, checks skipped",
       fmt::format("tls_ca = \"{}\"\ninsecure_skip_verify = true\n", certs->other_ca.cert), 2, ""},
      {"no TLS", "", 0, "read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Redis input;
    ASSERT_TRUE(toml::Unmarshal(servers + c.tls, input.Settings()));
    // The TLS context is built here from the files; whether a server's certificate fits is found
    // out only when Gather connects.
    ASSERT_TRUE(input.Init());
    Recorder acc;
    ASSERT_TRUE(input.Gather(acc));
    size_t keyspaces = 0;
    for (const auto& m : acc.Metrics()) {
      if (m.name != "redis_keyspace") continue;
      ++keyspaces;
      EXPECT_EQ(m.fields.at("keys").AsInt(), 1);
    }
    EXPECT_EQ(keyspaces, c.keyspaces);
    // One error for each of the two entries, which also shows that the first failure does not keep
    // the second server from being tried.
    EXPECT_EQ(acc.Errors().size(), c.error.empty() ? 0u : 2u);
    for (const auto& e : acc.Errors()) {
      EXPECT_NE(e.find(c.error), std::string::npos) << e;
      EXPECT_EQ(e.find(password), std::string::npos) << e;
    }
    EXPECT_FALSE(Mentions(acc.Metrics(), password));
  }

  // TLS files that cannot be used stop the input at its start, saying which.
  Redis bad;
  // The CA path points to a file that does not exist. Init loads the TLS files before it parses
  // addresses, and no server is contacted.
  ASSERT_TRUE(
      toml::Unmarshal(servers + "tls_ca = \"" + certs->dir() + "/absent.pem\"\n", bad.Settings()));
  auto init = bad.Init();
  ASSERT_FALSE(init);
  EXPECT_NE(init.error().Text().find("absent.pem"), std::string::npos) << init.error().Text();
}

}  // namespace
}  // namespace zelk::plugins::bridge::inputs::redis
