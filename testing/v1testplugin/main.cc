// zelk-v1-test-plugin: a plugin program of API v1 for tests. It serves one of the four services
// of plugin protocol v1 on 127.0.0.1, optionally over mutual TLS, prints the handshake line and
// behaves as the test asks through the environment variable ZELK_TEST_PLUGIN (see kUsage).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "grpc/common/credentials.h"
#include "grpc/common/security.h"
#include "pkg/log/log.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.grpc.pb.h"

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace common = ::zelk::grpc::common;

// The raw string ends at the first closing parenthesis directly followed by a double quote, so the
// help text must not contain that pair.
constexpr char kUsage[] = R"(Usage: zelk-v1-test-plugin [--help] [LAUNCH-ARGUMENT]

A plugin program of API v1 for tests. LAUNCH-ARGUMENT is the JSON object the daemon appends
("CertPath", "KeyPath", "RootCertPaths" (":"-separated), "TLSEnabled", "ListenPort",
"LogLevel"; other keys are ignored). Without it the plugin serves in plaintext on a port the
system chooses. It listens on 127.0.0.1 and prints one handshake line on standard output.

Behaviour comes from the environment variable ZELK_TEST_PLUGIN, a JSON object (all optional):
  handshake: "type" (collector|processor|publisher|streaming-collector or 0-3), "name",
    "version" and "rpc_version" (written as given: number or text; default 1 and "1.0.1"),
    "rpc_type", "concurrency_count", "exclusive", "unsecure", "cache_ttl", "routing_strategy",
    "tls_enabled" (default: as launched), "state", "error_message", "listen_address" (replaces
    the announced address), "pprof_address", "meta_extra" and "response_extra" (objects merged
    into "Meta" and the response), "omit_meta" (no "Meta" key)
  metrics: "metrics" (count made by collect; absent: the requested metrics are echoed),
    "namespace" (prefix list, default ["zelk","test"]; made metrics end in "metric<i>"),
    "value" (JSON value; default the index), "value_kind" (string|float32|float64|int32|int64|
    bytes|bool|uint32|uint64|none), "tags" (object), "metrics_reply" (a MetricsReply as protobuf
    JSON, used verbatim by collect and process), "metric_types" (count, default 3),
    "metric_types_reply" (MetricsReply JSON), "policy" (GetConfigPolicyReply JSON),
    "chunk_size" (default 100), "chunk_error" ({"index": i, "text": t}: chunk i of
    CollectMetricsAsStream carries the error text)
  calls: "delay_ms" and "delay_methods" (default all), "fail" (failure text) and "fail_methods"
    (default all but Ping and Kill), "fail_in_reply" (report failures in the reply's error
    field instead of the status), "no_ping" (Ping never answers), "call_log" (file to which one
    JSON line per received request is appended: {"method","request","metadata"})
  streams: "stream_errors" (texts sent first as errors), "stream_interval_ms" (default 100),
    "stream_end_after" (end the stream after that many sends), "stream_end_error" (status text
    of that end)
  process: "stdout_lines", "stderr_lines" (printed before the handshake),
    "exit_before_handshake" (exit status), "silent" (never print a handshake),
    "ignore_sigterm", "lifetime_s" (exit with status 3 after that long; default 600)
A Kill call is answered and then ends the process with status 0.
)";

// Run checks the top-level keys of the configuration against this set and ends with status 1 on
// one it does not find, so a misspelled option cannot pass unnoticed. A new option has to be added
// here as well as where it is read. Keys inside nested objects, such as "index" in "chunk_error",
// are not checked.
const std::set<std::string> kKnownKeys = {"type",
                                          "name",
                                          "version",
                                          "rpc_version",
                                          "rpc_type",
                                          "concurrency_count",
                                          "exclusive",
                                          "unsecure",
                                          "cache_ttl",
                                          "routing_strategy",
                                          "tls_enabled",
                                          "state",
                                          "error_message",
                                          "listen_address",
                                          "pprof_address",
                                          "meta_extra",
                                          "response_extra",
                                          "omit_meta",
                                          "metrics",
                                          "namespace",
                                          "value",
                                          "value_kind",
                                          "tags",
                                          "metrics_reply",
                                          "metric_types",
                                          "metric_types_reply",
                                          "policy",
                                          "chunk_size",
                                          "chunk_error",
                                          "delay_ms",
                                          "delay_methods",
                                          "fail",
                                          "fail_methods",
                                          "fail_in_reply",
                                          "no_ping",
                                          "call_log",
                                          "stream_errors",
                                          "stream_interval_ms",
                                          "stream_end_after",
                                          "stream_end_error",
                                          "stdout_lines",
                                          "stderr_lines",
                                          "exit_before_handshake",
                                          "silent",
                                          "ignore_sigterm",
                                          "lifetime_s"};

// Ends the whole process from wherever it is called. In this program status 1 reports bad input or
// a failed setup and status 2 a certificate pair that does not match the TLS setting. Being
// noreturn, it may stand as the last statement of a function that returns a value, as in
// PluginType.
[[noreturn]] void Die(int status, const std::string& text) {
  std::string line = "zelk-v1-test-plugin: " + text + "\n";
  (void)!write(2, line.data(), line.size());
  std::exit(status);
}

// Text and newline go out in one unbuffered write, so a reader on a pipe sees the handshake line
// without any flush.
void WriteLine(int fd, const std::string& text) {
  std::string line = text + "\n";
  (void)!write(fd, line.data(), line.size());
}

// The launch argument as far as this plugin uses it.
struct LaunchArg {
  // An empty text means that the key was absent, null or itself empty; the code does not tell
  // these apart.
  std::string cert_path, key_path, root_cert_paths, listen_port;
  bool tls_enabled = false;
  // This is also the lowest level ParseLaunchArg yields: LogLevel 1 gives 2, LogLevel 4 gives 4.
  int log_level = 2;
};

