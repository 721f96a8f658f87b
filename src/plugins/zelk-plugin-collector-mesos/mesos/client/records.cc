// The readers and writers of the records of records.h, each built from one table per message.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugins/zelk-plugin-collector-mesos/mesos/client/client.h"

namespace zelk::plugins::mesos::client {
namespace {

using nlohmann::json;

// The members of one message: each key bound to a member of T, read through pkg/json's record
// binding and written back by Encode.
template <typename T>
class Message {
 public:
  // Each builder call below binds a key twice, to `record_` for reading and to `writers_` for
  // writing. Both halves stay in step only as long as a member goes through these calls and not
  // straight into `record_`.
  explicit Message(std::string type_name) : record_(std::move(type_name)) {}

  // A member that may be absent; written only when present.
  template <typename M>
  Message& Optional(std::string name, std::optional<M> T::*member) {
    record_.Field(name, member);
    // The lambda keeps the key and the pointer to member, not an object, so one table can encode
    // every T handed to it.
    writers_.push_back([name, member](const T& t, json& out) {
      // The test is on the optional and not on its value: a counter present as 0 is written as 0,
      // an absent one leaves no key.
      if (t.*member) out[name] = *(t.*member);
    });
    return *this;
  }
  // A member that is always written.
  template <typename M>
  Message& Plain(std::string name, M T::*member) {
    record_.Field(name, member);
    // No presence is kept for such a member, so one the document left out is written with its
    // default, such as `"active": false`.
    writers_.push_back([name, member](const T& t, json& out) { out[name] = t.*member; });
    return *this;
  }
  // A nested message; when absent it is left out, or written as null with `null_when_absent`.
  template <typename M>
  Message& Nested(std::string name, std::optional<M> T::*member, const Message<M>& sub,
                  bool null_when_absent = false) {
    record_.Field(name, member, pkg::json::OptionalOf(sub.record()));
    // `sub` is copied into the lambda, so its table has to be complete when it is passed in: a
    // member added to it later would not be written here.
    writers_.push_back([name, member, sub, null_when_absent](const T& t, json& out) {
      if (t.*member) {
        // A message that is present but has no member set is written as `{}`, not left out.
        out[name] = sub.Encode(*(t.*member));
      } else if (null_when_absent) {
        // The null keeps the key in the output. decodeTree in mesos.cc takes a null for a leaf, so
        // it still yields a metric, where a key left out yields none.
        out[name] = nullptr;
      }
    });
    return *this;
  }
  // A list of messages that may be absent.
  template <typename M>
  Message& List(std::string name, std::optional<std::vector<M>> T::*member, const Message<M>& sub) {
    record_.Field(name, member, pkg::json::OptionalOf(pkg::json::ListOf(sub.record())));
    writers_.push_back([name, member, sub](const T& t, json& out) {
      // Absent and empty differ: without a list no key is written, with an empty one the key holds
      // `[]`.
      if (!(t.*member)) return;
      json list = json::array();
      for (const M& e : *(t.*member)) list.push_back(sub.Encode(e));
      out[name] = std::move(list);
    });
    return *this;
  }

  // The reading half alone, for nesting in an outer message and for the codecs at the end.
  const pkg::json::Record<T>& record() const { return record_; }

  json Encode(const T& t) const {
    // Starts from an explicit object because a default-constructed json is null, and a message
    // with no member set would then be written as null instead of `{}`.
    json out = json::object();
    for (const auto& w : writers_) w(t, out);
    return out;
  }

