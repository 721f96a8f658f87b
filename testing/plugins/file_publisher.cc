// zelk-test-publisher-file: a publisher plugin program of API v1 for tests, built on plugin library
// v1. It appends what it is given to the file its configuration names, one JSON line per publish.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/json/to_value.h"
#include "pkg/json/writer.h"
#include "pkg/recovery/recovery.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"
#include "testing/plugins/mock_common.h"
#include "zelk-plugin-lib/v1/plugin/start.h"

namespace {

namespace plugin = ::zelk::plugin_lib::v1::plugin;
namespace plugins = ::zelk::testing::plugins;
namespace json = ::zelk::pkg::json;
using zelk::Result;
using zelk::pkg::value::Value;

constexpr char kEnv[] = "ZELK_FILE_PUBLISHER";

constexpr char kHelp[] = R"(zelk-test-publisher-file: a publisher plugin of API v1 for tests.

It announces the plugin "mock-file" version 1 with the rules, under zelk.file: string "file"
(required), "task-id", "fail" and "delay" (optional). Publish appends one JSON line to "file":
  {"task_id": <the configuration's "task-id" or "task_id", else "">,
   "config": {<every configuration key and value>},
   "metrics": [{"namespace": "/a/b", "version": 1, "data": <value>, "data_type": "int64",
                "tags": {..}, "timestamp": <RFC 3339 with nanoseconds, UTC>, "unit": "..",
                "description": ".."}]}
Publishing carries no task id on the wire of API v1; give the task's id in the configuration to
see it here. "fail" makes Publish fail with its text, "delay" waits first.

The environment variable ZELK_FILE_PUBLISHER holds a JSON object (every key optional; unknown
keys are refused with exit status 3):
)";

// Each dereference relies on its case having matched kind(), so a new case must ask for exactly
// the type that its kind holds. Kinds without a case, bytes for instance, are written as a JSON
// string of their Text().
void PutData(json::Writer& w, const plugin::Data& d) {
  using K = plugin::Data::Kind;
  switch (d.kind()) {
    case K::kNone:
      w.Null();
      break;
    case K::kString:
      w.String(*d.If<std::string>());
      break;
    case K::kFloat32:
      w.Float32(*d.If<float>());
      break;
    case K::kFloat64:
      w.Double(*d.If<double>());
      break;
    case K::kInt32:
      w.Int(*d.If<int32_t>());
      break;
    case K::kInt64:
      w.Int(*d.If<int64_t>());
      break;
    case K::kInt:
      w.Int(*d.AsInt());
      break;
    case K::kBool:
      w.Bool(*d.If<bool>());
      break;
    case K::kUint32:
      w.Uint(*d.If<uint32_t>());
      break;
    case K::kUint64:
      w.Uint(*d.If<uint64_t>());
      break;
    default:
      w.String(d.Text());
  }
}

// The UTC RFC 3339 texts with nanoseconds of a batch's times, which mostly fall in a few seconds:
// the date and time of day are formatted once per second and only the fraction per time.
class TimeTexts {
 public:
  // Returns a reference to text_, which the next call overwrites, so use the text before asking
  // for another time. An equal time returns the text as it is, a time in the same second reuses
  // prefix_, and only a new second calls the formatter. The object is not locked; Publish makes
  // its own for each batch.
  const std::string& Of(plugin::TimePoint t) {
    if (t == last_) return text_;
    last_ = t;
    int64_t secs = t.time_since_epoch().count() / kNanosPerSecond;
    int64_t frac = t.time_since_epoch().count() % kNanosPerSecond;
    // Division rounds toward zero, so a time before the epoch leaves a negative remainder.
    // Borrowing a second brings it into 0 to 999999999: -1 ns gives secs 0 and frac -1, which
    // become -1 and 999999999.
    if (frac < 0) {
      frac += kNanosPerSecond;
      --secs;
    }
    // The whole second of the earliest times cannot be held in nanoseconds.
    if (secs <= std::numeric_limits<int64_t>::min() / kNanosPerSecond) {
      // The limit is -9223372036: the second below it, times 1000000000, would overflow int64_t.
      // second_ and prefix_ stay as they were, still matching each other for the next call.
      text_ = zelk::pkg::timefmt::FormatRFC3339Nano(t, zelk::pkg::timefmt::Zone::kUTC);
      return text_;
    }
    if (!second_ || *second_ != secs) {
      second_ = secs;
      // Formatting the whole second gives a text without a fraction, so once the "Z" is gone any
      // fraction can follow the prefix.
      prefix_ = zelk::pkg::timefmt::FormatRFC3339Nano(
          plugin::TimePoint(std::chrono::nanoseconds(secs * kNanosPerSecond)),
          zelk::pkg::timefmt::Zone::kUTC);
      prefix_.pop_back();  // the "Z"
    }
    text_ = prefix_;
    if (frac != 0) {
      char digits[9];
      // Filled from the right so that leading zeros survive: 50000000 ns becomes 050000000, is
      // trimmed to 05 and ends up as ".05".
      for (int i = 8; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
      // The fraction was not zero, so some digit is not '0' and the trimming stops before n
      // reaches 0.
      size_t n = 9;
      while (digits[n - 1] == '0') --n;
      text_ += '.';
      text_.append(digits, n);
    }
    text_ += 'Z';
    return text_;
  }

 private:
  static constexpr int64_t kNanosPerSecond = 1'000'000'000;
  std::optional<plugin::TimePoint> last_;
  // The second that prefix_ was formatted for; the two must change together.
  std::optional<int64_t> second_;
  std::string prefix_;
  std::string text_;
};

// s_ is only read once the object is built, so publishes may share it. mu_ covers just the append
// to the file, which lets delays and the building of lines overlap.
class FilePublisher final : public plugin::Publisher {
 public:
  explicit FilePublisher(plugins::Settings s) : s_(std::move(s)) {}

