// The start-up's parts: the command line, the launch argument, the handshake line, the report's
// table and number forms, the profiling router, and one whole start-up inside the test process.
#include "zelk-plugin-lib/v1/plugin/start.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "testing/plugins/standard_error.h"
#include "zelk-plugin-lib/v1/plugin/diagnostics.h"
#include "zelk-plugin-lib/v1/plugin/flags.h"
#include "zelk-plugin-lib/v1/plugin/meta.h"
#include "zelk-plugin-lib/v1/plugin/pprof.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.grpc.pb.h"
#include "zelk-plugin-lib/v1/plugin/server.h"

namespace zelk::plugin_lib::v1::plugin {
namespace {

using std::chrono::seconds;
using Kind = FlagSpec::Kind;

FlagSet Flags() {
  return FlagSet({{"config", Kind::kText, "", ""},
                  {"port", Kind::kText, "", ""},
                  {"tls", Kind::kSwitch, "false", ""},
                  {"log-level", Kind::kInt, "2", ""}});
}

TEST(FlagSetTest, SyntaxAndStopAtTheFirstPositional) {
  FlagSet f = Flags();
  ASSERT_TRUE(f.Parse({"-port", "5000", "--log-level=4", "-tls", "{}", "-port", "1"}));
  EXPECT_EQ(f.Text("port"), "5000");
  EXPECT_EQ(f.Int("log-level"), 4);
  EXPECT_TRUE(f.Switch("tls"));
  EXPECT_FALSE(f.IsSet("config"));
  EXPECT_EQ(f.Text("config"), "");
  EXPECT_EQ(f.Positional(), (std::vector<std::string>{"{}", "-port", "1"}));

  FlagSet g = Flags();
  ASSERT_TRUE(g.Parse({"-tls=false", "--", "-x"}));
  EXPECT_TRUE(g.IsSet("tls"));
  EXPECT_FALSE(g.Switch("tls"));
  EXPECT_EQ(g.Positional(), (std::vector<std::string>{"-x"}));

  FlagSet h = Flags();
  ASSERT_TRUE(h.Parse({"-h"}));
  EXPECT_TRUE(h.help());

  struct Bad {
    std::vector<std::string> args;
    std::string error;
  };
  const Bad bad[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-log-level", "x"}, "invalid value \"x\" for flag -log-level: parse error"},
      {{"-log-level=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -log-level: value out of range"},
      {{"-tls=maybe"}, "invalid boolean value \"maybe\" for -tls: parse error"},
      {{"---port"}, "bad flag syntax: ---port"},
  };
  for (const Bad& b : bad) {
    FlagSet x = Flags();
    auto r = x.Parse(b.args);
    ASSERT_FALSE(r) << b.args[0];
    EXPECT_EQ(r.error().Text(), b.error);
  }
  const std::string help = Flags().Help("prog", "a Zelk collector", "3");
  EXPECT_NE(help.find("prog - a Zelk collector"), std::string::npos) << help;
  EXPECT_NE(help.find("-log-level value"), std::string::npos) << help;
}

TEST(ArgTest, KeysMatchExactlyElseWithoutCaseAndNullLeavesValues) {
  Arg arg;
  arg.ListenPort = "from-flag";
  ASSERT_TRUE(DecodeArg(R"({"loglevel":5,"ListenPort":null,"NoDaemon":true,"tlsenabled":true,
                            "PingTimeoutDuration":3000000000})",
                        arg));
  EXPECT_EQ(arg.LogLevel, 5);
  EXPECT_EQ(arg.ListenPort, "from-flag");
  EXPECT_TRUE(arg.TLSEnabled);
  EXPECT_EQ(arg.PingTimeoutDuration, 3000000000);
  ASSERT_TRUE(DecodeArg("null", arg));
  EXPECT_EQ(arg.LogLevel, 5);

  auto r = DecodeArg(R"({"LogLevel":"5"})", arg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "json: cannot unmarshal string into Go struct field Arg.LogLevel of type int");
  EXPECT_FALSE(DecodeArg(R"({"LogLevel":1.5})", arg));
  EXPECT_FALSE(DecodeArg("\"text\"", arg));
}

