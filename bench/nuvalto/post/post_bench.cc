// POSTs one 1,000-measurement body again and again over one kept-alive TLS connection and prints
// what it took: requests per second, body MB per second and CPU time per POST. run.sh starts the
// sink (nginx answering 202) and runs curl on the same bytes beside it.
//
//   zelk_bench_nuvalto_post --write-body body.json
//   zelk_bench_nuvalto_post --url https://127.0.0.1:8443/v1/measurements --ca ca.crt
//                           --requests 5000 --mode layer|client
//
// "layer" posts the prepared body through pkg/httpclient as the measurements client does (same
// headers, basic authentication); "client" goes through the measurements client's Post, which
// also builds the host metadata and encodes the batch on every request.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "pkg/httpclient/httpclient.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "plugins/zelk-plugin-publisher-nuvalto/client/client.h"
#include "plugins/zelk-plugin-publisher-nuvalto/client/measurements.h"

namespace {

using namespace zelk::plugins::nuvalto;
namespace httpclient = zelk::pkg::httpclient;

constexpr char kToken[] = "bench-token";

client::MeasurementsBatch Batch() {
  client::MeasurementsBatch b{.Time = 1714644000, .Period = 60};
  for (int i = 0; i < 1000; ++i) {
    client::Measurement m{.Name = fmt::format("host.cpu.usage.core{}", i),
                          .Tags = {{"collector_plugin", "nvsystem"},
                                   {"core", std::to_string(i % 64)},
                                   {"host", "bench-host-01"}},
                          .Value = 12.5 + i * 0.25,
                          .Attributes = {{"display_units_short", "%"}}};
    if (i % 4 == 0) {
      m.Count = int64_t{60};
      m.Sum = 750.0 + i;
      m.Min = 0.5;
      m.Max = 99.5;
    }
    b.Measurements.push_back(std::move(m));
  }
  return b;
}

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int Usage() {
  std::fprintf(stderr,
               "usage: zelk_bench_nuvalto_post --write-body <file>\n"
               "       zelk_bench_nuvalto_post --url <https url> --ca <CA file> [--requests N]\n"
               "                               [--mode layer|client]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zelk::pkg::recovery::IgnoreSigpipe();
  std::string url, ca, mode = "layer", write_body;
  long requests = 5000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "-h" || a == "--help")) return Usage(), 0;
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "--url") {
      url = v;
    } else if (a == "--ca") {
      ca = v;
    } else if (a == "--requests") {
      requests = std::strtol(v.c_str(), nullptr, 10);
    } else if (a == "--mode") {
      mode = v;
    } else if (a == "--write-body") {
      write_body = v;
    } else {
      return Usage();
    }
  }
  const client::MeasurementsBatch batch = Batch();
  auto body = client::MarshalBatch(batch);
  if (!body) {
    std::fprintf(stderr, "marshal: %s\n", body.error().Text().c_str());
    return 1;
  }
  if (!write_body.empty()) {
    std::ofstream(write_body, std::ios::binary) << *body;
    return 0;
  }
  if (url.empty() || requests <= 0 || (mode != "layer" && mode != "client")) return Usage();
  // The client's per-request info lines would time the terminal.
  zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kWarning);
  setenv("SSL_CERT_FILE", ca.c_str(), 1);

  std::function<bool()> post;
  std::unique_ptr<httpclient::Client> layer;
  std::unique_ptr<client::Client> measurements;
  hostinfo::InfoHost info{.HostName = "bench-host-01", .UnameSysName = "linux"};
  if (mode == "layer") {
    auto c = httpclient::Client::New({.timeout = std::chrono::seconds(15), .check_leaf = true});
    if (!c) return std::fprintf(stderr, "%s\n", c.error().Text().c_str()), 1;
    layer = std::move(*c);
    post = [&] {
      auto r = layer->Do({.method = "POST",
                          .url = url,
                          .headers = {{"Content-Type", "application/json"},
                                      {"User-Agent", "nuvalto-zelkctl-host-agent/4.14.10-49"}},
                          .body = *body,
                          .basic_auth = httpclient::BasicAuth{"token", kToken}});
      return r && (r->status == 200 || r->status == 202);
    };
  } else {
    auto c = client::ConfigClientFactory{}.FromConfig({.Timeout = std::chrono::seconds(15),
                                                       .Url = url,
                                                       .Token = kToken,
                                                       .AgentVersion = "4.14.10"});
    if (!c) return std::fprintf(stderr, "%s\n", c.error().Text().c_str()), 1;
    measurements = std::move(*c);
    post = [&] { return !measurements->Post(batch, &info).PlainErr(); };
  }
  for (int i = 0; i < 50; ++i) {
    if (!post()) return std::fprintf(stderr, "warm-up post failed\n"), 1;
  }
  const double cpu0 = CPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < requests; ++i) {
    if (!post()) return std::fprintf(stderr, "post %ld failed\n", i), 1;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CPUSeconds() - cpu0;
  const double n = static_cast<double>(requests);
  std::printf(
      "zelk %s: %ld posts of %zu bytes in %.2f s: %.0f req/s, %.1f MB/s, %.1f us CPU/POST\n",
      mode.c_str(), requests, body->size(), wall, n / wall,
      n * static_cast<double>(body->size()) / wall / 1e6, cpu / n * 1e6);
  return 0;
}
