// Run it as `zelk_bench_toml --benchmark_repetitions=5`: the ratios then use the medians.
//
// The bridge's TOML package against Debian's toml++ on the same documents: Parse of a 2 KB
// settings document and of a document of 10,000 keys, and the 2 KB document decoded into an
// input's settings record (our Unmarshal; toml++'s parse and its node accessors filling the same
// record). Both readers take both documents. After the runs it prints the speed ratios (toml++'s
// time over ours: 1x or more means ours is as fast or faster), the bytes and allocations per 2 KB
// parse, and the peak resident memory of one 10,000-key parse in a fresh process per reader.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/parse.h"

namespace ztoml = zelk::plugins::bridge::toml;

// Every allocation of the thread is counted, in number and bytes.
namespace {
// Times two TOML readers on the same texts and counts what they allocate. The replaced operator
// new feeds two counters, which the parse and full-decode benchmarks sample around their loops.
// main checks that both readers accept both documents, runs the benchmarks through Keeper, and
// then computes the ratios from the figures Keeper held back. Peak memory needs a new process per
// reader, because a process's high-water mark still holds whatever ran earlier, so main starts
// this program again with --peak= and reads one number from it.
thread_local int64_t g_allocs = 0;
thread_local int64_t g_bytes = 0;
}  // namespace

