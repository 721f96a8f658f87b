/*
 * Collects metrics about Kubernetes nodes, pods, containers and deployments. Load decodes the
 * configuration, builds an API client and stores it in the plugin context, where Collect finds it
 * on later calls. A collection lists the three kinds of object concurrently, waits for the
 * answers, and then writes the metrics on the calling thread, because pods also take labels from
 * their node and deployment. Objects stay raw JSON and are read through small helpers that turn
 * missing or mistyped members into empty or zero values. PluginDefinition declares the metric
 * paths, which must agree with those the Add functions write.
 */
#include "plugins/zelk-plugin-collector-kubernetes/v26/kubernetes.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/json/bind.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/channel.h"
#include "pkg/value/value.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::kubernetes {

namespace {

// Load stores the client under this key and Collect loads it with the same key, so the two must
// change together.
constexpr char kClientKey[] = "client";
constexpr char kName[] = "kubernetes";

pkg::log::Entry Log() { return pkg::log::Entry().With("module", pkg::value::Value(kName)); }

const pkg::json::Record<Config>& ConfigRecord() {
  static const auto* r =
      new pkg::json::Record<Config>(pkg::json::Record<Config>("Config")
                                        .Field("Incluster", &Config::Incluster)
                                        .Field("KubeConfigPath", &Config::KubeConfigPath));
  return *r;
}

// Objects of one kind by "<namespace>/<name>", so same-named objects of two namespaces both stay.
using Objects = std::map<std::string, nlohmann::json>;

// Gives a shared null for a missing key or a value that is not an object, so lookups can be
// chained without checks. A missing key and an explicit null look alike to the caller. The
// reference points into `o` and must not outlive it.
const nlohmann::json& Member(const nlohmann::json& o, std::string_view key) {
  static const nlohmann::json kNull;
  if (!o.is_object()) return kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}
// Follows the keys one by one. If "status" is missing in {"status", "phase"}, the second step
// looks into null and gives null again. An empty list of keys gives back the object itself.
const nlohmann::json& Path(const nlohmann::json& o, std::initializer_list<std::string_view> keys) {
  const nlohmann::json* at = &o;
  for (auto k : keys) at = &Member(*at, k);
  return *at;
}
std::string Text(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : ""; }
// Missing members, strings and fractional numbers count as 0.
int64_t Int(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  return 0;
}
int64_t Flag(bool b) { return b ? 1 : 0; }
// Accepts just the JSON boolean; the string "true" counts as false.
bool True(const nlohmann::json& v) { return v.is_boolean() && v.get<bool>(); }

// An object without labels gives an empty map, and a label whose value is not a string keeps its
// name with an empty value.
plugin::TagMap Labels(const nlohmann::json& o) {
  plugin::TagMap tags;
  const auto& labels = Path(o, {"metadata", "labels"});
  if (labels.is_object()) {
    for (const auto& [k, v] : labels.items()) tags[k] = Text(v);
  }
  return tags;
}

// A node has no namespace, so its key is "/" and its name. AddPod builds the same form to find a
// pod's node.
std::string Key(const nlohmann::json& o) {
  return Text(Path(o, {"metadata", "namespace"})) + "/" + Text(Path(o, {"metadata", "name"}));
}

// The status must be the text "True"; "False", "Unknown" and an absent condition all give false.
bool HasCondition(const nlohmann::json& o, std::string_view type) {
  const auto& conds = Path(o, {"status", "conditions"});
  if (!conds.is_array()) return false;
  for (const auto& c : conds) {
    if (Text(Member(c, "type")) == type && Text(Member(c, "status")) == "True") return true;
  }
  return false;
}

// A quantity of a resource list: 0 when absent or unreadable.
pkg::k8s::Quantity Quantity(const nlohmann::json& list, std::string_view key) {
  // A quantity may be written as a JSON string or a bare number. The number is turned back into
  // text so that one parser handles both.
  const auto& v = Member(list, key);
  std::string text;
  if (v.is_string())
    text = v.get<std::string>();
  else if (v.is_number())
    text = v.dump();
  else
    return {};
  auto q = pkg::k8s::ParseQuantity(text);
  return q ? *q : pkg::k8s::Quantity{};
}
// Works from thousandths to keep fractions of a core: a milli_value of 250 gives 0.25.
double Cores(const pkg::k8s::Quantity& q) { return static_cast<double>(q.milli_value) / 1000.0; }
double Whole(const pkg::k8s::Quantity& q) { return static_cast<double>(q.value); }

// One declared metric. The path is relative to the prefix given in PluginDefinition and must be
// spelled as in the Add function that writes it.
struct Def {
  const char* path;
  bool is_default;
  const char* description;
};

// The five phase paths end in the exact phase names that AddPod loops over, so a new phase needs
// an entry in both places.
constexpr Def kPodDefs[] = {
    {"status/phase/Pending", true,
     "This includes time before being bound to a node, as well as time spent pulling images onto "
     "the host"},
    {"status/phase/Running", true,
     "The pod has been bound to a node and all of the containers have been started"},
    {"status/phase/Succeeded", true,
     "All containers in the pod have voluntarily terminated with a container exit code of 0, and "
     "the system is not going to restart any of these containers"},
    {"status/phase/Failed", true,
     "All containers in the pod have terminated, and at least one container has terminated in a "
     "failure"},
    {"status/phase/Unknown", true,
     "For some reason the state of the pod could not be obtained, typically due to an error in "
     "communicating with the host of the pod"},
    {"status/condition/ready", true, "Specifies if the pod is ready to serve requests"},
    {"status/condition/scheduled", true, "Status of the scheduling process for the pod"},
};
// The status entries are filled from the pod's container statuses and the resource entries from
// its spec, so a container can have the second group without the first.
constexpr Def kContainerDefs[] = {
    {"status/restarts", true, "Number of times the container has been restarted"},
    {"status/ready", true, "Specifies whether the container has passed its readiness probe"},
    {"status/waiting", true, "Value 1 if container is waiting else value 0"},
    {"status/running", true, "Value 1 if container is running else value 0"},
    {"status/terminated", true, "Value 1 if container is terminated else value 0"},
    {"requested/cpu/cores", true, "The number of requested cpu cores by a container"},
    {"requested/memory/bytes", true, "The number of requested memory bytes by a container"},
    {"limits/cpu/cores", true, "The limit on cpu cores to be used by a container"},
    {"limits/memory/bytes", true, "The limit on memory to be used by a container in bytes"},
};
// Capacity and allocatable repeat the same three resources, read from two separate lists of the
// node's status.
constexpr Def kNodeDefs[] = {
    {"spec/unschedulable", true, "Whether a node can schedule new pods"},
    {"status/outofdisk", true,
     "True if there is insufficient free space on the node for adding new pods, otherwise False"},
    {"status/capacity/cpu/cores", true, "The total CPU resources of the node"},
    {"status/capacity/memory/bytes", true, "The total memory resources of the node"},
    {"status/capacity/pods", true, "The total pod resources of the node"},
    {"status/allocatable/cpu/cores", true,
     "The CPU resources of a node that are available for scheduling"},
    {"status/allocatable/memory/bytes", true,
     "The memory resources of a node that are available for scheduling"},
    {"status/allocatable/pods", true,
     "The pod resources of a node that are available for scheduling"},
};
// spec/desiredreplicas is the one entry here that AddDeployment may leave out.
constexpr Def kDeploymentDefs[] = {
    {"metadata/generation", true,
     "The desired generation sequence number for deployment. If a deployment succeeds should be "
     "the same as the observed generation"},
    {"status/observedgeneration", false, "The generation sequence number after deployment"},
    {"status/targetedreplicas", true,
     "Total number of non-terminated pods targeted by this deployment (their labels match the "
     "selector)"},
    {"status/availablereplicas", true,
     "Total number of available pods (ready for at least minReadySeconds) targeted by this "
     "deployment"},
    {"status/unavailablereplicas", true,
     "Total number of unavailable pods targeted by this deployment"},
    {"status/updatedreplicas", true,
     "Total number of non-terminated pods targeted by this deployment that have the desired "
     "template spec"},
    {"spec/desiredreplicas", true, "Number of desired pods"},
    {"spec/paused", true, "An optional boolean field for pausing and resuming a Deployment"},
    {"status/deploynotfinished", false,
     "If desired and observed generation are not the same, then either an ongoing deploy or a "
     "failed deploy"},
};

// Adds the metrics of one object under `prefix`; a refused metric is ignored.
class Adder {
 public:
  // The tags go once into a shared constant map, and the resulting modifier is reused for the
  // metrics of the object. The context is held by reference, so an Adder must not outlive the
  // collection.
  Adder(plugin::CollectContext& ctx, std::string prefix, plugin::TagMap tags)
      : ctx_(ctx),
        prefix_(std::move(prefix)),
        tags_(plugin::MetricTags(std::make_shared<const plugin::TagMap>(std::move(tags)))) {}
  // With `bytes` set the metric also carries the unit "B"; otherwise no unit is attached.
  void Gauge(std::string_view path, plugin::MetricValue v, bool bytes = false) {
    plugin::Modifiers mods{tags_};
    if (bytes) mods.push_back(plugin::MetricUnit("B"));
    mods.push_back(plugin::MetricTypeGauge());
    (void)ctx_.AddMetric(fmt::format("{}/{}", prefix_, path), std::move(v), std::move(mods));
  }
  // For counts that accumulate, here the container restarts; other metrics in this file are
  // gauges.
  void Sum(std::string_view path, plugin::MetricValue v) {
    (void)ctx_.AddMetric(fmt::format("{}/{}", prefix_, path), std::move(v),
                         {tags_, plugin::MetricTypeSum()});
  }

