#include "plugins/zelk-plugin-collector-bridge/inputs/consul/consul.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-bridge/internal/common/common.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"
#include "testing/bridgehttp/bridgehttp.h"
#include "testing/bridgepeers/recorder.h"
#include "testing/certs/certs.h"

namespace zelk::plugins::bridge::inputs::consul {
namespace {

namespace fakehttp = ::zelk::testing::fakehttp;
namespace bridgehttp = ::zelk::testing::bridgehttp;
using testing::bridgepeers::Recorder;

constexpr char kToken[] = "tok-3f9a1c0d";
constexpr char kPassword[] = "pw-7c1e9a";

std::unique_ptr<Consul> Configured(const std::string& toml_text) {
  auto input = std::make_unique<Consul>();
  auto r = toml::Unmarshal(toml_text, input->Settings());
  EXPECT_TRUE(r) << r.error().Text();
  common::SetInputLogger("consul", *input);
  auto init = input->Init();
  EXPECT_TRUE(init) << init.error().Text();
  return input;
}

std::string AllOf(const Recorder& acc, const pkg::log::MemorySink& logs) {
  std::string all;
  for (const auto& m : acc.Metrics()) {
    for (const auto& [k, v] : m.tags) all += k + "=" + v + " ";
    for (const auto& [k, v] : m.fields) all += k + "=" + pkg::value::Sprint(v) + " ";
  }
  for (const auto& e : acc.Errors()) all += e + "\n";
  for (const auto& l : logs.Lines()) all += l + "\n";
  return all;
}

TEST(HealthChecks, TagsFieldsAndDelimiter) {
  const std::string body = bridgehttp::ConsulChecks(4);
  auto plain = ParseHealthChecks(body, "");
  ASSERT_TRUE(plain) << plain.error().Text();
  ASSERT_EQ(plain->size(), 4u);
  const Metric& web = (*plain)[0];
  EXPECT_EQ(web.name, "consul_health_checks");
  EXPECT_EQ(web.tags, (Tags{{"node", "node-1"},
                            {"service_name", "web"},
                            {"check_id", "service:web-1"},
                            {"env:prod", "env:prod"},
                            {"primary", "primary"}}));
  EXPECT_EQ(web.fields.at("passing").AsInt(), 1);
  EXPECT_EQ(web.fields.at("critical").AsInt(), 0);
  EXPECT_EQ(web.fields.at("warning").AsInt(), 0);
  EXPECT_EQ(web.fields.at("passing").type_name(), "int64");
  EXPECT_EQ(web.fields.at("status").AsString(), "passing");
  EXPECT_EQ(web.fields.at("check_name").AsString(), "Service 'web' check");
  EXPECT_EQ(web.fields.at("service_id").AsString(), "web-1");
  EXPECT_EQ((*plain)[1].fields.at("critical").AsInt(), 1);
  EXPECT_EQ((*plain)[2].fields.at("warning").AsInt(), 1);

  auto split = ParseHealthChecks(body, ":");
  ASSERT_TRUE(split);
  EXPECT_EQ((*split)[0].tags.at("env"), "prod");
  EXPECT_FALSE((*split)[0].tags.contains("env:prod"));
  EXPECT_EQ((*split)[0].tags.at("primary"), "primary");

  // A check without tags or a service (a node check) still reports; other bodies fail.
  auto node = ParseHealthChecks(
      R"([{"Node":"n","CheckID":"serfHealth","Name":"Serf","Status":"critical",
           "ServiceID":"","ServiceName":"","ServiceTags":null}])",
      ":");
  ASSERT_TRUE(node);
  EXPECT_EQ((*node)[0].tags.at("check_id"), "serfHealth");
  for (const char* bad : {"", "{}", "[1]", "<html>", "[{\"Node\":"}) {
    EXPECT_FALSE(ParseHealthChecks(bad, "")) << bad;
  }
}

// Addresses are host and port only and the scheme http or https: a setting cannot bring a user,
// path or query into the request.
TEST(ConsulInit, RefusesWhatIsNotHostAndPort) {
  for (const char* settings :
       {"address = \"127.0.0.1:8500/v1/agent\"", "address = \"http://127.0.0.1:8500\"",
        "address = \"u:p@127.0.0.1:8500\"", "address = \"127.0.0.1\"", "address = \"h:0\"",
        "address = \"h?x=1:80\"", "scheme = \"file\""}) {
    Consul input;
    ASSERT_TRUE(toml::Unmarshal(settings, input.Settings()));
    auto r = input.Init();
    ASSERT_FALSE(r) << settings;
    EXPECT_EQ(r.error().Text().find("p@"), std::string::npos) << r.error().Text();
  }
  Consul v6;
  ASSERT_TRUE(toml::Unmarshal("address = \"[::1]:8500\"", v6.Settings()));
  EXPECT_TRUE(v6.Init());
}