// malloc may answer a request for zero bytes with null, so such a request asks for one byte and
// null can only mean failure. The counter adds the n asked for, not the size malloc rounds it to.
// Deletes subtract nothing: the counters hold the total ever requested, not what is live.
[[gnu::noinline]] void* operator new(std::size_t n) {
  ++g_allocs;
  g_bytes += static_cast<int64_t>(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once.
[[gnu::noinline]] void* operator new[](std::size_t n) { return operator new(n); }
// Memory from the operator new above comes from malloc, so each form of delete here has to end in
// free. The sized forms ignore the size.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace bench {

struct Query {
  std::string sqlquery;
  int version = 0;
  bool withdbname = false;
  std::vector<std::string> tagvalue;
};
const ztoml::Type& TomlType(ztoml::Tag<Query>) {
  // The local static is set up on the first call, and later calls return the same description. The
  // unnamed Tag parameter carries no data; its type alone picks the overload.
  static const ztoml::Type& t = ztoml::Record<Query>("bench.Query")
                                    .Field("Sqlquery", &Query::sqlquery)
                                    .Field("Version", &Query::version)
                                    .Field("Withdbname", &Query::withdbname)
                                    .Field("Tagvalue", &Query::tagvalue)
                                    .Done();
  return t;
}

struct Tls {
  std::string ca;
  std::string cert;
  std::string key;
  bool insecure_skip_verify = false;
};
const ztoml::Type& TomlType(ztoml::Tag<Tls>) {
  // The three file settings name their document key outright, such as tls_ca for TLSCA.
  // InsecureSkipVerify gives only the field name, and the document writes it as
  // insecure_skip_verify.
  static const ztoml::Type& t = ztoml::Record<Tls>("bench.Tls")
                                    .Field("TLSCA", &Tls::ca, {.toml = "tls_ca"})
                                    .Field("TLSCert", &Tls::cert, {.toml = "tls_cert"})
                                    .Field("TLSKey", &Tls::key, {.toml = "tls_key"})
                                    .Field("InsecureSkipVerify", &Tls::insecure_skip_verify)
                                    .Done();
  return t;
}

// A database input's settings.
struct Settings {
  std::string address;
  std::string outputaddress;
  int64_t max_lifetime = 0;
  int max_idle = 0;
  int max_open = 0;
  double timeout = 0;
  bool prepared_statements = false;
  std::vector<std::string> databases;
  std::vector<std::string> ignored_databases;
  std::vector<double> percentiles;
  std::map<std::string, std::string> tags;
  Tls tls;
  std::vector<Query> query;
};
// A new setting has to be added to the struct, to this description and to FromTomlpp alike;
// otherwise the two readers fill different records and their times no longer compare.
const ztoml::Type& TomlType(ztoml::Tag<Settings>) {
  static const ztoml::Type& t = ztoml::Record<Settings>("bench.Settings")
                                    .Field("Address", &Settings::address)
                                    .Field("Outputaddress", &Settings::outputaddress)
                                    .Field("MaxLifetime", &Settings::max_lifetime)
                                    .Field("MaxIdle", &Settings::max_idle)
                                    .Field("MaxOpen", &Settings::max_open)
                                    .Field("Timeout", &Settings::timeout)
                                    .Field("PreparedStatements", &Settings::prepared_statements)
                                    .Field("Databases", &Settings::databases)
                                    .Field("IgnoredDatabases", &Settings::ignored_databases)
                                    .Field("Percentiles", &Settings::percentiles)
                                    .Field("Tags", &Settings::tags)
                                    .Field("TLS", &Settings::tls)
                                    .Field("Query", &Settings::query)
                                    .Done();
  return t;
}

// The same record filled from toml++'s tree, the way a caller of toml++ reads it.
std::vector<std::string> Texts(const toml::node_view<const toml::node>& v) {
  std::vector<std::string> out;
  // A missing key or a value of another kind gives a null array and so an empty list. An element
  // that is not a string becomes an empty string and keeps its place.
  if (const toml::array* a = v.as_array()) {
    for (const auto& e : *a) out.push_back(e.value_or(std::string()));
  }
  return out;
}

// A key that is missing or of the wrong kind silently takes the default handed to value_or. The
// texts are copied out of the tree, so the record stays valid after the table is gone.
Settings FromTomlpp(const toml::table& t) {
  Settings s;
  s.address = t["address"].value_or(std::string());
  s.outputaddress = t["outputaddress"].value_or(std::string());
  // The type of the default decides the type read: int64_t{0} asks for 64 bits, while the plain 0
  // below asks for an int.
  s.max_lifetime = t["max_lifetime"].value_or(int64_t{0});
  s.max_idle = t["max_idle"].value_or(0);
  s.max_open = t["max_open"].value_or(0);
  s.timeout = t["timeout"].value_or(0.0);
  s.prepared_statements = t["prepared_statements"].value_or(false);
  s.databases = Texts(t["databases"]);
  s.ignored_databases = Texts(t["ignored_databases"]);
  if (const toml::array* a = t["percentiles"].as_array()) {
    for (const auto& e : *a) s.percentiles.push_back(e.value_or(0.0));
  }
  if (const toml::table* tags = t["tags"].as_table()) {
    for (const auto& [k, v] : *tags) s.tags[std::string(k.str())] = v.value_or(std::string());
  }
  if (const toml::table* tls = t["tls"].as_table()) {
    s.tls.ca = (*tls)["tls_ca"].value_or(std::string());
    s.tls.cert = (*tls)["tls_cert"].value_or(std::string());
    s.tls.key = (*tls)["tls_key"].value_or(std::string());
    s.tls.insecure_skip_verify = (*tls)["insecure_skip_verify"].value_or(false);
  }
  if (const toml::array* qs = t["query"].as_array()) {
    for (const auto& e : *qs) {
      const toml::table* q = e.as_table();
      // Elements that are not tables are passed over, so the record may hold fewer queries than
      // the array has elements.
      if (q == nullptr) continue;
      Query out;
      out.sqlquery = (*q)["sqlquery"].value_or(std::string());
      out.version = (*q)["version"].value_or(0);
      out.withdbname = (*q)["withdbname"].value_or(false);
      out.tagvalue = Texts((*q)["tagvalue"]);
      s.query.push_back(std::move(out));
    }
  }
  return s;
}

// About 2 KB: the settings of a database input as its configuration file holds them.
std::string SettingsDocument() {
  // The doc delimiter is needed: the second query's SQL ends in a parenthesis followed by a quote,
  // which would close a raw string without a delimiter.
  return R"doc(# Settings of the database input.
address = "host=db.example.internal port=5432 user=telemetry sslmode=verify-full dbname=postgres"
outputaddress = "db-primary"
max_lifetime = 3600
max_idle = 2
max_open = 8
timeout = 5.5
prepared_statements = true
databases = ["app", "billing", "inventory", "sessions", "audit"]
ignored_databases = ["template0", "template1", "postgres"]
percentiles = [50.0, 90.0, 99.0, 99.9]

[tags]
environment = "production"
region = "eu-west-1"
team = "platform"
service = "orders"

[tls]
tls_ca = "/etc/zelk/ssl/ca.pem"
tls_cert = "/etc/zelk/ssl/client.pem"
tls_key = "/etc/zelk/ssl/client.key"
insecure_skip_verify = false

[[query]]
sqlquery = "SELECT * FROM pg_stat_database"
version = 901
withdbname = false
tagvalue = ["datname"]

[[query]]
sqlquery = "SELECT datname, numbackends, xact_commit, xact_rollback, blks_read, blks_hit FROM pg_stat_database WHERE datname NOT IN ('template0', 'template1')"
version = 901
withdbname = false
tagvalue = ["datname"]

[[query]]
sqlquery = "SELECT relname, seq_scan, seq_tup_read, idx_scan, idx_tup_fetch, n_tup_ins, n_tup_upd, n_tup_del FROM pg_stat_user_tables"
version = 901
withdbname = true
tagvalue = ["relname", "schemaname"]

[[query]]
sqlquery = "SELECT checkpoints_timed, checkpoints_req, buffers_checkpoint, buffers_clean, maxwritten_clean, buffers_backend, buffers_alloc FROM pg_stat_bgwriter"
version = 901
withdbname = false
tagvalue = []

[[query]]
sqlquery = "SELECT client_addr, state, sent_lsn, write_lsn, flush_lsn, replay_lsn FROM pg_stat_replication"
version = 1000
withdbname = false
tagvalue = ["client_addr", "state"]

[[query]]
sqlquery = "SELECT wait_event_type, wait_event, count(*) AS waiting FROM pg_stat_activity GROUP BY 1, 2"
version = 960
withdbname = false
tagvalue = ["wait_event_type", "wait_event"]
)doc";
}

// 10,000 keys of the four plain kinds.
std::string WideDocument() {
  std::string out;
  for (int i = 0; i < 10000; i++) {
    std::string key = "key_" + std::to_string(i);
    // The remainder picks the kind: key_4 is the text "value number 4", key_5 the integer 185 (5 *
    // 37), key_6 the float 6.25 and key_7 a boolean.
    switch (i % 4) {
      case 0:
        out += key + " = \"value number " + std::to_string(i) + "\"\n";
        break;
      case 1:
        out += key + " = " + std::to_string(i * 37) + "\n";
        break;
      case 2:
        out += key + " = " + std::to_string(i) + ".25\n";
        break;
      default:
        // Only i % 4 == 3 gets here, so i % 8 is 3 or 7 and the booleans alternate: key_3 is true,
        // key_7 is false.
        out += key + (i % 8 == 3 ? " = true\n" : " = false\n");
        break;
    }
  }
  return out;
}

const std::string& Doc(bool wide) {
  // The first call builds both documents, whichever one it asks for. They are never freed, so the
  // references returned stay valid until the process ends.
  static const std::string* small = new std::string(SettingsDocument());
  static const std::string* big = new std::string(WideDocument());
  return wide ? *big : *small;
}

// Turns totals over the whole loop into figures per pass: 60,000 allocations in 500 iterations
// give 120. The names set here are the ones main looks up again through Keeper.
void Counters(benchmark::State& state, int64_t allocs, int64_t bytes, size_t doc) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["allocs/parse"] = static_cast<double>(allocs) / n;
  state.counters["bytes_alloc/parse"] = static_cast<double>(bytes) / n;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc));
}