  Result<plugin::ConfigPolicy> GetConfigPolicy() override {
    if (!s_.policy_error.empty()) return zelk::Fail(s_.policy_error);
    return plugins::MakePolicy(s_.policy);
  }

  Result<void> Publish(std::vector<plugin::Metric> metrics, plugin::Config cfg) override {
    // Checked before the delay, so a call with both settings fails at once without waiting.
    if (auto fail = plugins::CallText(s_, cfg, "fail")) return zelk::Fail(*fail);
    if (auto r = plugins::ApplyDelay(s_, cfg); !r) return r;
    auto file = cfg.GetString("file");
    if (!file || file->empty()) return zelk::Fail("the configuration names no \"file\"");
    // "task_id" counts only when "task-id" is absent; a "task-id" that is present but empty still
    // wins.
    std::string task_id = cfg.GetString("task-id").value_or(cfg.GetString("task_id").value_or(""));

    json::Writer w;
    w.BeginObject().Field("task_id", task_id).Key("config").BeginObject();
    for (const auto& [k, v] : cfg) {
      w.Key(k);
      json::WriteValue(w, v);
    }
    w.EndObject().Key("metrics").BeginArray();
    TimeTexts times;
    for (const plugin::Metric& m : metrics) {
      w.BeginObject().Field("namespace", m.Namespace.String()).Field("version", m.Version);
      w.Key("data");
      PutData(w, m.Data);
      w.Field("data_type", m.Data.TypeName()).Field("tags", m.Tags);
      w.Field("timestamp", times.Of(m.Timestamp));
      w.Field("unit", m.Unit).Field("description", m.Description).EndObject();
    }
    w.EndArray().EndObject();
    // The whole line is built before the file is opened, so a writer error leaves the file
    // untouched.
    auto line = std::move(w).Finish();
    if (!line) return zelk::Unexpected(line.error());
    *line += '\n';

    std::lock_guard lock(mu_);
    // Opened anew for each publish, so a file removed between two calls is created again. O_APPEND
    // moves every write to the current end, even if another process has added to the file.
    int fd = open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return zelk::Failf("open {}: {}", *file, std::strerror(errno));
    // One write per line: readers never see half a line.
    ssize_t n = write(fd, line->data(), line->size());
    // close may change errno, so the value left by write is saved first.
    int err = errno;
    close(fd);
    if (n != static_cast<ssize_t>(line->size())) {
      // A short write sets no errno, hence EIO in its place; the bytes already written stay in the
      // file.
      return zelk::Failf("write {}: {}", *file, std::strerror(n < 0 ? err : EIO));
    }
    return {};
  }

 private:
  plugins::Settings s_;
  std::mutex mu_;
};

}  // namespace

int main(int argc, char** argv) {
  zelk::pkg::recovery::IgnoreSigpipe();
  if (plugins::WantsHelp(argc, argv)) {
    std::printf("%s%s\n", kHelp, plugins::kCommonSettingsHelp);
    // The program does not end here but goes on to LoadSettings, which on bad settings leaves
    // through _Exit without flushing stdout.
    std::fflush(stdout);
  }
  // No extra call keys are given, so "file" or "task-id" in the environment object is refused as
  // unknown; both come only from the configuration of the call.
  plugins::Settings s = plugins::LoadSettings(kEnv, "mock-file", {}, nlohmann::json::parse(R"([
        {"ns": ["zelk", "file"], "key": "file", "type": "string", "required": true},
        {"ns": ["zelk", "file"], "key": "task-id", "type": "string"},
        {"ns": ["zelk", "file"], "key": "fail", "type": "string"},
        {"ns": ["zelk", "file"], "key": "delay", "type": "string"}
      ])"),
                                              {});
  plugins::ApplyPingTimeout(s);
  // Copied out first because s is moved from in the call below, and the order in which arguments
  // are evaluated is unspecified.
  const std::string name = s.name;
  const int64_t version = s.version;
  return plugin::StartPublisher(std::make_shared<FilePublisher>(std::move(s)), name, version);
}