// Returns only a consistent argument; anything else ends the process through Die. Keys that are
// not looked up below are ignored.
LaunchArg ParseLaunchArg(const std::string& text) {
  LaunchArg arg;
  // With exceptions switched off, malformed text yields a discarded value. That is not an object
  // either, so the next check covers both cases.
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) Die(1, "launch argument is not a JSON object");
  // Keys are matched without regard to case.
  std::map<std::string, json> keys;
  // Members come in sorted key order, capitals before small letters. If "CertPath" and "certpath"
  // are both given, the second one is visited later and its value stays.
  for (auto& [k, v] : doc.items()) {
    std::string lower = k;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    keys[lower] = v;
  }
  auto text_of = [&](const char* key, std::string* out) {
    auto it = keys.find(key);
    // A null counts as absent and leaves the default in place.
    if (it == keys.end() || it->second.is_null()) return;
    if (!it->second.is_string()) Die(1, fmt::format("launch argument key {} is not a text", key));
    *out = it->second.get<std::string>();
  };
  text_of("certpath", &arg.cert_path);
  text_of("keypath", &arg.key_path);
  text_of("rootcertpaths", &arg.root_cert_paths);
  text_of("listenport", &arg.listen_port);
  if (auto it = keys.find("tlsenabled"); it != keys.end() && !it->second.is_null()) {
    if (!it->second.is_boolean()) Die(1, "launch argument key TLSEnabled is not a boolean");
    arg.tls_enabled = it->second.get<bool>();
  }
  if (auto it = keys.find("loglevel"); it != keys.end() && !it->second.is_null()) {
    if (!it->second.is_number_integer()) Die(1, "launch argument key LogLevel is not an integer");
    arg.log_level = std::max(arg.log_level, it->second.get<int>());
  }
  // The pair must be complete with TLS and entirely absent without it. With only CertPath set both
  // flags are false, so the argument is refused in either mode.
  const bool has_pair = !arg.cert_path.empty() && !arg.key_path.empty();
  const bool no_pair = arg.cert_path.empty() && arg.key_path.empty();
  if (arg.tls_enabled && !has_pair) Die(2, "TLS enabled requires both CertPath and KeyPath");
  if (!arg.tls_enabled && !no_pair) Die(2, "CertPath and KeyPath given while TLS is disabled");
  return arg;
}

// Empty pieces are dropped: "a::b:" split at ':' gives "a" and "b", and an empty text gives an
// empty vector. Run relies on the latter to see that no root certificates were named. At the end
// of the text start becomes size + 1, which ends the loop.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A missing type means collector. A number is passed on without a range check, because Run checks
// for 0 to 3 before it uses the value as an index; a plugin that is silent or exits before the
// handshake does not get that far.
int PluginType(const json& cfg) {
  if (!cfg.contains("type")) return 0;
  const json& t = cfg["type"];
  if (t.is_number_integer()) return t.get<int>();
  static const std::map<std::string, int> names = {
      {"collector", 0}, {"processor", 1}, {"publisher", 2}, {"streaming-collector", 3}};
  if (t.is_string() && names.contains(t.get<std::string>())) return names.at(t.get<std::string>());
  Die(1, "unknown plugin type " + t.dump());
}

// Writes the JSON subtree back to text so that protobuf's own JSON parser can read it. That parser
// rejects unknown fields by default, so a misspelled field ends the process. The Plugin
// constructor makes these calls, which puts such errors before the handshake.
template <typename Message>
Message MessageFromJson(const json& value, const char* key) {
  Message m;
  auto status = google::protobuf::util::JsonStringToMessage(value.dump(), &m);
  if (!status.ok()) Die(1, fmt::format("{} is not a valid message: {}", key, status.ToString()));
  return m;
}

// Appends one JSON line per received request.
class CallLog {
 public:
  // An empty path leaves fd_ at -1, which turns Append into a no-op.
  explicit CallLog(const std::string& path) {
    if (path.empty()) return;
    // O_APPEND keeps what the file already holds and puts each write at its current end.
    fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) Die(1, "cannot open call log " + path);
  }
  ~CallLog() {
    if (fd_ >= 0) close(fd_);
  }

  // The line is built before the lock is taken; the lock covers only the write, so lines of
  // concurrent calls do not mix.
  void Append(const std::string& method, const google::protobuf::Message& request,
              const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
    if (fd_ < 0) return;
    std::string request_json;
    google::protobuf::util::JsonPrintOptions options;
    // Keeps the field names as the .proto file spells them; the default would turn them into
    // lowerCamelCase.
    options.preserve_proto_field_names = true;
    (void)google::protobuf::util::MessageToJsonString(request, &request_json, options);
    ordered_json line;
    line["method"] = method;
    // Parsed again so that the request is nested as a JSON object and not as a quoted text.
    line["request"] = json::parse(request_json, nullptr, false);
    json md = json::object();
    for (const auto& [k, v] : metadata) {
      // A metadata key may occur several times, so its values are gathered in an array, even when
      // there is just one. The string_ref data need not end in a zero byte, hence the explicit
      // sizes.
      md[std::string(k.data(), k.size())].push_back(std::string(v.data(), v.size()));
    }
    line["metadata"] = md;
    // The indent of -1 keeps everything on one line. Metadata values may hold bytes that are not
    // UTF-8; the replace handler substitutes them where the default would throw.
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mu_);
    (void)!write(fd_, text.data(), text.size());
  }

 private:
  std::mutex mu_;
  int fd_ = -1;
};

// Splits wall-clock nanoseconds into seconds and remainder: 1500000000 ns gives sec 1 and nsec
// 500000000. It uses the system clock because Clock, the steady one, has no relation to calendar
// time.
rpc::Time Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  rpc::Time t;
  t.set_sec(ns / 1000000000);
  t.set_nsec(ns % 1000000000);
  return t;
}