void BM_Parse_Ours(benchmark::State& state) {
  const std::string& doc = Doc(state.range(0) != 0);
  // Sampled after Doc, so building the documents is not counted. Only the difference matters,
  // since the library may call this function several times and the counters are never reset.
  const int64_t a0 = g_allocs, b0 = g_bytes;
  for (auto _ : state) {
    // The tree dies at the end of each pass, so the time includes freeing it.
    auto root = ztoml::Parse(doc);
    if (!root) state.SkipWithError(root.error().Text().c_str());
    benchmark::DoNotOptimize(root);
  }
  Counters(state, g_allocs - a0, g_bytes - b0, doc.size());
}

void BM_Parse_Tomlpp(benchmark::State& state) {
  const std::string& doc = Doc(state.range(0) != 0);
  const int64_t a0 = g_allocs, b0 = g_bytes;
  for (auto _ : state) {
    // toml++ reports a bad document by throwing; main has parsed both documents before any
    // benchmark runs.
    toml::table t = toml::parse(doc);
    benchmark::DoNotOptimize(t);
  }
  Counters(state, g_allocs - a0, g_bytes - b0, doc.size());
}

void BM_Unmarshal_Ours(benchmark::State& state) {
  const std::string& doc = Doc(false);
  const int64_t a0 = g_allocs, b0 = g_bytes;
  for (auto _ : state) {
    // A new record for each pass makes its strings, lists and map allocate again, as on a first
    // load.
    Settings s;
    auto r = ztoml::Unmarshal(doc, &s);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(s);
  }
  Counters(state, g_allocs - a0, g_bytes - b0, doc.size());
}

