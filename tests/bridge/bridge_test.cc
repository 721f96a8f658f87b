// The bridge programs as a user meets them: loaded into the built daemon with the client, running
// the example tasks against real servers, with the records the file publisher writes checked.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "testing/bridgepeers/peers.h"
#include "testing/daemon/daemon.h"
#include "testing/daemon/fixture.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::bridge {
namespace {

namespace daemon = ::zelk::testing::daemon;
namespace peers = ::zelk::testing::bridgepeers;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::FreePort;
using ::zelk::testing::support::ReplaceAll;
using namespace std::chrono_literals;

const std::vector<std::string>& Programs() {
  static const std::vector<std::string> p = {ZELK_BRIDGE_NGINX_PATH, ZELK_BRIDGE_REDIS_PATH,
                                             ZELK_BRIDGE_POSTGRESQL_PATH, ZELK_BRIDGE_NTPQ_PATH,
                                             ZELK_BRIDGE_INFLUXDB_LISTENER_PATH};
  return p;
}

// The records of a file publisher's output so far.
std::vector<nlohmann::json> Records(const std::string& out) {
  return ::zelk::testing::support::JsonRecords(::zelk::testing::support::ReadAll(out));
}

// The last record of `ns` in `out`, or null.
nlohmann::json Last(const std::string& out, const std::string& ns) {
  nlohmann::json found;
  for (auto& r : Records(out)) {
    if (r.value("namespace", "") == ns) found = r;
  }
  return found;
}

size_t Count(const std::string& out, const std::string& ns) {
  size_t n = 0;
  for (auto& r : Records(out)) n += r.value("namespace", "") == ns;
  return n;
}

std::string Example(const std::string& input) {
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/bridge-" + input + "-file.yaml");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sends `data` with socat to `address` ("TCP:127.0.0.1:P", "UDP:...", "UNIX-CONNECT:path").
std::string Socat(const std::string& address, const std::string& data) {
  auto r = testing::process::Run(
      {"socat", "-u", "STDIN", address},
      {.stdin_mode = testing::process::StdinMode::kData, .stdin_data = data}, 60s);
  if (!r) return r.error().Text();
  return r->status == 0 ? "" : "status " + std::to_string(r->status) + ": " + r->err;
}

bool PortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<in_port_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A loopback port free for TCP now and below the kernel's range for ports bound to 0 and for
// outgoing connections (FreePort's when that range leaves no room below it). A listener stopped
// and started again leaves its port free in between, and a port of that range may then go to any
// socket made meanwhile (the new plugin's own server, another test's server or connection), which
// would hold it or answer in the listener's place.
int PortOutsideEphemeralRange() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int from = std::max(1024, low / 2);
  if (low > from) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> in(from, low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int port = in(pick);
      if (PortFree(port)) return port;
    }
  }
  return FreePort();
}

// How often the daemon's log says a plugin listens on `address` ("tcp://127.0.0.1:8094").
size_t TimesListening(daemon::Daemon& d, const std::string& address) {
  const std::string says = "Listening on " + address;
  size_t n = 0;
  for (const auto& line : d.Lines()) {
    for (size_t at = line.find(says); at != std::string::npos; at = line.find(says, at + 1)) {
      const size_t end = at + says.size();
      n += end == line.size() || std::isdigit(static_cast<unsigned char>(line[end])) == 0;
    }
  }
  return n;
}

// Version-2 tasks run the program named by their binary name from the plugin path: one folder
// holding all five.
class BridgeE2E : public daemon::ProgramsFixture {
 protected:
  BridgeE2E() : ProgramsFixture(ZELK_TOLZELKD_PATH, ZELK_TOLZELK_PATH, Programs()) {}

  // Loads the five programs and then `more`.
  ::testing::AssertionResult LoadAll(const std::vector<std::string>& more = {}) {
    std::vector<std::string> programs = Programs();
    programs.insert(programs.end(), more.begin(), more.end());
    return Load(programs);
  }

