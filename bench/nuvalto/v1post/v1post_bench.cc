// The v1 front end's publish call of 1,000 metrics, again and again, into a loopback TLS sink:
// each call reads its settings table, makes its client (a new connection, as every v1 call does),
// converts the metrics, encodes the batch with the host's description and posts it. Prints the
// calls per second, body MB per second and CPU time per call; run.sh starts the sink (nginx
// answering 202) and runs curl on the same bodies beside it.
//
//   zelk_bench_nuvalto_v1post --write-body body.json
//   zelk_bench_nuvalto_v1post --url https://127.0.0.1:8443/v1/measurements --ca ca.crt
//                             --requests 2000
//
// The host description is gathered from this host once (the cache's first look), without the
// Engine API or the instance-metadata service: both point at nothing.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-publisher-nuvalto/v1/publisher.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/support/free_port.h"

namespace {

namespace nuvalto = zelk::plugins::nuvalto;
namespace plugin = zelk::plugin_lib::v1::plugin;
using zelk::pkg::value::Value;

// 1,000 metrics of one collection as a v1 collector hands them over: names of four or five
// elements, one of them dynamic, a tag or two, float64, uint64 and int64 values, a unit on most;
// all in one minute, so one call posts one body.
std::vector<plugin::Metric> Metrics() {
  struct Family {
    std::vector<std::string> ns;  // "[group]" marks the dynamic element
    std::string unit;
    int kind;  // 0 double, 1 uint64, 2 int64
  };
  const Family families[] = {
      {{"nvsystem", "cpu", "[cpu_id]", "utilization"}, "%", 0},
      {{"nvsystem", "cpu", "[cpu_id]", "time", "iowait"}, "s", 0},
      {{"nvsystem", "disk", "[device]", "read", "bytes"}, "B", 1},
      {{"nvsystem", "disk", "[device]", "write", "operations"}, "", 1},
      {{"nvsystem", "network", "[interface]", "bytes_recv"}, "B", 1},
      {{"nvsystem", "filesystem", "[mount]", "used_percent"}, "%", 0},
      {{"nvsystem", "memory", "[kind]", "bytes"}, "B", 2},
  };
  const plugin::TimePoint at(std::chrono::seconds(1714651200 + 42));
  std::vector<plugin::Metric> out;
  for (int i = 0; i < 1000; ++i) {
    const Family& f = families[static_cast<size_t>(i) % std::size(families)];
    const int instance = i / static_cast<int>(std::size(families));
    plugin::Metric m;
    for (const std::string& e : f.ns) {
      if (e.front() == '[') {
        m.Namespace.push_back({.Value = fmt::format("{}{}", e.substr(1, 3), instance),
                               .Name = e.substr(1, e.size() - 2)});
      } else {
        m.Namespace.push_back({.Value = e});
      }
    }
    m.Data = f.kind == 0   ? plugin::Data(12.5 + i * 0.25)
             : f.kind == 1 ? plugin::Data(uint64_t{1} << 33 | static_cast<uint64_t>(i))
                           : plugin::Data(int64_t{-1000} * i);
    m.Tags = {{"collector_plugin", "nvsystem"}};
    if (i % 3 == 0) m.Tags["team"] = "core";
    m.Timestamp = at + std::chrono::milliseconds(i % 500);
    m.Unit = f.unit;
    out.push_back(std::move(m));
  }
  return out;
}

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: zelk_bench_nuvalto_v1post --write-body <file>\n"
      "       zelk_bench_nuvalto_v1post --url <https url> --ca <CA file> [--requests N]\n");
  return 2;
}

std::shared_ptr<nuvalto::v1::Publisher> MakePublisher() {
  nuvalto::Settings s;
  s.host_info.docker_socket = "/nonexistent/docker.sock";
  s.host_info.metadata_url =
      "http://127.0.0.1:" + std::to_string(zelk::testing::support::FreePort());
  return nuvalto::v1::NewPublisher(std::move(s));
}

plugin::Config TaskSettings(const std::string& url) {
  return plugin::Config{{"token", Value("bench-token")},
                        {"url", Value(url)},
                        {"zelk_version", Value("4.14.10")},
                        {"prefix", Value("host.")},
                        {"ec2_check_retries", Value(int64_t{0})}};
}

}  // namespace

int main(int argc, char** argv) {
  zelk::pkg::recovery::IgnoreSigpipe();
  std::string url, ca, write_body;
  long requests = 2000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") return Usage(), 0;
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "--url") {
      url = v;
    } else if (a == "--ca") {
      ca = v;
    } else if (a == "--requests") {
      requests = std::strtol(v.c_str(), nullptr, 10);
    } else if (a == "--write-body") {
      write_body = v;
    } else {
      return Usage();
    }
  }
  // The client's per-request info lines would time the terminal.
  zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kWarning);
  const std::vector<plugin::Metric> metrics = Metrics();
  std::shared_ptr<nuvalto::v1::Publisher> publisher = MakePublisher();

  if (!write_body.empty()) {
    // One call into a plain loopback sink that keeps the body.
    auto sink = zelk::testing::fakehttp::Server::Start(
        zelk::testing::fakehttp::Route("POST", "/v1/measurements", 202));
    if (!sink) return std::fprintf(stderr, "%s\n", sink.error().Text().c_str()), 1;
    if (auto r = publisher->Publish(metrics, TaskSettings((*sink)->URL() + "/v1/measurements"));
        !r) {
      return std::fprintf(stderr, "publish: %s\n", r.error().Text().c_str()), 1;
    }
    const auto posted = (*sink)->Requests();
    if (posted.size() != 1) return std::fprintf(stderr, "%zu posts\n", posted.size()), 1;
    std::ofstream(write_body, std::ios::binary) << posted[0].body;
    return 0;
  }
  if (url.empty() || ca.empty() || requests <= 0) return Usage();
  setenv("SSL_CERT_FILE", ca.c_str(), 1);

  // A call's failure to post is only logged: count what the client logs instead.
  struct Failures final : zelk::pkg::log::Sink {
    std::atomic<int> n{0};
    void Write(const zelk::pkg::log::Record& r, std::string_view) override {
      if (r.level <= zelk::pkg::log::Level::kWarning) n++;
    }
  };
  auto failures = std::make_shared<Failures>();
  zelk::pkg::log::Default()->SetSink(failures);
  const plugin::Config cfg = TaskSettings(url);
  // The first call waits for the host's description.
  for (int i = 0; i < 20; ++i) {
    if (!publisher->Publish(metrics, cfg) || failures->n > 0) {
      return std::fprintf(stderr, "warm-up call failed\n"), 1;
    }
  }
  const double cpu0 = CPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < requests; ++i) {
    if (!publisher->Publish(metrics, cfg)) return std::fprintf(stderr, "call %ld failed\n", i), 1;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CPUSeconds() - cpu0;
  if (failures->n > 0) return std::fprintf(stderr, "%d posts failed\n", failures->n.load()), 1;
  const double n = static_cast<double>(requests);
  std::printf("zelk v1: %ld posts of 1000 metrics in %.2f s: %.0f req/s, %.1f us CPU/POST\n",
              requests, wall, n / wall, cpu / n * 1e6);
  return 0;
}