void BM_Unmarshal_Tomlpp(benchmark::State& state) {
  const std::string& doc = Doc(false);
  const int64_t a0 = g_allocs, b0 = g_bytes;
  for (auto _ : state) {
    // The parsed table is a temporary that lives until FromTomlpp has returned, so its destruction
    // is timed as well.
    Settings s = FromTomlpp(toml::parse(doc));
    benchmark::DoNotOptimize(s);
  }
  Counters(state, g_allocs - a0, g_bytes - b0, doc.size());
}

// The decoding alone, from a tree parsed before.
void BM_UnmarshalTable_Ours(benchmark::State& state) {
  // Parsed outside the loop and so not timed. Of the two stars below, the first opens the result
  // and the second follows the pointer in it.
  auto root = ztoml::Parse(Doc(false));
  for (auto _ : state) {
    Settings s;
    auto r = ztoml::UnmarshalTable(**root, &s);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(s);
  }
}

void BM_UnmarshalTable_Tomlpp(benchmark::State& state) {
  toml::table t = toml::parse(Doc(false));
  for (auto _ : state) {
    Settings s = FromTomlpp(t);
    benchmark::DoNotOptimize(s);
  }
}

// Arg(0) selects the settings document and Arg(1) the wide one. The argument becomes part of the
// name, as in BM_Parse_Ours/0, which main relies on for its lookups.
BENCHMARK(BM_Parse_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse_Tomlpp)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unmarshal_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unmarshal_Tomlpp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnmarshalTable_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnmarshalTable_Tomlpp)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration and counters (the median when it was repeated), and
// prints as the console does.
class Keeper : public benchmark::ConsoleReporter {
 public:
  // Called as results come in. A single run is stored as it is; with repetitions, a median
  // replaces what the plain runs stored.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // The run name carries no aggregate suffix, so a median is filed under the same key as its
      // repetitions.
      const std::string name = r.run_name.str();
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      // Once a median is stored, a plain run can no longer overwrite it.
      if (!median && medians_.count(name) != 0) continue;
      if (median) medians_.insert(name);
      // The adjusted time is in the benchmark's own unit; dividing by the multiplier gives
      // seconds. For 12.5 microseconds that is 12.5 / 1e6 = 0.0000125.
      time_[name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      for (const auto& [k, c] : r.counters) counters_[name][k] = c.value;
    }
    // The console gets every run, including the aggregates skipped above.
    ConsoleReporter::ReportRuns(runs);
  }
  // Gives 0 for a name that was not run, for example one left out by --benchmark_filter; ratio in
  // main then prints no line.
  double Time(const std::string& name) const {
    auto it = time_.find(name);
    return it == time_.end() ? 0 : it->second;
  }
  double Counter(const std::string& name, const std::string& counter) const {
    auto it = counters_.find(name);
    if (it == counters_.end()) return 0;
    auto c = it->second.find(counter);
    return c == it->second.end() ? 0 : c->second;
  }

 private:
  std::map<std::string, double> time_;
  std::map<std::string, std::map<std::string, double>> counters_;
  std::set<std::string> medians_;
};

// Finds a line such as "VmHWM:   12345 kB" and returns 12345: atoll skips the blanks and stops at
// the unit. The colon in the prefix keeps a longer field name from matching. A field that is not
// there gives 0.
int64_t StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atoll(line.c_str() + prefix.size());
  }
  return 0;
}