 private:
  plugin::CollectContext& ctx_;
  std::string prefix_;
  plugin::Modifier tags_;
};

// Each metric is written for each node. A resource missing from the lists comes out as 0, so it
// can't be told apart from a real zero.
void AddNode(plugin::CollectContext& ctx, const nlohmann::json& n) {
  Adder a(ctx, fmt::format("/{}/node/[node={}]", kName, Text(Path(n, {"metadata", "name"}))),
          Labels(n));
  const auto& cap = Path(n, {"status", "capacity"});
  const auto& alloc = Path(n, {"status", "allocatable"});
  a.Gauge("spec/unschedulable", Flag(True(Path(n, {"spec", "unschedulable"}))));
  // The value comes from the node's DiskPressure condition: 1 when its status is "True", otherwise
  // 0.
  a.Gauge("status/outofdisk", Flag(HasCondition(n, "DiskPressure")));
  a.Gauge("status/capacity/cpu/cores", Cores(Quantity(cap, "cpu")));
  a.Gauge("status/capacity/memory/bytes", Whole(Quantity(cap, "memory")), true);
  a.Gauge("status/capacity/pods", Whole(Quantity(cap, "pods")));
  a.Gauge("status/allocatable/cpu/cores", Cores(Quantity(alloc, "cpu")));
  a.Gauge("status/allocatable/memory/bytes", Whole(Quantity(alloc, "memory")), true);
  a.Gauge("status/allocatable/pods", Whole(Quantity(alloc, "pods")));
}

// Shared by pods and containers, so both use the same group order. That order must match the
// prefixes declared in PluginDefinition.
std::string PodPrefix(std::string_view kind, const nlohmann::json& p) {
  return fmt::format("/{}/{}/[namespace={}]/[node={}]/[pod={}]", kName, kind,
                     Text(Path(p, {"metadata", "namespace"})), Text(Path(p, {"spec", "nodeName"})),
                     Text(Path(p, {"metadata", "name"})));
}

// The pod's deployment: one of its namespace whose name and "-" begin the pod's name (the
// longest, so "web" does not take the pods of "web-api").
const nlohmann::json* DeploymentOf(const Objects& deployments, const nlohmann::json& p) {
  // For pod "web-api-7d9-x" both "web" and "web-api" fit, and the length 7 beats 3. The result
  // points into `deployments`, or is null when no name fits.
  const std::string ns = Text(Path(p, {"metadata", "namespace"}));
  const std::string name = Text(Path(p, {"metadata", "name"}));
  const nlohmann::json* best = nullptr;
  size_t best_len = 0;
  for (const auto& [key, d] : deployments) {
    if (Text(Path(d, {"metadata", "namespace"})) != ns) continue;
    const std::string dn = Text(Path(d, {"metadata", "name"}));
    // The added dash stops "web" from taking a pod called "website-1". An empty name is refused,
    // since it would fit a pod name that starts with a dash.
    if (dn.empty() || !name.starts_with(dn + "-")) continue;
    if (best == nullptr || dn.size() > best_len) best = &d, best_len = dn.size();
  }
  return best;
}

void AddPod(plugin::CollectContext& ctx, const nlohmann::json& p, const Objects& nodes,
            const Objects& deployments) {
  plugin::TagMap tags = Labels(p);
  // Matches the key of a node, which has an empty namespace part. A pod without a node, or one
  // whose node was not listed, just gets no node labels.
  if (auto it = nodes.find("/" + Text(Path(p, {"spec", "nodeName"}))); it != nodes.end()) {
    for (auto& [k, v] : Labels(it->second)) tags[k] = v;
  }
  // Comes last, so on equal label names the deployment's value replaces the node's, which has
  // already replaced the pod's own.
  if (const auto* d = DeploymentOf(deployments, p)) {
    for (auto& [k, v] : Labels(*d)) tags[k] = v;
  }
  Adder a(ctx, PodPrefix("pod", p), std::move(tags));
  const std::string phase = Text(Path(p, {"status", "phase"}));
  // Writes one gauge per phase, so a change of phase sets the old one to 0 instead of leaving it
  // out. For "Running" the values are 0, 1, 0, 0, 0; a phase outside the list gives five zeros.
  for (const char* ph : {"Pending", "Running", "Succeeded", "Failed", "Unknown"}) {
    a.Gauge(fmt::format("status/phase/{}", ph), Flag(phase == ph));
  }
  a.Gauge("status/condition/ready", Flag(HasCondition(p, "Ready")));
  a.Gauge("status/condition/scheduled", Flag(HasCondition(p, "PodScheduled")));
}

// Goes over two lists, the reported statuses and the spec, and joins them through the same prefix
// and container name. The tags are the pod's own labels, without those of its node or deployment.
void AddContainers(plugin::CollectContext& ctx, const nlohmann::json& p) {
  const std::string prefix = PodPrefix("container", p);
  const plugin::TagMap labels = Labels(p);
  const auto& statuses = Path(p, {"status", "containerStatuses"});
  // A pod whose containers have no reported status yet skips this part and still gets its resource
  // metrics below.
  if (statuses.is_array()) {
    for (const auto& s : statuses) {
      Adder a(ctx, fmt::format("{}/[container={}]", prefix, Text(Member(s, "name"))), labels);
      const auto& state = Member(s, "state");
      a.Sum("status/restarts", Int(Member(s, "restartCount")));
      a.Gauge("status/ready", Flag(True(Member(s, "ready"))));
      // The state has a member named after the current condition, such as {"running": {...}}. Its
      // presence as an object is what counts, so an empty object also gives 1.
      a.Gauge("status/waiting", Flag(Member(state, "waiting").is_object()));
      a.Gauge("status/running", Flag(Member(state, "running").is_object()));
      a.Gauge("status/terminated", Flag(Member(state, "terminated").is_object()));
    }
  }
  const auto& containers = Path(p, {"spec", "containers"});
  if (!containers.is_array()) return;
  for (const auto& c : containers) {
    Adder a(ctx, fmt::format("{}/[container={}]", prefix, Text(Member(c, "name"))), labels);
    const auto& req = Path(c, {"resources", "requests"});
    const auto& lim = Path(c, {"resources", "limits"});
    // The second key is tried when the first is absent or null. A value that is present but
    // unreadable does not fall back and gives 0.
    auto limit = [&](std::string_view key, std::string_view alt) {
      return Member(lim, key).is_null() ? Quantity(lim, alt) : Quantity(lim, key);
    };
    // A container that requests nothing reports 0, and so do the limits below when none is set.
    a.Gauge("requested/cpu/cores", Cores(Quantity(req, "cpu")));
    a.Gauge("requested/memory/bytes", Whole(Quantity(req, "memory")), true);
    a.Gauge("limits/cpu/cores", Cores(limit("cpu", "limits.cpu")));
    a.Gauge("limits/memory/bytes", Whole(limit("memory", "limits.memory")), true);
  }
}

void AddDeployment(plugin::CollectContext& ctx, const nlohmann::json& d) {
  Adder a(
      ctx,
      fmt::format("/{}/deployment/[namespace={}]/[deployment={}]", kName,
                  Text(Path(d, {"metadata", "namespace"})), Text(Path(d, {"metadata", "name"}))),
      Labels(d));
  const int64_t generation = Int(Path(d, {"metadata", "generation"}));
  const int64_t observed = Int(Path(d, {"status", "observedGeneration"}));
  a.Gauge("metadata/generation", generation);
  a.Gauge("status/observedgeneration", observed);
  a.Gauge("status/targetedreplicas", Int(Path(d, {"status", "replicas"})));
  a.Gauge("status/availablereplicas", Int(Path(d, {"status", "availableReplicas"})));
  a.Gauge("status/unavailablereplicas", Int(Path(d, {"status", "unavailableReplicas"})));
  a.Gauge("status/updatedreplicas", Int(Path(d, {"status", "updatedReplicas"})));
  // Left out when the spec has no number, because a 0 here would read as a deployment scaled down
  // to nothing.
  if (const auto& r = Path(d, {"spec", "replicas"}); r.is_number()) {
    a.Gauge("spec/desiredreplicas", Int(r));
  }
  a.Gauge("spec/paused", Flag(True(Path(d, {"spec", "paused"}))));
  // Generation 5 with observed 4 gives 1, and it returns to 0 once the observed number catches up.
  // A missing observed generation counts as 0, so a deployment with generation 1 then also gives
  // 1.
  a.Gauge("status/deploynotfinished", Flag(generation > observed));
}

// The number also indexes `labels`, `kKinds` and `objects` in Collect, so their order must stay
// the same.
struct Answer {
  int kind;  // 0 nodes, 1 pods, 2 deployments
  Result<nlohmann::json> list;
};

}  // namespace