  // An example task with its output in the test's folder and a collection every second.
  std::string FromExample(const std::string& input, const std::string& out) {
    std::string yaml = Example(input);
    ReplaceAll(yaml, "/var/log/Quorvel/Zelk/" + input + ".json", out);
    for (const char* every : {"interval: 10s", "interval: 60s"}) {
      if (yaml.find(every) != std::string::npos) ReplaceAll(yaml, every, "interval: 1s");
    }
    return yaml;
  }
};

// All five programs load; the example tasks of nginx, redis and postgresql publish their metrics
// into files, tagged as the inputs tag them and with the collector's name; bridge_prefix puts the
// metrics under another first element; the password of a redis server shows nowhere.
TEST_F(BridgeE2E, LoadAndRunTheExamples) {
  for (const auto& why :
       {peers::Nginx::Missing(), peers::Redis::Missing(), peers::Postgres::Missing()}) {
    if (!why.empty()) GTEST_SKIP() << why;
  }
  auto nginx = peers::Nginx::Start();
  ASSERT_TRUE(nginx) << nginx.error().Text();
  const std::string password = "pw-5d2c8a";
  auto redis = peers::Redis::Start({.password = password});
  ASSERT_TRUE(redis) << redis.error().Text();
  ASSERT_TRUE((*redis)->Cli({"SET", "k", "v"}));
  auto pg = peers::Postgres::Start();
  ASSERT_TRUE(pg) << pg.error().Text();

  ASSERT_TRUE(d_->Started()) << d_->Log();
  ASSERT_TRUE(LoadAll());

  const std::string nginx_out = dir_.File("nginx.json");
  std::string yaml = FromExample("nginx", nginx_out);
  ReplaceAll(yaml, "http://127.0.0.1/status", (*nginx)->StatusURL());
  ASSERT_NE(Create("nginx", yaml), "");
  const std::string web_out = dir_.File("web.json");
  yaml = FromExample("nginx", web_out);
  ReplaceAll(yaml, "http://127.0.0.1/status", (*nginx)->StatusURL());
  ReplaceAll(yaml, "# bridge_prefix: web", "bridge_prefix: web");
  ASSERT_NE(Create("web", yaml), "");

  const std::string redis_out = dir_.File("redis.json");
  yaml = FromExample("redis", redis_out);
  ReplaceAll(yaml, "tcp://127.0.0.1:6379",
             fmt::format("tcp://:{}@127.0.0.1:{}", password, (*redis)->port()));
  ASSERT_NE(Create("redis", yaml), "");

  const std::string pg_out = dir_.File("postgresql.json");
  yaml = FromExample("postgresql", pg_out);
  ReplaceAll(yaml, "host=127.0.0.1 port=5432 user=postgres dbname=postgres", (*pg)->Address());
  ASSERT_NE(Create("postgresql", yaml), "");

  ASSERT_TRUE(Eventually([&] { return !Last(nginx_out, "/nginx/active").is_null(); }, 120s))
      << d_->Log();
  auto active = Last(nginx_out, "/nginx/active");
  EXPECT_EQ(active["tags"]["server"], "127.0.0.1") << active;
  EXPECT_EQ(active["tags"]["port"], std::to_string((*nginx)->port())) << active;
  EXPECT_EQ(active["tags"]["collector_plugin"], "nginx") << active;
  EXPECT_TRUE(Eventually([&] { return !Last(web_out, "/web/nginx/active").is_null(); }, 120s))
      << d_->Log();

  ASSERT_TRUE(Eventually([&] { return !Last(redis_out, "/redis/uptime").is_null(); }, 120s))
      << d_->Log();
  EXPECT_TRUE(
      Eventually([&] { return !Last(redis_out, "/redis/redis_keyspace/keys").is_null(); }, 60s));
  ASSERT_TRUE(Eventually([&] { return !Last(pg_out, "/postgresql/xact_commit").is_null(); }, 120s))
      << d_->Log();
  EXPECT_TRUE(Last(pg_out, "/postgresql/xact_commit")["tags"].contains("db"));

  EXPECT_EQ(d_->Log().find(password), std::string::npos);
  EXPECT_EQ(testing::support::ReadAll(redis_out).find(password), std::string::npos);
}