// Holds the state that the services, the stream reactors and Run share. The configuration does not
// change after construction, so handler threads read it without a lock; mu_ guards stopping_, and
// CallLog has a lock of its own.
class Plugin {
 public:
  // The log path is read through Str while members are still being initialised, which works
  // because cfg_ is declared before log_. Ready-made replies are parsed here once, not on each
  // call.
  Plugin(json cfg, int type) : cfg_(std::move(cfg)), type_(type), log_(Str("call_log", "")) {
    if (cfg_.contains("metrics_reply")) {
      metrics_reply_ = MessageFromJson<rpc::MetricsReply>(cfg_["metrics_reply"], "metrics_reply");
    }
    if (cfg_.contains("metric_types_reply")) {
      metric_types_reply_ =
          MessageFromJson<rpc::MetricsReply>(cfg_["metric_types_reply"], "metric_types_reply");
    }
    if (cfg_.contains("policy")) {
      policy_ = MessageFromJson<rpc::GetConfigPolicyReply>(cfg_["policy"], "policy");
    }
  }

  const json& cfg() const { return cfg_; }
  int type() const { return type_; }
  CallLog& log() { return log_; }

  // The default applies only when the key is absent. A value of the wrong JSON type makes get
  // throw; the same holds for Int and Bool.
  std::string Str(const char* key, const std::string& def) const {
    return cfg_.contains(key) ? cfg_[key].get<std::string>() : def;
  }
  int64_t Int(const char* key, int64_t def) const {
    return cfg_.contains(key) ? cfg_[key].get<int64_t>() : def;
  }
  bool Bool(const char* key) const { return cfg_.contains(key) && cfg_[key].get<bool>(); }
  // The default stands for a missing list only. A list that is present but empty matches no
  // method, so an empty "fail_methods" switches the failure off everywhere.
  bool Listed(const char* key, const std::string& method, bool def) const {
    if (!cfg_.contains(key)) return def;
    for (const auto& m : cfg_[key]) {
      if (m.get<std::string>() == method) return true;
    }
    return false;
  }

  // The failure text for `method`, or empty.
  std::string FailureFor(const std::string& method) const {
    if (!cfg_.contains("fail")) return "";
    // Ping and Kill fail only when they are named in "fail_methods", so a plugin with failing
    // calls can by default still be pinged and ended.
    bool applies = Listed("fail_methods", method, method != "Ping" && method != "Kill");
    return applies ? cfg_["fail"].get<std::string>() : "";
  }
  bool FailInReply() const { return Bool("fail_in_reply"); }

  // Logs the request and waits the configured delay; false when the call ended meanwhile.
  bool Begin(grpc::ServerContext* ctx, const std::string& method,
             const google::protobuf::Message& request) {
    // Logged before the delay, so a request whose call is cancelled while it waits still appears
    // in the call log.
    log_.Append(method, request, ctx->client_metadata());
    // Without a delay for this method the call goes on at once, and its cancellation is not looked
    // at here.
    if (!cfg_.contains("delay_ms") || !Listed("delay_methods", method, true)) return true;
    return WaitWhileCallLives(ctx, Clock::now() + std::chrono::milliseconds(Int("delay_ms", 0)));
  }