TEST(HandshakeLineTest, KeysInOrderWithSecurityFields) {
  Meta m = NewMeta(PluginType::kCollector, "example", 3, {});
  EXPECT_EQ(HandshakeLine(m, "127.0.0.1:41235", "0"),
            R"({"Meta":{"Type":0,"Name":"example","Version":3,"RPCType":2,"RPCVersion":"1.0.1",)"
            R"("ConcurrencyCount":5,"Exclusive":false,"Unsecure":true,"CacheTTL":0,)"
            R"("RoutingStrategy":0,"CertPath":"","KeyPath":"","TLSEnabled":false,)"
            R"("RootCertPaths":""},"ListenAddress":"127.0.0.1:41235","PprofAddress":"0","Type":0,)"
            R"("State":0,"ErrorMessage":""})");
  Arg arg;
  arg.TLSEnabled = true;
  arg.CertPath = "/c<1>.crt";
  arg.KeyPath = "/k.key";
  arg.RootCertPaths = "/ca:/more";
  Meta tls = NewMeta(PluginType::kStreamCollector, "s", 1,
                     {[](Meta& x) { x.RPCType = kRPCTypeStreamGRPC; }});
  ASSERT_TRUE(ApplySecurityArgsToMeta(tls, arg));
  auto doc = nlohmann::json::parse(HandshakeLine(tls, "h:1", "40713"));
  EXPECT_EQ(doc["Meta"]["TLSEnabled"], true);
  EXPECT_EQ(doc["Meta"]["CertPath"], "/c<1>.crt");
  EXPECT_EQ(doc["Meta"]["RootCertPaths"], "/ca:/more");
  EXPECT_EQ(doc["Meta"]["RPCType"], 3);
  EXPECT_EQ(doc["Type"], 3);
  EXPECT_EQ(doc["PprofAddress"], "40713");
  // Written the way the system's JSON escapes markup characters.
  EXPECT_NE(HandshakeLine(tls, "h:1", "0").find(R"(/c\u003c1\u003e.crt)"), std::string::npos);

  // Root paths without TLS are accepted and not announced.
  Meta plain = NewMeta(PluginType::kCollector, "p", 1, {});
  Arg roots_only;
  roots_only.RootCertPaths = "/ca";
  ASSERT_TRUE(ApplySecurityArgsToMeta(plain, roots_only));
  EXPECT_EQ(plain.RootCertPaths, "");
  EXPECT_EQ(RPCTypeString(2), "gRPC");
  EXPECT_EQ(RPCTypeString(3), "streaming gRPC");
  EXPECT_EQ(RPCTypeString(7), "unknown");
}

TEST(AnnouncedAddressTest, OnlyTheWildcardIsReplaced) {
  EXPECT_EQ(AnnouncedAddress("127.0.0.1").value(), "127.0.0.1");
  EXPECT_EQ(AnnouncedAddress("localhost").value(), "localhost");
  // The host's first non-loopback IPv4 address, or the wildcard itself on a host without one.
  auto any = AnnouncedAddress("0.0.0.0");
  ASSERT_TRUE(any);
  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, any->c_str(), &parsed), 1) << *any;
  EXPECT_FALSE(any->starts_with("127.")) << *any;
}

TEST(ReportFormsTest, ColumnsAndFloats) {
  EXPECT_EQ(AlignColumns("a \t bb \t c\nlonger cell \t d \t e\n"),
            "a \t\t bb \t c\nlonger cell \t d \t e\n");
  struct F {
    double v;
    std::string plain, short_form;
  };
  const F cases[] = {
      {1e6, "1000000", "1e+06"},
      {1e-7, "0.0000001", "1e-07"},
      {0.00001, "0.00001", "1e-05"},
      {123456, "123456", "123456"},
      {0, "0", "0"},
      {1.5e-5, "0.000015", "1.5e-05"},
      {std::numeric_limits<double>::infinity(), "+Inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf", "-inf"},
  };
  for (const F& c : cases) {
    EXPECT_EQ(PlainFloat(c.v), c.plain);
    EXPECT_EQ(ShortFloat(c.v), c.short_form);
  }
}