// The line-protocol listener as a streaming task: lines by TCP, one megabyte on one connection
// whole, the task stopped and started binding its port again, UDP and unix sockets, and the port
// free once the task is gone and the plugin unloaded.
TEST_F(BridgeE2E, InfluxdbListener) {
  ASSERT_TRUE(d_->Started()) << d_->Log();
  ASSERT_TRUE(LoadAll());
  const int port = PortOutsideEphemeralRange();
  ASSERT_NE(port, 0);
  const std::string address = fmt::format("tcp://127.0.0.1:{}", port);
  const std::string out = dir_.File("influx.json");
  std::string yaml = FromExample("influxdb_listener", out);
  ReplaceAll(yaml, "tcp://127.0.0.1:8094", address);
  const std::string id = Create("influx", yaml);
  ASSERT_NE(id, "");

  const std::string tcp = fmt::format("TCP:127.0.0.1:{}", port);
  ASSERT_TRUE(Eventually([&] { return TimesListening(*d_, address) == 1; }, 120s)) << d_->Log();
  EXPECT_EQ(Socat(tcp, "cpu,host=a usage=1.5,n=2i 1700000000000000000\n"), "");
  ASSERT_TRUE(Eventually([&] { return !Last(out, "/influxdb_listener/cpu/n").is_null(); }, 60s))
      << d_->Log();
  auto usage = Last(out, "/influxdb_listener/cpu/usage");
  EXPECT_EQ(usage["data"], 1.5) << usage;
  EXPECT_EQ(usage["tags"]["host"], "a") << usage;
  EXPECT_EQ(Last(out, "/influxdb_listener/cpu/n")["data"], 2);
  EXPECT_NE(usage.dump().find("2023-11-14T22:13:20"), std::string::npos) << usage;

  std::string mb;
  size_t lines = 0;
  while (mb.size() < (1 << 20)) {
    mb += fmt::format("big,host=b v={}i 1700000000000000000\n", lines++);
  }
  EXPECT_EQ(Socat(tcp, mb), "");
  EXPECT_TRUE(Eventually([&] { return Count(out, "/influxdb_listener/big/v") == lines; }, 120s))
      << Count(out, "/influxdb_listener/big/v") << " of " << lines;

  // Stopped and started again, the task's new listener takes the first line it accepts: the line
  // goes once, when the plugin says it listens again.
  EXPECT_EQ(Client({"task", "stop", id}).out, "Task stopped\n");
  EXPECT_TRUE(Eventually([&] { return PortFree(port); }, 60s));
  EXPECT_EQ(Client({"task", "start", id}).status, 0);
  ASSERT_TRUE(Eventually([&] { return TimesListening(*d_, address) == 2; }, 120s)) << d_->Log();
  EXPECT_EQ(Socat(tcp, "again v=1i\n"), "");
  EXPECT_TRUE(Eventually([&] { return !Last(out, "/influxdb_listener/again/v").is_null(); }, 60s))
      << d_->Log();

  const int udp_port = FreePort();
  yaml = FromExample("influxdb_listener", out);
  ReplaceAll(yaml, "tcp://127.0.0.1:8094", fmt::format("udp://127.0.0.1:{}", udp_port));
  ASSERT_NE(Create("udp", yaml), "");
  const std::string sock = dir_.File("l.sock");
  yaml = FromExample("influxdb_listener", out);
  ReplaceAll(yaml, "tcp://127.0.0.1:8094", "unix://" + sock);
  ASSERT_NE(Create("unix", yaml), "");
  EXPECT_TRUE(Eventually(
      [&] {
        Socat(fmt::format("UDP:127.0.0.1:{}", udp_port), "dgram v=1i\n");
        return !Last(out, "/influxdb_listener/dgram/v").is_null();
      },
      120s));
  EXPECT_TRUE(Eventually(
      [&] {
        return std::filesystem::exists(sock) &&
               Socat("UNIX-CONNECT:" + sock, "un v=1i\n").empty() &&
               Eventually([&] { return !Last(out, "/influxdb_listener/un/v").is_null(); }, 5s);
      },
      120s));

  EXPECT_EQ(Client({"task", "stop", id}).out, "Task stopped\n");
  EXPECT_EQ(Client({"task", "remove", id}).out, "Task removed\n");
  auto unload = Client({"plugin", "unload", "streaming-collector", "influxdb_listener", "26"});
  EXPECT_EQ(unload.status, 0) << unload.out;
  EXPECT_TRUE(Eventually([&] { return PortFree(port); }, 60s));
}