  // Waits until `until`; returns false early when the call is cancelled or the plugin stops.
  bool WaitWhileCallLives(grpc::ServerContext* ctx, Clock::time_point until) {
    std::unique_lock lock(mu_);
    // Stop notifies cv_, but a cancelled call does not, so the wait is cut into slices of 20 ms
    // and the call is asked again after each. The bounded slice also lets callers pass
    // Clock::time_point::max() for a wait without a deadline. The lock is free during each slice,
    // so other calls can wait at the same time.
    while (Clock::now() < until) {
      if (stopping_ || ctx->IsCancelled()) return false;
      cv_.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(20)));
    }
    // The call may have ended during the last slice, so both conditions are checked once more.
    return !stopping_ && !ctx->IsCancelled();
  }

  // Sources in order of precedence: the ready-made "metrics_reply", then "metrics" made ones, then
  // an echo of the requested ones.
  std::vector<rpc::Metric> Collect(const google::protobuf::RepeatedPtrField<rpc::Metric>& req) {
    // Returns ahead of the stamping below, so the configured metrics keep their own timestamps and
    // tags.
    if (metrics_reply_) return {metrics_reply_->metrics().begin(), metrics_reply_->metrics().end()};
    std::vector<rpc::Metric> out;
    if (cfg_.contains("metrics")) {
      // The presence of the key decides, not its value: "metrics": 0 gives an empty result and no
      // echo.
      for (int64_t i = 0; i < Int("metrics", 0); ++i) out.push_back(MadeMetric(i, true));
    } else {
      for (int i = 0; i < req.size(); ++i) {
        rpc::Metric m = req[i];
        // An echoed metric gets its position in the request as its value unless "value" is
        // configured.
        SetValue(&m, i);
        out.push_back(std::move(m));
      }
    }
    for (auto& m : out) {
      *m.mutable_timestamp() = Now();
      *m.mutable_lastadvertisedtime() = Now();
      // The tags are merged into those that an echoed metric brought along; for an equal key the
      // configured text wins.
      if (cfg_.contains("tags")) {
        for (auto& [k, v] : cfg_["tags"].items()) (*m.mutable_tags())[k] = v.get<std::string>();
      }
    }
    return out;
  }

  // Made types carry a namespace and a version but no value. With the defaults they are
  // zelk/test/metric0 to zelk/test/metric2.
  rpc::MetricsReply MetricTypes() {
    if (metric_types_reply_) return *metric_types_reply_;
    rpc::MetricsReply reply;
    for (int64_t i = 0; i < Int("metric_types", 3); ++i) {
      *reply.add_metrics() = MadeMetric(i, false);
    }
    return reply;
  }

  // Without a configured policy the answer is an empty message, not an error.
  rpc::GetConfigPolicyReply Policy() const { return policy_.value_or(rpc::GetConfigPolicyReply()); }

  // Only sets the flag and wakes the waiters: Run in WaitForStop and calls held in
  // WaitWhileCallLives. Calling it again does no harm; after a Kill, both DoKill and Run do so.
  void Stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // StreamMetricsReactor::Tick calls this while it holds its own lock. Plugin must therefore never
  // call into a reactor with mu_ held, or the two locks would be taken in opposite orders.
  bool Stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  // Waits until Stop or until `until`; true when stopped.
  bool WaitForStop(Clock::time_point until) {
    std::unique_lock lock(mu_);
    // The predicate covers a Stop that came before the wait as well as spurious wake-ups.
    return cv_.wait_until(lock, until, [&] { return stopping_; });
  }

 private:
  // The index becomes the last namespace element: index 2 under the default prefix gives zelk,
  // test, metric2.
  rpc::Metric MadeMetric(int64_t index, bool with_value) {
    rpc::Metric m;
    json prefix = cfg_.value("namespace", json::array({"zelk", "test"}));
    for (const auto& element : prefix) m.add_namespace_()->set_value(element.get<std::string>());
    m.add_namespace_()->set_value(fmt::format("metric{}", index));
    m.set_version(1);
    *m.mutable_lastadvertisedtime() = Now();
    if (with_value) SetValue(&m, index);
    return m;
  }

  // Without "value_kind" the JSON type decides: 1.5 becomes float64, 7 int64, true bool, and null,
  // arrays and objects "none". A given kind forces the field; numbers are converted, but "string"
  // and "bytes" need a JSON text, or get throws. "none" sets nothing, so a made metric has no
  // value while an echoed one keeps what the request carried.
  void SetValue(rpc::Metric* m, int64_t index) {
    json v = cfg_.contains("value") ? cfg_["value"] : json(index);
    std::string kind = Str("value_kind", "");
    if (kind.empty()) {
      kind = v.is_string()           ? "string"
             : v.is_boolean()        ? "bool"
             : v.is_number_float()   ? "float64"
             : v.is_number_integer() ? "int64"
                                     : "none";
    }
    if (kind == "string")
      m->set_string_data(v.get<std::string>());
    else if (kind == "bytes")
      m->set_bytes_data(v.get<std::string>());
    else if (kind == "bool")
      m->set_bool_data(v.get<bool>());
    else if (kind == "float32")
      m->set_float32_data(v.get<float>());
    else if (kind == "float64")
      m->set_float64_data(v.get<double>());
    else if (kind == "int32")
      m->set_int32_data(v.get<int32_t>());
    else if (kind == "int64")
      m->set_int64_data(v.get<int64_t>());
    else if (kind == "uint32")
      m->set_uint32_data(v.get<uint32_t>());
    else if (kind == "uint64")
      m->set_uint64_data(v.get<uint64_t>());
    else if (kind != "none")
      Die(1, "unknown value_kind " + kind);
  }

  json cfg_;
  int type_;
  // Must stay below cfg_, since its initialiser reads the path from there.
  CallLog log_;
  // Filled only when the matching key is configured; an empty optional tells Collect and
  // MetricTypes to make their metrics.
  std::optional<rpc::MetricsReply> metrics_reply_, metric_types_reply_;
  std::optional<rpc::GetConfigPolicyReply> policy_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and never reset to false.
  bool stopping_ = false;
};

grpc::Status Failed(const std::string& text) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, text);
}
// Handlers return this when Begin reports that the call was cancelled or the plugin is stopping.
grpc::Status Cancelled() { return grpc::Status(grpc::StatusCode::CANCELLED, "call ended"); }

// The operations every service has.
grpc::Status DoPing(Plugin& p, grpc::ServerContext* ctx, const rpc::Empty& req,
                    rpc::ErrReply* reply) {
  if (!p.Begin(ctx, "Ping", req)) return Cancelled();
  if (p.Bool("no_ping")) {
    // Holds the call open until the client gives up or the plugin stops; no reply is filled in
    // either case.
    p.WaitWhileCallLives(ctx, Clock::time_point::max());
    return Cancelled();
  }
  // A Ping failure goes into the reply's error field whether or not "fail_in_reply" is set.
  reply->set_error(p.FailureFor("Ping"));
  return grpc::Status::OK;
}

// With a failure configured for Kill, the caller gets the text and the plugin keeps running.
grpc::Status DoKill(Plugin& p, grpc::ServerContext* ctx, const rpc::KillArg& req,
                    rpc::ErrReply* reply) {
  if (!p.Begin(ctx, "Kill", req)) return Cancelled();
  std::string failure = p.FailureFor("Kill");
  reply->set_error(failure);
  // Stop only signals. Run then shuts the server down with a grace period, in which this reply can
  // still be sent.
  if (failure.empty()) p.Stop();
  return grpc::Status::OK;
}

grpc::Status DoGetConfigPolicy(Plugin& p, grpc::ServerContext* ctx, const rpc::Empty& req,
                               rpc::GetConfigPolicyReply* reply) {
  if (!p.Begin(ctx, "GetConfigPolicy", req)) return Cancelled();
  if (std::string f = p.FailureFor("GetConfigPolicy"); !f.empty()) {
    // By default a failure is the status of the call. With "fail_in_reply" the status is OK and
    // only the error field tells of it; DoGetMetricTypes, the collect calls and Process follow the
    // same pattern.
    if (!p.FailInReply()) return Failed(f);
    reply->set_error(f);
    return grpc::Status::OK;
  }
  *reply = p.Policy();
  return grpc::Status::OK;
}