// The request as the agent sees it: the data centre in the query, the token header and basic
// authentication; no secret in a tag, field, error or log line.
TEST(ConsulGather, AskedWithTokenAndLogin) {
  auto logs = pkg::log::CaptureForTest();
  auto agent = fakehttp::Server::Start(bridgehttp::ConsulAgent(bridgehttp::ConsulChecks(3)));
  ASSERT_TRUE(agent) << agent.error().Text();
  auto input = Configured(fmt::format(
      "address = \"127.0.0.1:{}\"\ntoken = \"{}\"\nusername = \"alice\"\npassword = \"{}\"\n"
      "datacenter = \"dc1\"\ntag_delimiter = \":\"\n",
      (*agent)->port(), kToken, kPassword));
  Recorder acc;
  ASSERT_TRUE(input->Gather(acc));
  EXPECT_TRUE(acc.Errors().empty()) << acc.Errors()[0];
  ASSERT_EQ(acc.Metrics().size(), 3u);
  EXPECT_EQ(acc.Metrics()[0].tags.at("env"), "prod");
  const auto seen = (*agent)->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/health/state/any?dc=dc1");
  EXPECT_EQ(seen[0].Header("x-consul-token"), kToken);
  EXPECT_EQ(seen[0].Header("authorization"), "Basic YWxpY2U6cHctN2MxZTlh");

  // Without them: no header, no login, no query.
  auto bare = Configured(fmt::format("address = \"127.0.0.1:{}\"", (*agent)->port()));
  Recorder acc2;
  ASSERT_TRUE(bare->Gather(acc2));
  const auto again = (*agent)->Requests();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].target, "/v1/health/state/any");
  EXPECT_FALSE(again[1].headers.contains("x-consul-token"));
  EXPECT_FALSE(again[1].headers.contains("authorization"));

  // An agent that answers 500 or no list: errors of the gather, which still succeeds.
  auto broken = fakehttp::Server::Start([](const fakehttp::Request& r) {
    return r.query.empty() ? fakehttp::Response{.status = 500, .body = "no leader"}
                           : fakehttp::Response{.status = 200, .body = "{}"};
  });
  ASSERT_TRUE(broken);
  for (const char* dc : {"", "datacenter = \"x\"\n"}) {
    auto in = Configured(
        fmt::format("{}address = \"127.0.0.1:{}\"\ntoken = \"{}\"", dc, (*broken)->port(), kToken));
    ASSERT_TRUE(in->Gather(acc));
  }
  ASSERT_EQ(acc.Errors().size(), 2u);
  EXPECT_NE(acc.Errors()[0].find("returned HTTP status 500"), std::string::npos);
  EXPECT_NE(acc.Errors()[1].find("not a list of health checks"), std::string::npos);
  const std::string all = AllOf(acc, *logs);
  EXPECT_EQ(all.find(kToken), std::string::npos) << all;
  EXPECT_EQ(all.find(kPassword), std::string::npos) << all;
}

// HTTPS: verified against tls_ca; without it the handshake is refused (nothing sent) and the
// gather reports the certificate error; insecure_skip_verify reads anyway and warns.
TEST(ConsulGather, Https) {
  auto logs = pkg::log::CaptureForTest();
  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  auto agent = fakehttp::Server::StartTLS(certs->server.cert, certs->server.key,
                                          bridgehttp::ConsulAgent(bridgehttp::ConsulChecks(2)));
  ASSERT_TRUE(agent) << agent.error().Text();
  const std::string base =
      fmt::format("address = \"127.0.0.1:{}\"\nscheme = \"https\"\n", (*agent)->port());

  Recorder refused;
  ASSERT_TRUE(Configured(base)->Gather(refused));
  EXPECT_TRUE(refused.Metrics().empty());
  ASSERT_EQ(refused.Errors().size(), 1u);
  EXPECT_NE(refused.Errors()[0].find("certificate"), std::string::npos) << refused.Errors()[0];
  EXPECT_EQ((*agent)->Handshakes(), 0);
  EXPECT_TRUE((*agent)->Requests().empty());

  Recorder verified;
  ASSERT_TRUE(Configured(base + "tls_ca = \"" + certs->ca.cert + "\"")->Gather(verified));
  EXPECT_EQ(verified.Metrics().size(), 2u)
      << (verified.Errors().empty() ? "" : verified.Errors()[0]);
  EXPECT_FALSE(
      logs->Contains("insecure_skip_verify is on: the servers' certificates are not verified"));

  Recorder insecure;
  ASSERT_TRUE(Configured(base + "insecure_skip_verify = true")->Gather(insecure));
  EXPECT_EQ(insecure.Metrics().size(), 2u);
  auto warned =
      logs->WithMessage("insecure_skip_verify is on: the servers' certificates are not verified");
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned[0].level, pkg::log::Level::kWarning);
}

// An agent that never answers is cut at the request's time limit and reported.
TEST(ConsulGather, SilentAgentIsCutAtTheTimeLimit) {
  auto silent = std::make_shared<std::atomic<bool>>(true);
  auto agent = fakehttp::Server::Start(
      bridgehttp::Switchable(bridgehttp::ConsulAgent(bridgehttp::ConsulChecks(1)), silent));
  ASSERT_TRUE(agent);
  auto input = Configured(fmt::format("address = \"127.0.0.1:{}\"", (*agent)->port()));
  Recorder acc;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(input->Gather(acc));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, Consul::kTimeout - std::chrono::milliseconds(100));
  EXPECT_LT(took, Consul::kTimeout + std::chrono::seconds(3)) << "not cut at the time limit";
  ASSERT_EQ(acc.Errors().size(), 1u);
  EXPECT_TRUE(acc.Metrics().empty());
  silent->store(false);
  Recorder back;
  ASSERT_TRUE(input->Gather(back));
  EXPECT_EQ(back.Metrics().size(), 1u) << (back.Errors().empty() ? "" : back.Errors()[0]);
}

}  // namespace
}  // namespace zelk::plugins::bridge::inputs::consul