// The task's state and collections so far, from its details.
std::pair<std::string, int64_t> StateOf(daemon::Daemon& d, const std::string& id) {
  auto doc = nlohmann::json::parse(d.Do("GET", "/v2/tasks/" + id).body, nullptr, false);
  const nlohmann::json* task = doc.is_object() && doc.contains("body") ? &doc["body"] : &doc;
  if (!task->is_object()) return {"", -1};
  return {task->value("task_state", ""), task->value("hit_count", int64_t{0})};
}

// Servers that refuse or go away under running tasks: a wrong redis password and a missing ntpq
// are errors of the collections, logged, while the tasks run on; a redis server and a postgres
// server stopped and started again give metrics again; the postgres task holds one connection
// from its load until it is removed; no password reaches the log.
TEST_F(BridgeE2E, ServersGoingAway) {
  for (const auto& why : {peers::Redis::Missing(), peers::Postgres::Missing()}) {
    if (!why.empty()) GTEST_SKIP() << why;
  }
  const std::string password = "pw-91f3e0";
  auto redis = peers::Redis::Start({.password = password});
  ASSERT_TRUE(redis) << redis.error().Text();
  auto pg = peers::Postgres::Start();
  ASSERT_TRUE(pg) << pg.error().Text();
  ASSERT_TRUE(d_->Started()) << d_->Log();
  ASSERT_TRUE(LoadAll());

  const std::string redis_out = dir_.File("redis.json");
  std::string yaml = FromExample("redis", redis_out);
  ReplaceAll(yaml, "tcp://127.0.0.1:6379", fmt::format("tcp://127.0.0.1:{}", (*redis)->port()));
  ReplaceAll(yaml, "# password: CHANGE_ME", "password: " + password);
  const std::string redis_id = Create("redis", yaml);
  yaml = FromExample("redis", dir_.File("wrong.json"));
  ReplaceAll(yaml, "tcp://127.0.0.1:6379",
             fmt::format("tcp://:not-{}@127.0.0.1:{}", password, (*redis)->port()));
  const std::string wrong_id = Create("wrong", yaml);

  const std::string pg_out = dir_.File("postgresql.json");
  yaml = FromExample("postgresql", pg_out);
  ReplaceAll(yaml, "host=127.0.0.1 port=5432 user=postgres dbname=postgres",
             (*pg)->Address() + " application_name=zelk-e2e");
  const std::string pg_id = Create("postgresql", yaml);

  const std::string ntpq_out = dir_.File("ntpq.json");
  const std::string ntpq_id = Create("ntpq", FromExample("ntpq", ntpq_out));

  auto connections = [&] {
    return (*pg)
        ->Psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'zelk-e2e'")
        .value_or("?");
  };
  ASSERT_TRUE(Eventually([&] { return Count(redis_out, "/redis/uptime") > 0; }, 120s)) << d_->Log();
  ASSERT_TRUE(Eventually([&] { return Count(pg_out, "/postgresql/xact_commit") > 0; }, 120s))
      << d_->Log();
  EXPECT_EQ(connections(), "1");
  auto errors_of = [&](const std::string& input) {
    size_t n = 0;
    for (const auto& line : d_->Lines()) {
      n += line.find("input error (collect)") != std::string::npos &&
           line.find(input) != std::string::npos;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return errors_of("redis") >= 2; }, 60s)) << d_->Log();
  EXPECT_TRUE(Eventually([&] { return errors_of("ntpq") >= 2; }, 60s)) << d_->Log();
  EXPECT_EQ(StateOf(*d_, wrong_id).first, "Running");
  EXPECT_EQ(StateOf(*d_, ntpq_id).first, "Running");

  (*redis)->Stop();
  ASSERT_TRUE((*pg)->PgCtlStop());
  const size_t redis_before = Count(redis_out, "/redis/uptime");
  const size_t pg_before = Count(pg_out, "/postgresql/xact_commit");
  EXPECT_TRUE(Eventually([&] { return errors_of("postgresql") >= 2; }, 60s)) << d_->Log();
  EXPECT_EQ(StateOf(*d_, pg_id).first, "Running");
  EXPECT_EQ(StateOf(*d_, redis_id).first, "Running");
  ASSERT_TRUE((*redis)->Restart());
  ASSERT_TRUE((*pg)->Restart());
  EXPECT_TRUE(
      Eventually([&] { return Count(redis_out, "/redis/uptime") > redis_before + 1; }, 120s))
      << d_->Log();
  EXPECT_TRUE(
      Eventually([&] { return Count(pg_out, "/postgresql/xact_commit") > pg_before + 1; }, 120s))
      << d_->Log();

  EXPECT_EQ(Client({"task", "stop", pg_id}).out, "Task stopped\n");
  EXPECT_EQ(Client({"task", "remove", pg_id}).out, "Task removed\n");
  EXPECT_TRUE(Eventually([&] { return connections() == "0"; }, 60s)) << connections();
  EXPECT_EQ(d_->Log().find(password), std::string::npos);
}