grpc::Status DoGetMetricTypes(Plugin& p, grpc::ServerContext* ctx,
                              const rpc::GetMetricTypesArg& req, rpc::MetricsReply* reply) {
  if (!p.Begin(ctx, "GetMetricTypes", req)) return Cancelled();
  if (std::string f = p.FailureFor("GetMetricTypes"); !f.empty()) {
    if (!p.FailInReply()) return Failed(f);
    reply->set_error(f);
    return grpc::Status::OK;
  }
  *reply = p.MetricTypes();
  return grpc::Status::OK;
}

// A synchronous service: gRPC may run its handlers on several threads at once, all of them sharing
// the one Plugin.
class CollectorService final : public rpc::Collector::Service {
 public:
  explicit CollectorService(Plugin& p) : p_(p) {}

  grpc::Status CollectMetrics(grpc::ServerContext* ctx, const rpc::MetricsArg* req,
                              rpc::MetricsReply* reply) override {
    if (!p_.Begin(ctx, "CollectMetrics", *req)) return Cancelled();
    if (std::string f = p_.FailureFor("CollectMetrics"); !f.empty()) {
      if (!p_.FailInReply()) return Failed(f);
      reply->set_error(f);
      return grpc::Status::OK;
    }
    for (auto& m : p_.Collect(req->metrics())) *reply->add_metrics() = std::move(m);
    return grpc::Status::OK;
  }

  // Sends the metrics in order, in replies of at most chunk_size: 250 metrics at the default of
  // 100 give replies of 100, 100 and 50.
  grpc::Status CollectMetricsAsStream(grpc::ServerContext* ctx, const rpc::MetricsArg* req,
                                      grpc::ServerWriter<rpc::MetricsReply>* writer) override {
    if (!p_.Begin(ctx, "CollectMetricsAsStream", *req)) return Cancelled();
    if (std::string f = p_.FailureFor("CollectMetricsAsStream"); !f.empty()) {
      if (!p_.FailInReply()) return Failed(f);
      rpc::MetricsReply reply;
      reply.set_error(f);
      writer->Write(reply);
      return grpc::Status::OK;
    }
    std::vector<rpc::Metric> metrics = p_.Collect(req->metrics());
    // At least 1, because a step of 0 would keep the loop below from advancing.
    const size_t chunk = static_cast<size_t>(std::max<int64_t>(1, p_.Int("chunk_size", 100)));
    // -1 matches no chunk, so without "chunk_error" neither error branch is taken.
    int64_t error_index = -1;
    std::string error_text;
    if (p_.cfg().contains("chunk_error")) {
      error_index = p_.cfg()["chunk_error"].value("index", 0);
      error_text = p_.cfg()["chunk_error"].value("text", "");
    }
    int64_t index = 0;
    for (size_t start = 0; start < metrics.size(); start += chunk, ++index) {
      rpc::MetricsReply reply;
      for (size_t i = start; i < std::min(metrics.size(), start + chunk); ++i) {
        *reply.add_metrics() = metrics[i];
      }
      // The chunk keeps its metrics and carries the error text in addition.
      if (index == error_index) reply.set_error(error_text);
      // A false result means that the stream is broken and no later write can succeed.
      if (!writer->Write(reply)) return Cancelled();
    }
    // Here index equals the number of chunks sent. If the failing chunk was not reached, the error
    // follows in a reply of its own: with 3 chunks sent and error index 5 it comes as the fourth
    // reply. This also covers a collection without any metrics.
    if (error_index >= index) {
      rpc::MetricsReply reply;
      reply.set_error(error_text);
      writer->Write(reply);
    }
    return grpc::Status::OK;
  }

  grpc::Status GetMetricTypes(grpc::ServerContext* ctx, const rpc::GetMetricTypesArg* req,
                              rpc::MetricsReply* reply) override {
    return DoGetMetricTypes(p_, ctx, *req, reply);
  }
  grpc::Status Ping(grpc::ServerContext* ctx, const rpc::Empty* req,
                    rpc::ErrReply* reply) override {
    return DoPing(p_, ctx, *req, reply);
  }
  grpc::Status Kill(grpc::ServerContext* ctx, const rpc::KillArg* req,
                    rpc::ErrReply* reply) override {
    return DoKill(p_, ctx, *req, reply);
  }
  grpc::Status GetConfigPolicy(grpc::ServerContext* ctx, const rpc::Empty* req,
                               rpc::GetConfigPolicyReply* reply) override {
    return DoGetConfigPolicy(p_, ctx, *req, reply);
  }

 private:
  Plugin& p_;
};

class ProcessorService final : public rpc::Processor::Service {
 public:
  explicit ProcessorService(Plugin& p) : p_(p) {}

  grpc::Status Process(grpc::ServerContext* ctx, const rpc::PubProcArg* req,
                       rpc::MetricsReply* reply) override {
    if (!p_.Begin(ctx, "Process", *req)) return Cancelled();
    if (std::string f = p_.FailureFor("Process"); !f.empty()) {
      if (!p_.FailInReply()) return Failed(f);
      reply->set_error(f);
      return grpc::Status::OK;
    }
    // Only a ready-made reply changes the result, and Collect then ignores its argument. Otherwise
    // the request's metrics go back untouched, without new timestamps, values or tags.
    if (p_.cfg().contains("metrics_reply")) {
      for (auto& m : p_.Collect({})) *reply->add_metrics() = std::move(m);
    } else {
      *reply->mutable_metrics() = req->metrics();
    }
    return grpc::Status::OK;
  }
  grpc::Status Ping(grpc::ServerContext* ctx, const rpc::Empty* req,
                    rpc::ErrReply* reply) override {
    return DoPing(p_, ctx, *req, reply);
  }
  grpc::Status Kill(grpc::ServerContext* ctx, const rpc::KillArg* req,
                    rpc::ErrReply* reply) override {
    return DoKill(p_, ctx, *req, reply);
  }
  grpc::Status GetConfigPolicy(grpc::ServerContext* ctx, const rpc::Empty* req,
                               rpc::GetConfigPolicyReply* reply) override {
    return DoGetConfigPolicy(p_, ctx, *req, reply);
  }