Result<Config> ParseConfig(const std::string& raw) {
  Config c;
  if (auto r = pkg::json::Decode(raw, c, ConfigRecord()); !r) return Unexpected(r.error());
  return c;
}

// With `incluster` set, the configuration comes from `sa_dir` and `path` is ignored. Otherwise an
// empty path fails before a file is tried.
Result<std::shared_ptr<APIWrapper>> APIWrapper::New(bool incluster, const std::string& path,
                                                    const std::string& sa_dir) {
  Result<pkg::k8s::Config> cfg;
  if (incluster) {
    cfg = pkg::k8s::InClusterConfig(sa_dir);
  } else {
    if (path.empty()) return Fail("kubeConfigPath is empty");
    cfg = pkg::k8s::LoadKubeconfig(path);
  }
  if (!cfg) {
    return Failf("failed to read the Kubernetes api client config: {}", cfg.error().Text());
  }
  auto client = pkg::k8s::Client::New(std::move(*cfg));
  if (!client) return Fail("failed to create Kubernetes api client");
  return std::make_shared<APIWrapper>(std::move(*client));
}

Result<void> Collector::Collect(plugin::CollectContext& ctx) {
  // The listings run under a context of their own, derived from the caller's, so it can be
  // cancelled once the answers are in.
  auto [lists_ctx, cancel] = pkg::sync::WithCancel(ctx.RawContext());
  auto answers = pkg::sync::MakeChannel<Answer>();
  // Copied to a local so that the detached tasks capture the client itself and not this Collector,
  // which they could outlive.
  auto api = apiWrapper;
  const std::string labels[] = {"k8s-nodes", "k8s-pods", "k8s-deployments"};
  for (int kind = 0; kind < 3; ++kind) {
    // Each task owns copies of what it needs and reports through the channel, errors included, so
    // the loop below can count on one answer per kind.
    pkg::recovery::GoDetached(labels[kind], Log(), [api, kind, lists_ctx, answers] {
      Result<nlohmann::json> list = kind == 0   ? api->GetNodes(lists_ctx)
                                    : kind == 1 ? api->GetPods(lists_ctx)
                                                : api->GetDeployments(lists_ctx);
      answers.Send(Answer{kind, std::move(list)});
    });
  }
  Objects objects[3];
  std::vector<std::string> failures;
  for (int i = 0; i < 3; ++i) {
    // Answers arrive in the order the listings finish; `kind` tells them apart. An empty receive
    // ends the wait early.
    auto a = answers.Recv();
    if (!a) break;
    if (!a->list) {
      static constexpr const char* kKinds[] = {"nodes", "pods", "deployments"};
      Log().WithError(a->list.error()).Warnf("Listing the {} failed", kKinds[a->kind]);
      failures.push_back(a->list.error().Text());
      continue;
    }
    for (auto& o : *a->list) {
      // Taken first, because the object is moved into the map on the next line and could not be
      // read afterwards.
      std::string key = Key(o);
      objects[a->kind][std::move(key)] = std::move(o);
    }
  }
  cancel();
  // One failed listing is tolerated: without deployments, for example, nodes and pods are still
  // reported and pods just lack the deployment labels. Two or three failures fail the collection
  // before a metric is written.
  if (failures.size() >= 2) {
    return Failf("collect error: fetch error: [{}]", fmt::join(failures, " "));
  }
  for (const auto& [k, n] : objects[0]) AddNode(ctx, n);
  // Needs the node and deployment maps complete, which is why nothing is written while answers are
  // still coming in.
  for (const auto& [k, p] : objects[1]) AddPod(ctx, p, objects[0], objects[2]);
  for (const auto& [k, p] : objects[1]) AddContainers(ctx, p);
  for (const auto& [k, d] : objects[2]) AddDeployment(ctx, d);
  return {};
}