// A version-1 task on /nginx/*/all into the v1 file publisher: with bridge_use_json_fields true
// one /nginx metric whose bytes are a JSON object of all fields; with it false a metric per field.
TEST_F(BridgeE2E, NginxVersion1Task) {
  if (auto why = peers::Nginx::Missing(); !why.empty()) GTEST_SKIP() << why;
  auto nginx = peers::Nginx::Start();
  ASSERT_TRUE(nginx) << nginx.error().Text();
  ASSERT_TRUE(d_->Started()) << d_->Log();
  ASSERT_TRUE(LoadAll({ZELK_FILE_PUBLISHER_PATH}));

  auto task = [&](const std::string& out, const std::string& extra) {
    return "version: 1\nschedule:\n  type: simple\n  interval: 1s\nworkflow:\n  collect:\n"
           "    metrics:\n      /nginx/*/all: {}\n    config:\n      /nginx:\n        urls: " +
           (*nginx)->StatusURL() + "\n" + extra +
           "    publish:\n      - plugin_name: mock-file\n        config:\n          file: " + out +
           "\n";
  };
  const std::string all_out = dir_.File("all.json");
  const std::string all_id = Create("all", task(all_out, "        bridge_use_json_fields: true\n"));
  ASSERT_NE(all_id, "");

  auto metrics = [](const std::string& out) {
    std::vector<nlohmann::json> ms;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      auto doc = nlohmann::json::parse(line, nullptr, false);
      if (doc.is_object() && doc["metrics"].is_array()) {
        for (auto& m : doc["metrics"]) ms.push_back(m);
      }
    }
    return ms;
  };
  ASSERT_TRUE(Eventually([&] { return !metrics(all_out).empty(); }, 120s)) << d_->Log();
  const auto all = metrics(all_out).front();
  EXPECT_EQ(all["namespace"], "/nginx") << all;
  EXPECT_EQ(all["data_type"], "[]uint8") << all;
  ASSERT_TRUE(all["data"].is_string()) << all;
  // The publisher prints the bytes as a list of numbers: "[123 34 ...]".
  std::string bytes;
  {
    std::istringstream list(all["data"].get<std::string>().substr(1));
    for (int b = 0; list >> b;) bytes.push_back(static_cast<char>(b));
  }
  auto fields = nlohmann::json::parse(bytes, nullptr, false);
  ASSERT_TRUE(fields.is_object()) << all;
  for (const char* f :
       {"active", "accepts", "handled", "requests", "reading", "writing", "waiting"}) {
    EXPECT_TRUE(fields.contains(f)) << f << " " << fields;
  }
  // The plugin process keeps its first configuration: the next one needs it loaded anew.
  EXPECT_EQ(Client({"task", "stop", all_id}).out, "Task stopped\n");
  EXPECT_EQ(Client({"task", "remove", all_id}).out, "Task removed\n");
  auto unload = Client({"plugin", "unload", "collector", "nginx", "26"});
  ASSERT_EQ(unload.status, 0) << unload.out;
  auto reload = Client({"--timeout", "60s", "plugin", "load", ZELK_BRIDGE_NGINX_PATH});
  ASSERT_EQ(reload.status, 0) << reload.out;
  const std::string each_out = dir_.File("each.json");
  ASSERT_NE(Create("each", task(each_out, "        bridge_use_json_fields: false\n")), "");
  ASSERT_TRUE(Eventually([&] { return metrics(each_out).size() >= 7; }, 120s)) << d_->Log();
  std::set<std::string> namespaces;
  for (const auto& m : metrics(each_out)) namespaces.insert(m.value("namespace", ""));
  EXPECT_TRUE(namespaces.contains("/nginx/active")) << nlohmann::json(namespaces);
  EXPECT_TRUE(namespaces.contains("/nginx/waiting")) << nlohmann::json(namespaces);
}