 private:
  pkg::json::Record<T> record_;
  // Run in the order of the builder calls; if two of them used the same key, the later one would
  // overwrite the earlier one's output.
  std::vector<std::function<void(const T&, json&)>> writers_;
};

// Turns one name of a records.h list into a builder call: `X(cycles)` becomes `.Optional("cycles",
// &Self::cycles)`. The leading dot chains the calls, and each user has to declare `Self` as the
// struct whose list it expands.
#define ZELK_MESOS_MEMBER(n) .Optional(#n, &Self::n)

const Message<PerfStatistics>& PerfMessage() {
  using Self = PerfStatistics;
  // Built once, on the first call, and never deleted, so references to the table stay valid even
  // while static objects are being destroyed. The chain returns a reference to the temporary
  // Message, which `new` copies before the temporary goes away.
  static const auto* m = new Message<Self>(Message<Self>("PerfStatistics") ZELK_MESOS_PERF_DOUBLES(
      ZELK_MESOS_MEMBER) ZELK_MESOS_PERF_UINT64S(ZELK_MESOS_MEMBER));
  return *m;
}

const Message<TrafficControlStatistics>& TrafficControlMessage() {
  using Self = TrafficControlStatistics;
  // `id` is bound by hand because it is a string, while the list holds only the unsigned counters.
  static const auto* m =
      new Message<Self>(Message<Self>("TrafficControlStatistics")
                            .Optional("id", &Self::id) ZELK_MESOS_TC_UINT64S(ZELK_MESOS_MEMBER));
  return *m;
}

const Message<SNMPStatistics>& SNMPMessage() {
  // Each group is built in its own lambda so that `Self` can name a different struct each time, as
  // the macro needs. The four must come before `m`, which copies their tables.
  static const auto* ip = [] {
    using Self = IpStatistics;
    return new Message<Self>(Message<Self>("IpStatistics") ZELK_MESOS_IP_INT64S(ZELK_MESOS_MEMBER));
  }();
  static const auto* icmp = [] {
    using Self = IcmpStatistics;
    return new Message<Self>(Message<Self>("IcmpStatistics")
                                 ZELK_MESOS_ICMP_INT64S(ZELK_MESOS_MEMBER));
  }();
  static const auto* tcp = [] {
    using Self = TcpStatistics;
    return new Message<Self>(Message<Self>("TcpStatistics")
                                 ZELK_MESOS_TCP_INT64S(ZELK_MESOS_MEMBER));
  }();
  static const auto* udp = [] {
    using Self = UdpStatistics;
    return new Message<Self>(Message<Self>("UdpStatistics")
                                 ZELK_MESOS_UDP_INT64S(ZELK_MESOS_MEMBER));
  }();
  using Self = SNMPStatistics;
  static const auto* m = new Message<Self>(Message<Self>("SNMPStatistics")
                                               .Nested("ip_stats", &Self::ip_stats, *ip)
                                               .Nested("icmp_stats", &Self::icmp_stats, *icmp)
                                               .Nested("tcp_stats", &Self::tcp_stats, *tcp)
                                               .Nested("udp_stats", &Self::udp_stats, *udp));
  return *m;
}

const Message<ResourceStatistics>& StatisticsMessage() {
  using Self = ResourceStatistics;
  // The nested tables come from functions and not from namespace-scope objects, so each is
  // complete when this one copies it, whatever is called first.
  static const auto* m = new Message<Self>(
      Message<Self>("ResourceStatistics") ZELK_MESOS_STATS_DOUBLES(ZELK_MESOS_MEMBER)
          ZELK_MESOS_STATS_UINT32S(ZELK_MESOS_MEMBER) ZELK_MESOS_STATS_UINT64S(ZELK_MESOS_MEMBER)
              .Nested("perf", &Self::perf, PerfMessage())
              .List("net_traffic_control_statistics", &Self::net_traffic_control_statistics,
                    TrafficControlMessage())
              .Nested("net_snmp_statistics", &Self::net_snmp_statistics, SNMPMessage()));
  return *m;
}

#undef ZELK_MESOS_MEMBER

const Message<Executor>& ExecutorMessage() {
  using Self = Executor;
  // The keys differ from the member names here, so they are spelled out. An executor without
  // statistics gets no `statistics` key, and thus no metric below it.
  static const auto* m =
      new Message<Self>(Message<Self>("Executor")
                            .Plain("executor_id", &Self::ID)
                            .Plain("executor_name", &Self::Name)
                            .Plain("source", &Self::Source)
                            .Plain("framework_id", &Self::Framework)
                            .Nested("statistics", &Self::Statistics, StatisticsMessage()));
  return *m;
}

const Message<Framework>& FrameworkMessage() {
  // One table serves all three resource members of Framework.
  static const auto* resources = [] {
    using Self = Resources;
    return new Message<Self>(Message<Self>("Resources")
                                 .Plain("cpus", &Self::CPUs)
                                 .Plain("disk", &Self::Disk)
                                 .Plain("mem", &Self::Mem)
                                 .Plain("gpus", &Self::GPUs));
  }();
  using Self = Framework;
  // `true` asks for null when absent: a framework without `used_resources` is written with
  // `"used_resources": null`, so the key is there for every framework.
  static const auto* m =
      new Message<Self>(Message<Self>("Framework")
                            .Plain("id", &Self::ID)
                            .Nested("offered_resources", &Self::OfferedResources, *resources, true)
                            .Nested("resources", &Self::Resources, *resources, true)
                            .Nested("used_resources", &Self::UsedResources, *resources, true)
                            .Plain("name", &Self::Name)
                            .Plain("active", &Self::Active));
  return *m;
}

}  // namespace

const pkg::json::Codec<std::vector<Executor>>& ExecutorsCodec() {
  // The document is the bare list, with no object around it, so the list reader is the whole
  // codec.
  static const auto* c =
      new pkg::json::Codec<std::vector<Executor>>(pkg::json::ListOf(ExecutorMessage().record()));
  return *c;
}

const pkg::json::Codec<Frameworks>& FrameworksCodec() {
  // Declared straight as a Record, without a Message, because only single frameworks are encoded
  // and never the document around them.
  static const auto* c =
      new pkg::json::Codec<Frameworks>(pkg::json::Record<Frameworks>("Frameworks")
                                           .Field("frameworks", &Frameworks::ActiveFrameworks,
                                                  pkg::json::ListOf(FrameworkMessage().record())));
  return *c;
}

// Uses the same table as the codec, so the keys that end up in metric paths are the ones read from
// the document.
nlohmann::json Encode(const Executor& e) { return ExecutorMessage().Encode(e); }
nlohmann::json Encode(const Framework& f) { return FrameworkMessage().Encode(f); }

}  // namespace zelk::plugins::mesos::client