// Stores the client as the last step, so a bad configuration or a client that can't be built
// leaves nothing in the context.
Result<void> tolzelkPlugin::Load(plugin::Context& ctx) {
  auto cfg = ParseConfig(ctx.RawConfig());
  if (!cfg) return Unexpected(Wrapf(cfg.error(), "invalid task configuration: {}"));
  auto api = APIWrapper::New(cfg->Incluster, cfg->KubeConfigPath);
  if (!api) return Unexpected(Wrapf(api.error(), "invalid client configuration: {}"));
  ctx.Store(kClientKey, *api);
  return {};
}

Result<void> tolzelkPlugin::Collect(plugin::CollectContext& ctx) {
  // Must be the same type that Load stored. The collector made from it below lasts for this one
  // call, while the client is reused.
  std::shared_ptr<APIWrapper> api;
  if (auto r = ctx.LoadTo(kClientKey, &api); !r) {
    return Unexpected(Wrapf(r.error(), "invalid task configuration in context: {}"));
  }
  if (auto r = kubernetes::Collector(api).Collect(ctx); !r) {
    return Unexpected(Wrapf(r.error(), "collect error: {}"));
  }
  return {};
}

Result<void> tolzelkPlugin::PluginDefinition(plugin::CollectorDefinition& def) {
  // A pod not scheduled yet has no node: its metrics carry [node=].
  def.AllowEmptyGroupValue("node");
  // The group names are the ones in brackets in the prefixes below and in the prefixes the Add
  // functions format.
  def.DefineGroup("pod", "Name of container group (Pod)");
  def.DefineGroup("node", "Kubernetes node name");
  def.DefineGroup("namespace", "Kubernetes namespace");
  def.DefineGroup("container", "Kubernetes container name");
  // Generic because the tables are arrays of different lengths. A declared path looks like
  // "/kubernetes/node/[node]/status/capacity/pods", and the written one has [node=<name>] in place
  // of [node].
  auto define = [&](std::string_view prefix, const auto& defs) {
    for (const Def& d : defs) {
      def.DefineMetric(fmt::format("/{}/{}/{}", kName, prefix, d.path), "", d.is_default,
                       d.description);
    }
  };
  define("pod/[namespace]/[node]/[pod]", kPodDefs);
  define("container/[namespace]/[node]/[pod]/[container]", kContainerDefs);
  define("node/[node]", kNodeDefs);
  define("deployment/[namespace]/[deployment]", kDeploymentDefs);
  return {};
}

// Both methods of the returned creator make a fresh plugin object, so state passes from Load to
// Collect through the context and not through the plugin.
std::shared_ptr<tol::CollectorCreator> NewCreator() {
  class creator final : public tol::CollectorCreator {
   public:
    std::shared_ptr<plugin::Collector> Create() override {
      return std::make_shared<tolzelkPlugin>();
    }
    std::shared_ptr<plugin::DefinableCollector> Definitor() override {
      return std::make_shared<tolzelkPlugin>();
    }
  };
  return std::make_shared<creator>();
}

}  // namespace zelk::plugins::kubernetes