 private:
  Plugin& p_;
};

class PublisherService final : public rpc::Publisher::Service {
 public:
  explicit PublisherService(Plugin& p) : p_(p) {}

  grpc::Status Publish(grpc::ServerContext* ctx, const rpc::PubProcArg* req,
                       rpc::ErrReply* reply) override {
    if (!p_.Begin(ctx, "Publish", *req)) return Cancelled();
    // The failure text, empty on success, always travels in the reply, so "fail_in_reply" makes no
    // difference for publishing.
    reply->set_error(p_.FailureFor("Publish"));
    return grpc::Status::OK;
  }

  // Reads all chunks and answers once at the end. A stream without chunks is neither logged nor
  // delayed but still gets its reply.
  grpc::Status PublishAsStream(grpc::ServerContext* ctx,
                               grpc::ServerReader<rpc::PubProcArg>* reader,
                               rpc::ErrReply* reply) override {
    rpc::PubProcArg chunk;
    bool first = true;
    while (reader->Read(&chunk)) {
      // The delay applies once per call, before the first chunk is taken.
      if (first && !p_.Begin(ctx, "PublishAsStream", chunk)) return Cancelled();
      // Begin has already logged the first chunk; later ones are logged here, which gives one log
      // line per chunk.
      if (!first) p_.log().Append("PublishAsStream", chunk, ctx->client_metadata());
      first = false;
    }
    // Read returns false both when the client has finished sending and when the call was
    // cancelled, so the two are told apart here.
    if (ctx->IsCancelled()) return Cancelled();
    reply->set_error(p_.FailureFor("PublishAsStream"));
    return grpc::Status::OK;
  }

  grpc::Status Ping(grpc::ServerContext* ctx, const rpc::Empty* req,
                    rpc::ErrReply* reply) override {
    return DoPing(p_, ctx, *req, reply);
  }
  grpc::Status Kill(grpc::ServerContext* ctx, const rpc::KillArg* req,
                    rpc::ErrReply* reply) override {
    return DoKill(p_, ctx, *req, reply);
  }
  grpc::Status GetConfigPolicy(grpc::ServerContext* ctx, const rpc::Empty* req,
                               rpc::GetConfigPolicyReply* reply) override {
    return DoGetConfigPolicy(p_, ctx, *req, reply);
  }

 private:
  Plugin& p_;
};

