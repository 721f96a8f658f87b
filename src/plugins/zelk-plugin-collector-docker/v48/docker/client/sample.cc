/*
 * Turns JSON text into a `StatsJSON` by answering the parser's events as they come. `Reader` keeps
 * a stack of frames, each pairing a `Part` with a raw pointer into the sample being filled, and
 * remembers the last key. Opening an object or list pushes a frame and closing it pops one; a
 * scalar goes through the `Slot` that `Scalar` picks from the top frame and that key. Objects and
 * lists under unmatched keys push `kSkip`, where no name matches, so all they contain is dropped.
 * A handler that returns false stops the parse, and `DecodeSample` hands on the error recorded by
 * then.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/client/sample.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zelk::plugins::docker::client {
namespace {

namespace st = collector::statistics;
using Json = nlohmann::json;

// Where the reader stands: the part of the sample the innermost open object or list fills.
enum class Part {
  kRoot,
  kPids,
  kBlkio,
  kBlkioList,
  kBlkioEntry,
  kStorage,
  kCPU,
  kCPUUsage,
  kPerCPU,
  kThrottling,
  kMemory,
  kMemoryStats,
  kNetworks,
  kNetwork,
  kSkip,  // a value the sample does not hold, with all it contains
};

// `part` alone tells what type `target` points to, and each handler casts it back on that promise.
// A new part needs the same type at its `Push` and at its casts; nothing checks the pair at run
// time. `kSkip` carries a null target, which no handler reads.
struct Frame {
  Part part;
  void* target;
  const char* name;  // the record's name, for error texts
};

// What a scalar value goes into.
struct Slot {
  // `kNone` means the value is skipped. Any other kind with a null `target` means the key is known
  // but wants an object or a list, so every scalar except null fails there.
  enum class Kind { kNone, kU64, kU32, kText } kind = Kind::kNone;
  void* target = nullptr;
};

// These three tie the kind to the pointer's type, which is what makes the later casts from `void*`
// correct; build slots with a target only through them.
Slot U64(uint64_t& v) { return {Slot::Kind::kU64, &v}; }
Slot U32(uint32_t& v) { return {Slot::Kind::kU32, &v}; }
Slot Text(std::string& v) { return {Slot::Kind::kText, &v}; }

class Reader final : public nlohmann::json_sax<Json> {
 public:
  // The root frame is there before the first event, so `Top` has something to return even for a
  // text that is not an object.
  explicit Reader(st::StatsJSON& out) { stack_.push_back({Part::kRoot, &out, "StatsJSON"}); }

  std::optional<Error>& error() { return error_; }

  // A null in the per-CPU list still takes a place, so that later values keep their index: [1,
  // null, 3] gives {1, 0, 3}. Elsewhere nothing is touched, and a null under `networks` or among
  // the memory counters adds no entry.
  bool null() override {
    if (Top().part == Part::kPerCPU)
      static_cast<std::vector<uint64_t>*>(Top().target)->push_back(0);
    return true;
  }
  bool boolean(bool) override { return Scalar().kind == Slot::Kind::kNone || Mismatch("bool"); }
  // The parser sends negative whole numbers here and the others to `number_unsigned`. The sign
  // must be tested before the cast, which would turn -1 into 18446744073709551615.
  bool number_integer(number_integer_t v) override {
    Slot s = Scalar();
    if (s.kind == Slot::Kind::kNone) return true;
    if (v < 0) return Mismatch(fmt::format("number {}", v));
    return Unsigned(s, static_cast<uint64_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Slot s = Scalar();
    return s.kind == Slot::Kind::kNone || Unsigned(s, v);
  }
  // Whole numbers beyond 64 bits also arrive here, since the parser falls back to floating point
  // for them. The error quotes the number as it was written, not the rounded double.
  bool number_float(number_float_t, const string_t& text) override {
    return Scalar().kind == Slot::Kind::kNone || Mismatch("number " + text);
  }
  bool string(string_t& v) override {
    Slot s = Scalar();
    if (s.kind == Slot::Kind::kNone) return true;
    if (s.kind != Slot::Kind::kText) return Mismatch("string");
    *static_cast<std::string*>(s.target) = std::move(v);
    return true;
  }
  bool binary(binary_t&) override {
    return Scalar().kind == Slot::Kind::kNone || Mismatch("binary");
  }

  // Kept until the next key, so it is still the list's or object's own key when `start_array` or
  // `start_object` runs.
  bool key(string_t& k) override {
    key_.assign(k);
    return true;
  }

  bool start_object(std::size_t) override {
    // The outermost brace pushes nothing, because the constructor's root frame already stands for
    // it; `end_object` allows for that.
    if (!entered_) {
      entered_ = true;  // the document itself
      return true;
    }
    Frame& f = Top();
    switch (f.part) {
      case Part::kRoot: {
        auto* s = static_cast<st::StatsJSON*>(f.target);
        if (key_ == "pids_stats") return Push(Part::kPids, &s->pids_stats, "PidsStats");
        if (key_ == "blkio_stats") return Push(Part::kBlkio, &s->blkio_stats, "BlkioStats");
        if (key_ == "storage_stats") return Push(Part::kStorage, &s->storage_stats, "StorageStats");
        if (key_ == "cpu_stats") return Push(Part::kCPU, &s->cpu_stats, "CPUStats");
        if (key_ == "precpu_stats") return Push(Part::kCPU, &s->precpu_stats, "CPUStats");
        if (key_ == "memory_stats") return Push(Part::kMemory, &s->memory_stats, "MemoryStats");
        if (key_ == "networks") return Push(Part::kNetworks, &s->networks, "NetworkStats");
        if (Known()) return Mismatch("object");
        break;
      }
      case Part::kBlkioList: {
        // The pointer to the new entry holds only until the list grows again. That is enough, as
        // the entry's frame is popped before the next element can open.
        auto* list = static_cast<std::vector<st::SampleBlkioEntry>*>(f.target);
        list->emplace_back();
        return Push(Part::kBlkioEntry, &list->back(), "BlkioStatEntry");
      }
      case Part::kCPU: {
        auto* s = static_cast<st::SampleCPU*>(f.target);
        if (key_ == "cpu_usage") return Push(Part::kCPUUsage, &s->cpu_usage, "CPUUsage");
        if (key_ == "throttling_data") {
          return Push(Part::kThrottling, &s->throttling_data, "ThrottlingData");
        }
        if (Known()) return Mismatch("object");
        break;
      }
      case Part::kMemory:
        if (key_ == "stats") {
          return Push(Part::kMemoryStats, &static_cast<st::SampleMemory*>(f.target)->stats,
                      "MemoryStats");
        }
        if (Known()) return Mismatch("object");
        break;
      case Part::kNetworks: {
        auto* m = static_cast<std::map<std::string, st::SampleNetwork>*>(f.target);
        // Creates the record on first sight and reuses it if the name comes twice. Map elements do
        // not move when others are added, so the pointer stays good.
        return Push(Part::kNetwork, &(*m)[key_], "NetworkStats");
      }
      case Part::kPerCPU:
      // Refused without asking `Known`, because `Scalar` has side effects in these two parts: it
      // appends an element or creates a counter.
      case Part::kMemoryStats:
        return Mismatch("object");
      case Part::kBlkio:
        if (BlkioList(*static_cast<st::SampleBlkio*>(f.target))) return Mismatch("object");
        break;
      case Part::kCPUUsage:
        if (key_ == "percpu_usage" || Known()) return Mismatch("object");
        break;
      default:
        if (Known()) return Mismatch("object");
        break;
    }
    return Push(Part::kSkip, nullptr, "");
  }

  bool end_object() override {
    // The root frame has no push of its own and must stay, so the document's closing brace pops
    // nothing.
    if (stack_.size() > 1) stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    if (!entered_) return Outside("array");
    Frame& f = Top();
    if (f.part == Part::kBlkio) {
      if (auto* list = BlkioList(*static_cast<st::SampleBlkio*>(f.target))) {
        // A list that appears twice is not joined: the later one replaces the earlier. Objects
        // that appear twice are merged field by field instead.
        list->clear();
        return Push(Part::kBlkioList, list, "BlkioStats");
      }
    } else if (f.part == Part::kCPUUsage && key_ == "percpu_usage") {
      auto* list = &static_cast<st::SampleCPUUsage*>(f.target)->percpu_usage;
      list->clear();
      return Push(Part::kPerCPU, list, "CPUUsage");
    } else if (f.part == Part::kBlkioList || f.part == Part::kPerCPU ||
               f.part == Part::kMemoryStats || ObjectField() || Known()) {
      return Mismatch("array");
    }
    return Push(Part::kSkip, nullptr, "");
  }

  bool end_array() override {
    // No size check as in `end_object`: a list at the top level is refused, so each list that gets
    // this far has pushed a frame.
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The first error wins, so a mismatch already recorded is not replaced by a syntax error.
    if (!error_) error_ = Errorf("reading a statistics sample: {}", e.what());
    return false;
  }

 private:
  Frame& Top() { return stack_.back(); }

  // A document that is no object.
  bool Outside(const char* what) {
    if (!error_) error_ = Errorf("json: cannot unmarshal {} into Go value of type StatsJSON", what);
    return false;
  }

  bool Push(Part part, void* target, const char* name) {
    stack_.push_back({part, target, name});
    return true;
  }

  // Also serves as the test of whether a key names one of the block I/O lists; null means it does
  // not.
  std::vector<st::SampleBlkioEntry>* BlkioList(st::SampleBlkio& b) const {
    if (key_ == "io_service_bytes_recursive") return &b.io_service_bytes_recursive;
    if (key_ == "io_serviced_recursive") return &b.io_serviced_recursive;
    if (key_ == "io_queue_recursive") return &b.io_queue_recursive;
    if (key_ == "io_service_time_recursive") return &b.io_service_time_recursive;
    if (key_ == "io_wait_time_recursive") return &b.io_wait_time_recursive;
    if (key_ == "io_merged_recursive") return &b.io_merged_recursive;
    if (key_ == "io_time_recursive") return &b.io_time_recursive;
    if (key_ == "sectors_recursive") return &b.sectors_recursive;
    return nullptr;
  }

  // The field a scalar under the current key fills; none for keys the sample does not hold.
  Slot Scalar() {
    // Before the first brace every scalar gets a slot that cannot be filled. The text 5 thus runs
    // through `Unsigned` and `Mismatch` into `Outside`.
    if (!entered_) return {Slot::Kind::kU64, nullptr};
    Frame& f = Top();
    switch (f.part) {
      case Part::kRoot: {
        auto* s = static_cast<st::StatsJSON*>(f.target);
        if (key_ == "read") return Text(s->read);
        if (key_ == "preread") return Text(s->preread);
        if (key_ == "num_procs") return U32(s->num_procs);
        if (key_ == "name") return Text(s->name);
        if (key_ == "id") return Text(s->id);
        break;
      }
      case Part::kPids: {
        auto* s = static_cast<st::SamplePids*>(f.target);
        if (key_ == "current") return U64(s->current);
        if (key_ == "limit") return U64(s->limit);
        break;
      }
      case Part::kBlkioEntry: {
        auto* s = static_cast<st::SampleBlkioEntry*>(f.target);
        if (key_ == "major") return U64(s->major);
        if (key_ == "minor") return U64(s->minor);
        if (key_ == "op") return Text(s->op);
        if (key_ == "value") return U64(s->value);
        break;
      }
      case Part::kStorage: {
        auto* s = static_cast<st::SampleStorage*>(f.target);
        if (key_ == "read_count_normalized") return U64(s->read_count_normalized);
        if (key_ == "read_size_bytes") return U64(s->read_size_bytes);
        if (key_ == "write_count_normalized") return U64(s->write_count_normalized);
        if (key_ == "write_size_bytes") return U64(s->write_size_bytes);
        break;
      }
      case Part::kCPU: {
        auto* s = static_cast<st::SampleCPU*>(f.target);
        if (key_ == "system_cpu_usage") return U64(s->system_cpu_usage);
        if (key_ == "online_cpus") return U32(s->online_cpus);
        break;
      }
      case Part::kCPUUsage: {
        auto* s = static_cast<st::SampleCPUUsage*>(f.target);
        if (key_ == "total_usage") return U64(s->total_usage);
        if (key_ == "usage_in_kernelmode") return U64(s->usage_in_kernelmode);
        if (key_ == "usage_in_usermode") return U64(s->usage_in_usermode);
        break;
      }
      case Part::kPerCPU: {
        auto* list = static_cast<std::vector<uint64_t>*>(f.target);
        // The slot needs a place to point at, so the element is added first and overwritten by the
        // caller. Call this once for each value; a second call would add a second element.
        list->push_back(0);
        return U64(list->back());
      }
      case Part::kThrottling: {
        auto* s = static_cast<st::SampleThrottling*>(f.target);
        if (key_ == "periods") return U64(s->periods);
        if (key_ == "throttled_periods") return U64(s->throttled_periods);
        if (key_ == "throttled_time") return U64(s->throttled_time);
        break;
      }
      case Part::kMemory: {
        auto* s = static_cast<st::SampleMemory*>(f.target);
        if (key_ == "usage") return U64(s->usage);
        if (key_ == "max_usage") return U64(s->max_usage);
        if (key_ == "failcnt") return U64(s->failcnt);
        if (key_ == "limit") return U64(s->limit);
        if (key_ == "commitbytes") return U64(s->commitbytes);
        if (key_ == "commitpeakbytes") return U64(s->commitpeakbytes);
        if (key_ == "privateworkingset") return U64(s->privateworkingset);
        break;
      }
      case Part::kMemoryStats:
        // Any name is accepted here, and looking it up creates the counter. If the value then
        // fails, the stray entry is lost with the whole sample.
        return U64((*static_cast<std::map<std::string, uint64_t>*>(f.target))[key_]);
      case Part::kNetwork: {
        auto* s = static_cast<st::SampleNetwork*>(f.target);
        if (key_ == "rx_bytes") return U64(s->rx_bytes);
        if (key_ == "rx_packets") return U64(s->rx_packets);
        if (key_ == "rx_errors") return U64(s->rx_errors);
        if (key_ == "rx_dropped") return U64(s->rx_dropped);
        if (key_ == "tx_bytes") return U64(s->tx_bytes);
        if (key_ == "tx_packets") return U64(s->tx_packets);
        if (key_ == "tx_errors") return U64(s->tx_errors);
        if (key_ == "tx_dropped") return U64(s->tx_dropped);
        if (key_ == "endpoint_id") return Text(s->endpoint_id);
        if (key_ == "instance_id") return Text(s->instance_id);
        break;
      }
      case Part::kBlkioList:
      case Part::kNetworks:
        return {Slot::Kind::kU64, nullptr};  // a scalar where an object belongs
      case Part::kBlkio:
        if (BlkioList(*static_cast<st::SampleBlkio*>(f.target))) return {Slot::Kind::kU64, nullptr};
        break;
      default:
        break;
    }
    if (ObjectField() || (f.part == Part::kCPUUsage && key_ == "percpu_usage")) {
      return {Slot::Kind::kU64, nullptr};  // a scalar where an object or a list belongs
    }
    return {};
  }

  // Whether the current key names an object of the sample.
  bool ObjectField() {
    // Covers object fields only; the lists are handled through `BlkioList` and the explicit tests
    // for `percpu_usage`.
    switch (Top().part) {
      case Part::kRoot:
        return key_ == "pids_stats" || key_ == "blkio_stats" || key_ == "storage_stats" ||
               key_ == "cpu_stats" || key_ == "precpu_stats" || key_ == "memory_stats" ||
               key_ == "networks";
      case Part::kCPU:
        return key_ == "cpu_usage" || key_ == "throttling_data";
      case Part::kMemory:
        return key_ == "stats";
      case Part::kNetworks:
        return true;
      default:
        return false;
    }
  }

  // Whether the current key names a field the sample holds (so that a value of the wrong kind
  // under it is an error, not a value to skip).
  bool Known() { return Scalar().kind != Slot::Kind::kNone; }

  bool Unsigned(const Slot& s, uint64_t v) {
    switch (s.kind) {
      case Slot::Kind::kNone:
        return true;
      case Slot::Kind::kU64:
        // Reached when a number stands where an object or list belongs, as in {"pids_stats": 5}.
        if (s.target == nullptr) return Mismatch("number");
        *static_cast<uint64_t*>(s.target) = v;
        return true;
      case Slot::Kind::kU32:
        // Tested before narrowing, which would otherwise wrap: 4294967296 in `online_cpus` would
        // become 0.
        if (v > std::numeric_limits<uint32_t>::max()) return Mismatch(fmt::format("number {}", v));
        *static_cast<uint32_t*>(s.target) = static_cast<uint32_t>(v);
        return true;
      case Slot::Kind::kText:
        return Mismatch("number");
    }
    return true;
  }

  // Records the error and returns false, so handlers can return its result directly to stop the
  // parse. Under `kSkip` it returns true and lets the parse go on.
  bool Mismatch(const std::string& what) {
    if (!entered_) return Outside("value");
    const Frame& f = Top();
    if (f.part == Part::kSkip) return true;
    if (!error_) {
      error_ = Errorf("json: cannot unmarshal {} into Go struct field {}.{}", what, f.name,
                      f.part == Part::kPerCPU ? "percpu_usage" : key_);
    }
    return false;
  }

  std::vector<Frame> stack_;
  // Set by the first opening brace and never reset; it separates a wrong document from a wrong
  // field.
  bool entered_ = false;
  std::string key_;
  std::optional<Error> error_;
};

}  // namespace

Result<st::StatsJSON> DecodeSample(std::string_view text) {
  // Must outlive `reader`, whose frames point into it. On failure it is dropped, so a half-filled
  // sample never reaches the caller.
  st::StatsJSON out;
  Reader reader(out);
  bool ok = false;
  try {
    // By default the parser also requires the text to end after the document, so anything but
    // white space behind the last brace is an error.
    ok = Json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const Json::exception& e) {
    return Failf("reading a statistics sample: {}", e.what());
  }
  if (!ok || reader.error()) {
    return Fail(reader.error() ? *reader.error() : Error("reading a statistics sample failed"));
  }
  return out;
}

}  // namespace zelk::plugins::docker::client
