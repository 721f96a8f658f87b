// The conversion of the metrics-service publisher, one thread, on metrics as plugin library v2
// hands them to a publisher (names of three to five elements with one dynamic element, two or
// three tags beside "plugin_running_on", numeric values of the three common kinds, a unit; the
// timestamps of one collection, a few spilling into the next minute):
//   BM_ConvertAndWrite/<n>: ToTimeBatches of n metrics, the batches cut into requests of at most
//     1000 measurements (moved, as the client cuts them), and every request body written with
//     client::MarshalBatchTo: the publisher's work for one publish call, before the network.
//   BM_Convert/<n>: ToTimeBatches alone (the batches freed within the timing).
//   BM_Write/<n>: the bare writer, MarshalBatchTo of the same requests already built.
//   BM_NlohmannDump/<n>: an equivalent nlohmann tree of each of the same requests dumped (the
//     trees built outside the timing).
// Each reports the CPU time per measurement (`per_measurement`) and the body bytes written.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench/support/support.h"
#include "plugins/zelk-plugin-publisher-nuvalto/client/measurements.h"
#include "plugins/zelk-plugin-publisher-nuvalto/convert/convert.h"
#include "testing/nuvalto/metric_view.h"

namespace {

namespace convert = ::zelk::plugins::nuvalto::convert;
namespace client = ::zelk::plugins::nuvalto::client;
using zelk::pkg::timefmt::TimePoint;

constexpr int kSizes[] = {1000, 100000};

using zelk::testing::nuvalto::FakeElement;
using zelk::testing::nuvalto::FakeMetric;

struct Family {
  std::vector<std::string> ns;  // "[group]" marks the dynamic element
  std::string unit;
  int kind;  // 0 double, 1 uint64, 2 int64
};

const Family kFamilies[] = {
    {{"nvsystem", "cpu", "[cpu_id]", "utilization"}, "%", 0},
    {{"nvsystem", "cpu", "[cpu_id]", "time", "iowait"}, "s", 0},
    {{"nvsystem", "disk", "[device]", "read", "bytes"}, "B", 1},
    {{"nvsystem", "disk", "[device]", "write", "operations"}, "", 1},
    {{"nvsystem", "network", "[interface]", "bytes_recv"}, "B", 1},
    {{"nvsystem", "filesystem", "[mount]", "used_percent"}, "%", 0},
    {{"nvsystem", "memory", "[kind]", "bytes"}, "B", 2},
};

std::vector<std::unique_ptr<FakeMetric>> MakeMetrics(int n) {
  const TimePoint base(std::chrono::seconds(1714651200) + std::chrono::seconds(42));
  std::vector<std::unique_ptr<FakeMetric>> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    const Family& f = kFamilies[static_cast<size_t>(i) % std::size(kFamilies)];
    const int instance = (i / static_cast<int>(std::size(kFamilies))) % 64;
    std::vector<FakeElement> elements;
    for (const std::string& e : f.ns) {
      if (e.front() == '[') {
        std::string group = e.substr(1, e.size() - 2);
        std::string value = group == "mount"       ? fmt::format("/var/lib/vol{}", instance)
                            : group == "interface" ? fmt::format("eth{}", instance)
                            : group == "device"    ? fmt::format("nvme{}n1", instance)
                                                   : std::to_string(instance);
        elements.emplace_back(group, value, true);
      } else {
        elements.emplace_back("", e, false);
      }
    }
    convert::Datum data;
    switch (f.kind) {
      case 0:
        data = 12.5 + i * 0.001;
        break;
      case 1:
        data = uint64_t{1} << 20 | static_cast<uint64_t>(i);
        break;
      default:
        data = int64_t{8'000'000'000} + i;
        break;
    }
    convert::TagMap tags = {{"collector_plugin", "nvsystem"},
                            {"plugin_running_on", "bench-host-01"}};
    if (i % 2 == 0) tags.emplace("env", "production");
    if (i % 3 == 0) tags.emplace("team", "platform");
    // One collection lasts a few seconds; about one metric in fifty lands in the next minute.
    const TimePoint at = base + std::chrono::milliseconds((i % 50 == 49) ? 20'000 : (i % 1000) * 3);
    out.push_back(std::make_unique<FakeMetric>(std::move(elements), std::move(data), at,
                                               std::move(tags), f.unit));
  }
  return out;
}

std::vector<const convert::Metric*> View(const std::vector<std::unique_ptr<FakeMetric>>& ms) {
  std::vector<const convert::Metric*> v;
  v.reserve(ms.size());
  for (const auto& m : ms) v.push_back(m.get());
  return v;
}

void FillHost(client::TimeBatches& batches) {
  for (auto& [t, b] : batches) {
    b.Host.HostHostname = "bench-host-01";
    b.Host.HostUnameSysName = "Linux";
    b.Host.HostUnameVersion = "#1 SMP PREEMPT_DYNAMIC Debian 6.1.0-18";
    b.Host.HostDistro = "debian 12";
    b.Host.HostCPU = "AMD EPYC,x86_64,2600.00,16,16,2600.00";
    b.Host.HostIPAddresses = "10.0.0.5";
    b.Host.GlobalTags = {{"region", "eu-west"}};
  }
}

constexpr size_t kPerRequest = 1000;

// The batches as requests of at most 1000 measurements, moved out of the batches.
std::vector<client::MeasurementsBatch> Requests(client::TimeBatches&& batches) {
  std::vector<client::MeasurementsBatch> out;
  for (auto& [t, b] : batches) {
    if (b.Measurements.size() <= kPerRequest) {
      out.push_back(std::move(b));
      continue;
    }
    for (size_t begin = 0; begin < b.Measurements.size(); begin += kPerRequest) {
      size_t end = std::min(b.Measurements.size(), begin + kPerRequest);
      client::MeasurementsBatch& r = out.emplace_back();
      r.Time = b.Time;
      r.Period = b.Period;
      r.Host = b.Host;
      r.Measurements.reserve(end - begin);
      std::move(b.Measurements.begin() + static_cast<ptrdiff_t>(begin),
                b.Measurements.begin() + static_cast<ptrdiff_t>(end),
                std::back_inserter(r.Measurements));
    }
  }
  return out;
}

size_t CountMeasurements(const std::vector<client::MeasurementsBatch>& requests) {
  size_t n = 0;
  for (const auto& r : requests) n += r.Measurements.size();
  return n;
}

size_t CountMeasurements(const client::TimeBatches& batches) {
  size_t n = 0;
  for (const auto& [t, b] : batches) n += b.Measurements.size();
  return n;
}

void Report(benchmark::State& state, size_t measurements, size_t bytes) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(measurements));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["per_measurement"] = benchmark::Counter(
      static_cast<double>(measurements),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

size_t WriteAll(const std::vector<client::MeasurementsBatch>& requests, std::string& body) {
  size_t bytes = 0;
  for (const auto& r : requests) {
    if (!client::MarshalBatchTo(r, body)) return 0;
    bytes += body.size();
    benchmark::DoNotOptimize(body.data());
  }
  return bytes;
}

void BM_ConvertAndWrite(benchmark::State& state, int n) {
  const auto metrics = MakeMetrics(n);
  const auto view = View(metrics);
  std::string body;
  size_t measurements = 0, bytes = 0;
  for (auto _ : state) {
    client::TimeBatches batches = convert::ToTimeBatches(view, "host.", 60, 60);
    FillHost(batches);
    auto requests = Requests(std::move(batches));
    bytes = WriteAll(requests, body);
    measurements = CountMeasurements(requests);
  }
  if (bytes == 0) state.SkipWithError("a body could not be written");
  Report(state, measurements, bytes);
}

void BM_Convert(benchmark::State& state, int n) {
  const auto metrics = MakeMetrics(n);
  const auto view = View(metrics);
  size_t measurements = 0;
  for (auto _ : state) {
    client::TimeBatches batches = convert::ToTimeBatches(view, "host.", 60, 60);
    measurements = CountMeasurements(batches);
    benchmark::DoNotOptimize(batches);
  }
  Report(state, measurements, 0);
}

void BM_Write(benchmark::State& state, int n) {
  const auto metrics = MakeMetrics(n);
  client::TimeBatches batches = convert::ToTimeBatches(View(metrics), "host.", 60, 60);
  FillHost(batches);
  const auto requests = Requests(std::move(batches));
  std::string body;
  size_t bytes = 0;
  for (auto _ : state) bytes = WriteAll(requests, body);
  if (bytes == 0) state.SkipWithError("a body could not be written");
  Report(state, CountMeasurements(requests), bytes);
}

nlohmann::json Field(const client::FieldValue& v) {
  switch (v.index()) {
    case 1:
      return std::get<int64_t>(v);
    case 2:
      return std::get<uint64_t>(v);
    case 3:
      return std::get<float>(v);
    case 4:
      return std::get<double>(v);
    case 5:
      return nlohmann::json::parse(std::get<client::RawJSON>(v).text());
    default:
      return nullptr;
  }
}

// The same members as the body, in nlohmann's key order (it sorts them).
nlohmann::json Tree(const client::MeasurementsBatch& b) {
  nlohmann::json j = {{"time", b.Time}, {"period", b.Period}};
  auto& ms = j["measurements"] = nlohmann::json::array();
  for (const auto& m : b.Measurements) {
    nlohmann::json o = {{"name", m.Name}};
    if (!m.Tags.empty()) {
      auto& t = o["tags"];
      for (const auto& [k, v] : m.Tags) t[k] = v;
    }
    if (m.Value.index() != 0) o["value"] = Field(m.Value);
    if (!m.Attributes.empty()) {
      auto& a = o["attributes"];
      for (const auto& [k, v] : m.Attributes) a[k] = v;
    }
    ms.push_back(std::move(o));
  }
  j["host_metadata"] = {{"host_hostname", b.Host.HostHostname},
                        {"host_uname_sysname", b.Host.HostUnameSysName},
                        {"host_uname_version", b.Host.HostUnameVersion},
                        {"host_distro", b.Host.HostDistro},
                        {"host_cpu", b.Host.HostCPU},
                        {"host_ip_addresses", b.Host.HostIPAddresses},
                        {"global_tags", b.Host.GlobalTags}};
  return j;
}

void BM_NlohmannDump(benchmark::State& state, int n) {
  const auto metrics = MakeMetrics(n);
  client::TimeBatches batches = convert::ToTimeBatches(View(metrics), "host.", 60, 60);
  FillHost(batches);
  const auto requests = Requests(std::move(batches));
  std::vector<nlohmann::json> trees;
  for (const auto& r : requests) trees.push_back(Tree(r));
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& j : trees) {
      std::string s = j.dump();
      bytes += s.size();
      benchmark::DoNotOptimize(s.data());
    }
  }
  Report(state, CountMeasurements(requests), bytes);
}

void RegisterAll() {
  for (const int n : kSizes) {
    benchmark::RegisterBenchmark(fmt::format("BM_ConvertAndWrite/{}", n).c_str(),
                                 BM_ConvertAndWrite, n);
    benchmark::RegisterBenchmark(fmt::format("BM_Convert/{}", n).c_str(), BM_Convert, n);
    benchmark::RegisterBenchmark(fmt::format("BM_Write/{}", n).c_str(), BM_Write, n);
    benchmark::RegisterBenchmark(fmt::format("BM_NlohmannDump/{}", n).c_str(), BM_NlohmannDump, n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return zelk::bench::support::RunBenchmarks(argc, argv, RegisterAll);
}