// One StreamMetrics stream: reads requests as they come and, on a timer thread of its own, sends
// a batch (or the configured failure) every interval until the stream ends.
class StreamMetricsReactor final
    : public grpc::ServerBidiReactor<rpc::CollectArg, rpc::CollectReply> {
 public:
  // The configured errors are queued before the first operation starts, so no lock is needed yet.
  // The timer thread comes last because Tick uses the other members at once.
  StreamMetricsReactor(Plugin& p, grpc::CallbackServerContext* ctx) : p_(p), ctx_(ctx) {
    if (p_.cfg().contains("stream_errors")) {
      for (const auto& text : p_.cfg()["stream_errors"]) {
        rpc::CollectReply reply;
        reply.mutable_error()->set_error(text.get<std::string>());
        queue_.push_back(std::move(reply));
      }
    }
    StartRead(&in_);
    Pump();
    ticker_ = std::thread([this] { Tick(); });
  }

  // One read is outstanding at a time, so in_ belongs to this method until the next StartRead and
  // can be logged without the lock. A failed read means that the client sends no more; Tick takes
  // that as the end of the stream.
  void OnReadDone(bool ok) override {
    if (!ok) {
      std::lock_guard lock(mu_);
      reads_done_ = true;
      cv_.notify_all();
      return;
    }
    p_.log().Append("StreamMetrics", in_, ctx_->client_metadata());
    {
      std::lock_guard lock(mu_);
      // Other kinds of request leave the last metrics list in force.
      if (in_.has_metrics_arg()) requested_ = in_.metrics_arg().metrics();
    }
    StartRead(&in_);
  }

  // writing_ has to be cleared before Pump, which otherwise returns without starting the next
  // write. Pump locks mu_ itself, hence the inner block. A failed write is treated like the end of
  // the reads, so nothing more is sent.
  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (!ok) reads_done_ = true;
      cv_.notify_all();
    }
    Pump();
  }

  // Sets the flag only; Tick picks it up and finishes the stream.
  void OnCancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

  // gRPC calls this last, once no operation is pending. The lock must be released before the join,
  // since Tick needs it to see done_, and the join must precede the delete, since Tick works on
  // the members.
  void OnDone() override {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
    ticker_.join();
    delete this;
  }

 private:
  void Tick() {
    const auto interval = std::chrono::milliseconds(p_.Int("stream_interval_ms", 100));
    const int64_t end_after = p_.Int("stream_end_after", 0);
    int64_t sends = 0;
    // Held throughout the loop except while waiting and around Pump.
    std::unique_lock lock(mu_);
    auto next = Clock::now() + interval;
    while (!done_) {
      // Plugin::Stop does not notify this condition variable, so the loop wakes at least every 50
      // ms to ask Stopping.
      cv_.wait_until(lock, std::min(next, Clock::now() + std::chrono::milliseconds(50)));
      // Once the end is decided nothing more is produced; the thread just waits for OnDone, while
      // OnWriteDone drives the remaining writes.
      if (done_ || finishing_) continue;
      if (cancelled_ || reads_done_ || p_.Stopping()) {
        finish_status_ = cancelled_ ? Cancelled() : grpc::Status::OK;
        finishing_ = true;
      } else if (Clock::now() >= next) {
        // Counted from the planned time and not from now, so a late wake-up does not shift the
        // later sends.
        next += interval;
        rpc::CollectReply reply;
        if (std::string f = p_.FailureFor("StreamMetrics"); !f.empty()) {
          reply.mutable_error()->set_error(f);
        } else {
          std::vector<rpc::Metric> batch = p_.Collect(requested_);
          // With nothing to send, for example before the first metrics request when echoing, the
          // interval passes without a reply and does not count towards "stream_end_after".
          if (batch.empty()) continue;
          for (auto& m : batch) *reply.mutable_metrics_reply()->add_metrics() = std::move(m);
        }
        queue_.push_back(std::move(reply));
        // Zero means no limit. Only the replies made here count, not the "stream_errors" sent at
        // the start. With a limit of 2 the second reply is queued and the end decided in the same
        // pass; Pump still writes the queue before it finishes.
        if (end_after > 0 && ++sends >= end_after) {
          std::string text = p_.Str("stream_end_error", "");
          finish_status_ = text.empty() ? grpc::Status::OK : Failed(text);
          finishing_ = true;
        }
      }
      // Pump takes the same non-recursive mutex.
      lock.unlock();
      Pump();
      lock.lock();
    }
  }

  // Starts the next write, or the finish once everything queued is written.
  void Pump() {
    enum { kNothing, kWrite, kFinish } action = kNothing;
    grpc::Status status;
    {
      std::lock_guard lock(mu_);
      // gRPC allows one write at a time and one Finish per stream; these flags ensure both,
      // although the constructor, the timer thread and OnWriteDone all call Pump.
      if (finished_ || writing_) return;
      // After a cancel, a failed write or the client's last request, queued replies are skipped
      // and only the finish remains.
      if (!queue_.empty() && !cancelled_ && !reads_done_) {
        // StartWrite needs its message to stay alive and unchanged until OnWriteDone, so the reply
        // moves from the queue into a member.
        out_ = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        action = kWrite;
      } else if (finishing_) {
        finished_ = true;
        status = finish_status_;
        action = kFinish;
      }
    }
    // The operations start after mu_ is released, because the callbacks they lead to take it as
    // well.
    if (action == kWrite) StartWrite(&out_);
    if (action == kFinish) Finish(status);
  }

  Plugin& p_;
  grpc::CallbackServerContext* ctx_;
  rpc::CollectArg in_;
  rpc::CollectReply out_;
  std::thread ticker_;
  std::mutex mu_;
  std::condition_variable cv_;
  // The list from the latest metrics request, guarded by mu_; Tick hands it to Collect at each
  // send.
  google::protobuf::RepeatedPtrField<rpc::Metric> requested_;
  std::deque<rpc::CollectReply> queue_;
  bool writing_ = false, reads_done_ = false, cancelled_ = false;
  // Three stages of the end: finishing_ says that it is decided and finish_status_ is set,
  // finished_ that Pump has claimed the one Finish call, done_ that OnDone has run and Tick must
  // leave.
  bool finishing_ = false, finished_ = false, done_ = false;
  grpc::Status finish_status_;
};

// The template moves StreamMetrics alone to the callback API; the other methods remain synchronous
// handlers.
class StreamCollectorService final
    : public rpc::StreamCollector::WithCallbackMethod_StreamMetrics<rpc::StreamCollector::Service> {
 public:
  explicit StreamCollectorService(Plugin& p) : p_(p) {}

  grpc::ServerBidiReactor<rpc::CollectArg, rpc::CollectReply>* StreamMetrics(
      grpc::CallbackServerContext* ctx) override {
    // Nothing here keeps the pointer: the reactor deletes itself in OnDone.
    return new StreamMetricsReactor(p_, ctx);
  }
  grpc::Status GetMetricTypes(grpc::ServerContext* ctx, const rpc::GetMetricTypesArg* req,
                              rpc::MetricsReply* reply) override {
    return DoGetMetricTypes(p_, ctx, *req, reply);
  }
  grpc::Status Ping(grpc::ServerContext* ctx, const rpc::Empty* req,
                    rpc::ErrReply* reply) override {
    return DoPing(p_, ctx, *req, reply);
  }
  grpc::Status Kill(grpc::ServerContext* ctx, const rpc::KillArg* req,
                    rpc::ErrReply* reply) override {
    return DoKill(p_, ctx, *req, reply);
  }
  grpc::Status GetConfigPolicy(grpc::ServerContext* ctx, const rpc::Empty* req,
                               rpc::GetConfigPolicyReply* reply) override {
    return DoGetConfigPolicy(p_, ctx, *req, reply);
  }

 private:
  Plugin& p_;
};