// The peak resident memory one parse of the wide document adds to a process that has made the
// document and nothing else: this program run again with --peak=ours or --peak=toml++, in KiB.
int64_t PeakOfParse(const char* reader) {
  char self[4096];
  // readlink writes no terminating null, so the string below is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  const std::string command = std::string(self, static_cast<size_t>(n)) + " --peak=" + reader;
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return -1;
  long long grown = -1;
  // Anything but a number from the child leaves -1, the same value as for a child that could not
  // be started.
  if (std::fscanf(child, "%lld", &grown) != 1) grown = -1;
  pclose(child);
  return grown;
}

int PeakMain(std::string_view reader) {
  // The document has to exist before the first reading, or its own memory would count as the
  // parser's.
  const std::string& doc = Doc(true);
  // VmHWM is a high-water mark, so the difference also covers memory the parser freed again before
  // returning. With 9000 before and 12500 after, the child prints 3500.
  const int64_t before = StatusKiB("VmHWM");
  if (reader == "ours") {
    auto root = ztoml::Parse(doc);
    benchmark::DoNotOptimize(root);
  } else {
    toml::table t = toml::parse(doc);
    benchmark::DoNotOptimize(t);
  }
  // This number must be the first thing on standard output, because PeakOfParse reads it from
  // there.
  std::printf("%lld\n", static_cast<long long>(StatusKiB("VmHWM") - before));
  return 0;
}

}  // namespace bench

int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments, as it would reject this flag as
  // unknown. "--peak=" has 7 characters, so "--peak=ours" passes on "ours".
  if (argc == 2 && std::string_view(argv[1]).starts_with("--peak=")) {
    return bench::PeakMain(std::string_view(argv[1]).substr(7));
  }
  // Initialize removes the flags it knows from argv; what remains is reported as an error.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Both documents are valid for both readers.
  for (bool wide : {false, true}) {
    if (auto r = ztoml::Parse(bench::Doc(wide)); !r) {
      std::fprintf(stderr, "our parser refuses the document: %s\n", r.error().Text().c_str());
      return 1;
    }
    try {
      (void)toml::parse(bench::Doc(wide));
    } catch (const toml::parse_error& e) {
      std::fprintf(stderr, "toml++ refuses the document: %s\n", e.what());
      return 1;
    }
  }
  bench::Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  benchmark::Shutdown();

  const auto ratio = [&](const char* theirs, const char* ours) {
    // Times are in seconds, hence the factor 1e6 for printing. With 30 us for toml++ and 20 us for
    // ours the line shows 1.50x.
    double t = keeper.Time(theirs), o = keeper.Time(ours);
    if (t > 0 && o > 0)
      std::printf("  %-44s %6.2fx  (toml++ %.1f us, ours %.1f us)\n", ours, t / o, t * 1e6,
                  o * 1e6);
  };
  std::printf("\nSpeed, toml++'s time over ours (goal: 1x or more):\n");
  ratio("BM_Parse_Tomlpp/0", "BM_Parse_Ours/0");
  ratio("BM_Parse_Tomlpp/1", "BM_Parse_Ours/1");
  ratio("BM_Unmarshal_Tomlpp", "BM_Unmarshal_Ours");
  ratio("BM_UnmarshalTable_Tomlpp", "BM_UnmarshalTable_Ours");
  std::printf(
      "\nAllocation per 2 KB parse: ours %.0f bytes in %.0f allocations, toml++ %.0f bytes "
      "in %.0f allocations\n",
      keeper.Counter("BM_Parse_Ours/0", "bytes_alloc/parse"),
      keeper.Counter("BM_Parse_Ours/0", "allocs/parse"),
      keeper.Counter("BM_Parse_Tomlpp/0", "bytes_alloc/parse"),
      keeper.Counter("BM_Parse_Tomlpp/0", "allocs/parse"));
  // Each PeakOfParse call starts a child and waits for it; a figure of -1 KiB means that child
  // gave no number.
  std::printf(
      "Peak resident memory added by one 10,000-key parse (%zu bytes): ours %lld KiB, "
      "toml++ %lld KiB\n",
      bench::Doc(true).size(), static_cast<long long>(bench::PeakOfParse("ours")),
      static_cast<long long>(bench::PeakOfParse("toml++")));
  return 0;
}