// The listener as a version-1 streaming task (the plugin's StreamMetrics): a line by socat
// arrives at the v1 file publisher with its fields, tag and time.
TEST_F(BridgeE2E, InfluxdbListenerVersion1Stream) {
  ASSERT_TRUE(d_->Started()) << d_->Log();
  ASSERT_TRUE(LoadAll({ZELK_FILE_PUBLISHER_PATH}));
  const int port = FreePort();
  const std::string out = dir_.File("v1.json");
  ASSERT_NE(Create("v1", fmt::format("version: 1\nschedule:\n  type: streaming\nworkflow:\n"
                                     "  collect:\n    metrics:\n      /influxdb_listener/*: {{}}\n"
                                     "    config:\n      /influxdb_listener:\n"
                                     "        service_address: tcp://127.0.0.1:{}\n"
                                     "    publish:\n      - plugin_name: mock-file\n"
                                     "        config:\n          file: {}\n",
                                     port, out)),
            "");
  ASSERT_TRUE(Eventually([&] { return !PortFree(port); }, 120s)) << d_->Log();
  std::string text;
  ASSERT_TRUE(Eventually(
      [&] {
        Socat(fmt::format("TCP:127.0.0.1:{}", port),
              "cpu,host=a usage=1.5,n=2i 1700000000000000000\n");
        text = testing::support::ReadAll(out);
        return text.find("/influxdb_listener/cpu/usage") != std::string::npos;
      },
      120s))
      << d_->Log();
  EXPECT_NE(text.find("/influxdb_listener/cpu/n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"host\":\"a\""), std::string::npos) << text;
}

}  // namespace
}  // namespace zelk::tests::bridge