// Builds the handshake from defaults, configuration and launch argument. It only shapes what is
// announced: a configured "tls_enabled" or "listen_address" does not change how or where the
// server listens.
std::string Handshake(const Plugin& p, const LaunchArg& arg, const std::string& address) {
  const json& cfg = p.cfg();
  ordered_json meta;
  meta["Name"] = p.Str("name", "test-plugin");
  // Taken over as JSON, so a number stays a number and a text stays a text.
  meta["Version"] = cfg.value("version", json(1));
  meta["RPCVersion"] = cfg.value("rpc_version", json("1.0.1"));
  meta["Type"] = p.type();
  meta["RPCType"] = p.Int("rpc_type", p.type() == 3 ? 3 : 2);
  meta["ConcurrencyCount"] = p.Int("concurrency_count", 5);
  meta["Exclusive"] = p.Bool("exclusive");
  meta["Unsecure"] = cfg.value("unsecure", true);
  meta["CacheTTL"] = p.Int("cache_ttl", 0);
  meta["RoutingStrategy"] = p.Int("routing_strategy", 0);
  meta["CertPath"] = arg.cert_path;
  meta["KeyPath"] = arg.key_path;
  meta["RootCertPaths"] = arg.root_cert_paths;
  meta["TLSEnabled"] = cfg.value("tls_enabled", arg.tls_enabled);
  if (cfg.contains("meta_extra")) {
    // Merged after the regular keys, so an extra of the same name replaces the regular value. The
    // extras of the response work alike and can replace "Meta" as a whole.
    for (auto& [k, v] : cfg["meta_extra"].items()) meta[k] = v;
  }
  ordered_json response;
  if (!p.Bool("omit_meta")) response["Meta"] = meta;
  response["ListenAddress"] = p.Str("listen_address", address);
  response["PprofAddress"] = p.Str("pprof_address", "0");
  response["Type"] = p.type();
  response["State"] = p.Int("state", 0);
  response["ErrorMessage"] = p.Str("error_message", "");
  if (cfg.contains("response_extra")) {
    for (auto& [k, v] : cfg["response_extra"].items()) response[k] = v;
  }
  // Without an indent, dump gives a single line, as the handshake needs.
  return response.dump();
}

int Run(int argc, char** argv) {
  std::string arg_text;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      WriteLine(1, kUsage);
      return 0;
    }
    arg_text = a;  // the launch argument is the last one
  }
  // Without this, a write to a pipe whose reader is gone would end the process; now the write just
  // fails.
  signal(SIGPIPE, SIG_IGN);

  json cfg = json::object();
  // An empty variable counts as unset and leaves all defaults.
  if (const char* env = std::getenv("ZELK_TEST_PLUGIN"); env != nullptr && *env != '\0') {
    cfg = json::parse(env, nullptr, false);
    if (!cfg.is_object()) Die(1, "ZELK_TEST_PLUGIN is not a JSON object");
  }
  for (auto& [k, v] : cfg.items()) {
    if (!kKnownKeys.contains(k)) Die(1, "unknown key in ZELK_TEST_PLUGIN: " + k);
  }
  LaunchArg arg = arg_text.empty() ? LaunchArg() : ParseLaunchArg(arg_text);
  zelk::pkg::log::Default()->SetLevel(static_cast<zelk::pkg::log::Level>(arg.log_level));
  if (cfg.value("ignore_sigterm", false)) signal(SIGTERM, SIG_IGN);

  // Opens the call log and parses the ready-made messages, so errors in them end the process
  // before any configured line is printed.
  Plugin plugin(cfg, PluginType(cfg));
  for (const auto& line : cfg.value("stdout_lines", json::array())) WriteLine(1, line);
  for (const auto& line : cfg.value("stderr_lines", json::array())) WriteLine(2, line);
  if (cfg.contains("exit_before_handshake")) std::exit(cfg["exit_before_handshake"].get<int>());
  const auto lifetime = std::chrono::seconds(plugin.Int("lifetime_s", 600));
  // No server is started in this mode, so no Kill can arrive: the wait lasts the whole lifetime
  // and the status is 3.
  if (plugin.Bool("silent")) {
    plugin.WaitForStop(Clock::now() + lifetime);
    return 3;
  }

  common::GRPCSecurity security = common::SecurityTLSOff();
  if (arg.tls_enabled) {
    std::vector<std::string> roots = Split(arg.root_cert_paths, ':');
    // Without named root certificates the variant that takes no list is used.
    security = roots.empty() ? common::SecurityTLSEnabled(arg.cert_path, arg.key_path,
                                                          common::SecureSide::kServer)
                             : common::SecurityTLSExtended(arg.cert_path, arg.key_path,
                                                           common::SecureSide::kServer, roots);
  }
  auto creds = common::BuildCredentials(security);
  if (!creds) Die(1, creds.error().Text());

  CollectorService collector(plugin);
  ProcessorService processor(plugin);
  PublisherService publisher(plugin);
  StreamCollectorService stream_collector(plugin);
  grpc::Service* services[] = {&collector, &processor, &publisher, &stream_collector};
  // Must stay ahead of RegisterService, which uses the type as an index into services.
  if (plugin.type() < 0 || plugin.type() > 3) Die(1, "plugin type must be 0 to 3");

  grpc::ServerBuilder builder;
  // Receives the bound port when the server starts. It remains 0 if binding fails, which is why it
  // is checked along with the server pointer.
  int port = 0;
  const std::string listen_port = arg.listen_port.empty() ? "0" : arg.listen_port;
  builder.AddListeningPort("127.0.0.1:" + listen_port,
                           creds->IsNone() ? grpc::InsecureServerCredentials() : creds->Server(),
                           &port);
  // All four services exist, but only the one chosen by the type is reachable.
  builder.RegisterService(services[plugin.type()]);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) Die(1, "cannot listen on 127.0.0.1:" + listen_port);

  // Printed only once the server is running and the port is known, so a reader may connect as soon
  // as it has the line.
  WriteLine(1, Handshake(plugin, arg, fmt::format("127.0.0.1:{}", port)));

  // The lifetime starts after the handshake. True means that a Kill came; false that the time ran
  // out.
  const bool killed = plugin.WaitForStop(Clock::now() + lifetime);
  if (!killed) WriteLine(2, "zelk-v1-test-plugin: lifetime is over");
  // Needed when the lifetime ran out: it releases delayed calls, unanswered Pings and open streams
  // so that they end by themselves during the shutdown.
  plugin.Stop();
  // Calls in progress (the Kill reply among them) get a moment to complete; the server would
  // otherwise also wait for clients to drop their connections.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  server->Wait();
  return killed ? 0 : 3;
}

}  // namespace

// Exceptions on the main thread, such as those for configuration values of the wrong JSON type,
// become one line on standard error and status 1.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    Die(1, e.what());
  }
}
