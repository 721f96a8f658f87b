// The driver of the Apache httpd and Mesos collector benchmarks.
//
//   zelk_bench_v1collect collect <program> <collections> <request JSON>
//     starts the v1 collector program, reads its handshake and makes <collections> collect
//     calls of the request, one after another, over the plugin protocol; prints the program's
//     CPU (user + system) per collection, the calls' wall time, the metrics per collection, and
//     its resident memory idle (started, nothing collected) and after the collections.
//     The request: {"metrics": [["apache", "[webserver]", "BusyWorkers"], ...],
//                   "config": {"key": "text" | true | 1 | 1.5, ...}}
//     ("[name]" is a dynamic element of that name, "*" as its value).
//   zelk_bench_v1collect mesos-fakes
//     serves the fake Mesos master and agent of testing/mesos, prints "<master> <agent>" and runs
//     until its standard input ends.
//   zelk_bench_v1collect apache2
//     runs the apache2 of testing/apache2 (mod_status, ExtendedStatus, the event MPM), prints
//     its status page's URL and runs until its standard input ends.
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "testing/apache2/apache2.h"
#include "testing/mesos/mesos.h"
#include "testing/plugins/plugin_process.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.grpc.pb.h"

namespace {

// CPU ticks (user + system) and resident kilobytes of a process, from /proc.
long Ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

rpc::MetricsArg Request(const nlohmann::json& spec) {
  rpc::MetricsArg arg;
  rpc::ConfigMap config;
  const nlohmann::json settings = spec.value("config", nlohmann::json::object());
  for (const auto& [key, v] : settings.items()) {
    if (v.is_string()) (*config.mutable_stringmap())[key] = v.get<std::string>();
    if (v.is_boolean()) (*config.mutable_boolmap())[key] = v.get<bool>();
    if (v.is_number_integer()) (*config.mutable_intmap())[key] = v.get<int64_t>();
    if (v.is_number_float()) (*config.mutable_floatmap())[key] = v.get<double>();
  }
  for (const auto& ns : spec.at("metrics")) {
    rpc::Metric* m = arg.add_metrics();
    *m->mutable_config() = config;
    for (const auto& e : ns) {
      const std::string text = e.get<std::string>();
      rpc::NamespaceElement* el = m->add_namespace_();
      if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        el->set_value("*");
        el->set_name(text.substr(1, text.size() - 2));
      } else {
        el->set_value(text);
      }
    }
  }
  return arg;
}

int Collect(const std::string& program, int count, const std::string& request) {
  const auto spec = nlohmann::json::parse(request, nullptr, false);
  if (!spec.is_object()) {
    std::cerr << "the request is not a JSON object\n";
    return 2;
  }
  auto p = zelk::testing::plugins::PluginProcess::Start(program, {"{}"});
  if (!p) {
    std::cerr << p.error().Text() << "\n";
    return 1;
  }
  auto doc =
      nlohmann::json::parse(p->ReadLine(std::chrono::seconds(30)).value_or(""), nullptr, false);
  if (!doc.is_object()) {
    std::cerr << "no handshake from " << program << "\n";
    return 1;
  }
  auto stub = rpc::Collector::NewStub(grpc::CreateChannel(doc["ListenAddress"].get<std::string>(),
                                                          grpc::InsecureChannelCredentials()));
  const rpc::MetricsArg arg = Request(spec);
  const long idle = RssKiB(p->pid());
  size_t metrics = 0;
  const long t0 = Ticks(p->pid());
  const auto w0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    grpc::ClientContext ctx;
    rpc::MetricsReply reply;
    const grpc::Status st = stub->CollectMetrics(&ctx, arg, &reply);
    if (!st.ok() || !reply.error().empty()) {
      std::cerr << "collect failed: " << st.error_message() << reply.error() << "\n";
      return 1;
    }
    metrics = static_cast<size_t>(reply.metrics_size());
  }
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
  const long t1 = Ticks(p->pid());
  const long after = RssKiB(p->pid());
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  fmt::print(
      "collections={} metrics_per_collection={} cpu_ms_per_collection={:.3f} "
      "wall_ms_per_collection={:.3f} rss_idle_kib={} rss_after_kib={}\n",
      count, metrics, (t1 - t0) * 1000.0 / hz / count, wall / count, idle, after);
  grpc::ClientContext ctx;
  rpc::ErrReply killed;
  stub->Kill(&ctx, rpc::KillArg(), &killed);
  p->Wait(std::chrono::seconds(10));
  return 0;
}

int MesosFakes() {
  auto master = zelk::testing::mesos::StartMaster();
  auto agent = zelk::testing::mesos::StartAgent();
  if (!master || !agent) {
    std::cerr << "cannot start the fakes\n";
    return 1;
  }
  std::cout << (*master)->Address() << " " << (*agent)->Address() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

int Apache2() {
  auto web = zelk::testing::apache2::Apache2::Start();
  if (!web) {
    std::cerr << web.error().Text() << "\n";
    return 1;
  }
  std::cout << (*web)->StatusURL() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "collect" && argc == 5) return Collect(argv[2], std::stoi(argv[3]), argv[4]);
  if (mode == "mesos-fakes" && argc == 2) return MesosFakes();
  if (mode == "apache2" && argc == 2) return Apache2();
  std::cerr << "usage: zelk_bench_v1collect collect <program> <collections> <request JSON>\n"
               "       zelk_bench_v1collect mesos-fakes\n"
               "       zelk_bench_v1collect apache2\n";
  return 2;
}