TEST(ProfilingRouterTest, MethodsRedirectsAndPages) {
  auto call = [](std::string method, std::string target) {
    HttpRequest r;
    r.method = std::move(method);
    r.target = target;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    return ProfilingPages(r, std::stop_token());
  };
  EXPECT_EQ(call("GET", "/debug/pprof/").status, 200);
  EXPECT_EQ(call("GET", "/debug/pprof/heap").status, 200);
  EXPECT_NE(call("GET", "/debug/pprof/threads").body.find("\t"), std::string::npos);
  EXPECT_EQ(call("GET", "/debug/pprof/symbol").body, "num_symbols: 1\n");
  EXPECT_EQ(call("POST", "/debug/pprof/heap").status, 405);
  EXPECT_EQ(call("OPTIONS", "/debug/pprof/heap").status, 200);
  HttpResponse moved = call("GET", "/debug/pprof");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers.at(0).second, "/debug/pprof/");
  EXPECT_EQ(call("GET", "/debug/pprof/heap/").headers.at(0).second, "/debug/pprof/heap");
  EXPECT_EQ(call("GET", "/debug/pprof/x/../cmdline").headers.at(0).second, "/debug/pprof/cmdline");
  EXPECT_EQ(call("PUT", "/debug/pprof").status, 308);
  EXPECT_EQ(call("GET", "/debug/pprof/goroutine").status, 404);
  std::stop_source stopped;
  stopped.request_stop();
  HttpRequest profile{"GET", "/debug/pprof/profile?seconds=30", "/debug/pprof/profile",
                      "seconds=30"};
  EXPECT_EQ(ProfilingPages(profile, stopped.get_token()).status, 503);
}

// Standard output of an in-process start-up: lines go to a queue the test reads.
class QueueIO final : public OSInputOutput {
 public:
  pkg::sync::Channel<std::string> lines{64};
  size_t Args() const override { return positional_.size(); }
  void PrintOut(std::string_view text) override { lines.Send(std::string(text)); }
  std::string ReadOSArg() const override { return positional_.empty() ? "" : positional_[0]; }
  void SetContext(std::vector<std::string> positional) override { positional_ = positional; }
  void Print(std::string_view text) override { lines.Send(std::string(text)); }

 private:
  std::vector<std::string> positional_;
};

class Nothing final : public Collector {
 public:
  Result<ConfigPolicy> GetConfigPolicy() override { return ConfigPolicy(); }
  Result<std::vector<Metric>> CollectMetrics(std::vector<Metric> m) override { return m; }
  Result<std::vector<Metric>> GetMetricTypes(Config) override { return std::vector<Metric>{}; }
};

TEST(StartTest, LogLevelIsTheLargerOfFlagAndLaunchArgument) {
  struct Case {
    std::vector<std::string> args;
    pkg::log::Level want;
  };
  const Case cases[] = {
      {{"prog", "-log-level", "4", R"({"LogLevel":1})"}, pkg::log::Level::kInfo},
      {{"prog", R"({"LogLevel":0})"}, pkg::log::Level::kError},
      {{"prog", R"({"LogLevel":5})", "ignored"}, pkg::log::Level::kDebug},
  };
  for (const Case& c : cases) {
    auto io = std::make_shared<QueueIO>();
    Seams().io = io;
    Seams().args = [&c] { return c.args; };
    auto done = std::async(std::launch::async, [] {
      return StartCollector(std::make_shared<Nothing>(), "nothing", 2);
    });
    auto line = io->lines.Recv();
    ASSERT_TRUE(line);
    auto doc = nlohmann::json::parse(*line);
    EXPECT_EQ(pkg::log::Default()->level(), c.want) << c.args[1];
    auto stub = rpc::Collector::NewStub(::grpc::CreateChannel(
        doc["ListenAddress"].get<std::string>(), ::grpc::InsecureChannelCredentials()));
    ::grpc::ClientContext ctx;
    rpc::ErrReply reply;
    ASSERT_TRUE(stub->Kill(&ctx, rpc::KillArg(), &reply).ok());
    ASSERT_EQ(done.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_EQ(done.get(), 0);
  }
  Seams() = StartSeams();
}

// What the daemon reads from a plugin's standard error names each entry's level; a person at a
// terminal gets the plain layout.
TEST(StartTest, LogLayoutFollowsWhatStandardErrorIs) {
  using testing::plugins::StandardErrorOn;
  pkg::log::Record heartbeat;
  heartbeat.level = pkg::log::Level::kDebug;
  heartbeat.message = "Heartbeat received";
  for (StandardErrorOn::Kind kind : {StandardErrorOn::kPipe, StandardErrorOn::kTerminal}) {
    // Whatever was there before the start.
    auto before = std::make_shared<pkg::log::PlainLayout>();
    pkg::log::Default()->SetLayout(before);
    {
      StandardErrorOn on(kind);
      ASSERT_TRUE(on.ok());
      auto io = std::make_shared<QueueIO>();
      Seams().io = io;
      Seams().args = [] { return std::vector<std::string>{"prog", "-h"}; };
      EXPECT_EQ(StartCollector(std::make_shared<Nothing>(), "nothing", 2), 0);
    }
    auto layout = pkg::log::Default()->layout();
    ASSERT_NE(layout, before);
    const std::string line = layout->Format(heartbeat);
    if (kind == StandardErrorOn::kPipe) {
      EXPECT_TRUE(line.starts_with("time=\"")) << line;
      EXPECT_NE(line.find("\" level=debug msg=\"Heartbeat received\"\n"), std::string::npos)
          << line;
    } else {
      EXPECT_EQ(line, pkg::log::PlainLayout().Format(heartbeat));
    }
  }
  pkg::log::Default()->SetLayout(std::make_shared<pkg::log::PlainLayout>());
  Seams() = StartSeams();
}

class Silent final : public Publisher {
 public:
  Result<ConfigPolicy> GetConfigPolicy() override { return ConfigPolicy(); }
  Result<void> Publish(std::vector<Metric>, Config) override { return {}; }
};

// What the command line shows of each kind, and how a start that fails ends: its error logged
// under the entry point's name, status 1.
TEST(StartTest, HelpVersionAndFailureTextsNameTheEntryPoint) {
  auto sink = pkg::log::CaptureForTest();
  const auto run = [](bool publisher, std::vector<std::string> args, std::string& out) {
    auto io = std::make_shared<QueueIO>();
    Seams().io = io;
    Seams().args = [&args] { return args; };
    const int status = publisher ? StartPublisher(std::make_shared<Silent>(), "silent", 49)
                                 : StartCollector(std::make_shared<Nothing>(), "nothing", 2);
    out.clear();
    while (auto text = io->lines.TryRecv()) out += *text;
    return status;
  };
  std::string out;
  EXPECT_EQ(run(true, {"/bin/prog", "--help"}, out), 0);
  EXPECT_NE(out.find("prog - a Zelk publisher"), std::string::npos) << out;
  EXPECT_EQ(run(false, {"/bin/prog", "--help"}, out), 0);
  EXPECT_NE(out.find("prog - a Zelk collector"), std::string::npos) << out;
  EXPECT_EQ(run(true, {"/bin/prog", "--version"}, out), 0);
  EXPECT_EQ(out, "prog version 49\n");

  EXPECT_EQ(run(true, {"/bin/prog", "-no-such-flag"}, out), 1);
  EXPECT_NE(out.find("prog - a Zelk publisher"), std::string::npos) << out;
  const auto logged = sink->WithMessage("flag provided but not defined: -no-such-flag");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, pkg::log::Level::kError);
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("_block")), "StartPublisher");

  // A start that fails after the flags: a launch argument that does not read.
  sink->Clear();
  EXPECT_EQ(run(true, {"/bin/prog", R"({"LogLevel":"x"})"}, out), 1);
  const auto records = sink->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, pkg::log::Level::kError);
  EXPECT_NE(records.back().message.find("Arg.LogLevel"), std::string::npos)
      << records.back().message;
  EXPECT_EQ(pkg::value::Sprint(records.back().fields.at("_block")), "StartPublisher");
  Seams() = StartSeams();
}

}  // namespace
}  // namespace zelk::plugin_lib::v1::plugin
