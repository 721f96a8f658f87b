/*
 * Watches the Kubernetes API for events and submits them as JSON text metrics. Load decodes and
 * checks the configuration; StreamingCollect builds the API client and runs a KubernetesEvents,
 * whose Start blocks until the task ends or a filter's watch is lost for good. Every filter has a
 * watcher thread that sends batches over events_ to one forwarder thread, which encodes them and
 * calls AddMetric. A closer thread joins the watchers and then closes events_, which lets the
 * forwarder finish. Both the task's context and stop_ end the waits of the watchers and the
 * forwarder.
 */
#include "plugins/zelk-plugin-logs/k8sevents/k8sevents.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "pkg/json/writer.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "plugins/zelk-plugin-logs/senders/metric.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::logs::k8sevents {

namespace {

namespace log = pkg::log;
using nlohmann::json;

constexpr char kConfigKey[] = "collector_config";
constexpr char kServiceKey[] = "collector_service";
// The pauses between two tries to open a watch again while the server is away: doubled after
// each failure, up to the longest.
constexpr std::chrono::milliseconds kFirstReopenPause{500};
// The pauses run 500, 1000, 2000, 4000, 8000, 16000 and then 30000 ms, since a doubled 16000 would
// pass this limit.
constexpr std::chrono::milliseconds kLongestReopenPause{30000};

// Compares without regard to case. The sizes must match first, as std::equal reads as many
// characters of `b` as `a` has; the casts keep bytes above 127 from reaching tolower as negative
// values, which is undefined.
bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The member of `obj` whose key matches `key` in any case; an exact match wins.
const json* Member(const json& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  // `obj` has to be an object, which the callers check, because it.key() throws for an array.
  // Iteration is in key order, so of "Filters" and "filterS" the one with the capital F wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (SameKey(it.key(), key)) return &*it;
  }
  return nullptr;
}

struct OptionKey {
  const char* name;
  enum { kString, kBool, kInt } kind;
};
// The names double as the keys of the decoded options, and ToListOptions passes those on
// unchanged, so they need the exact spelling of the Kubernetes list options. A configured option
// that is not in this table is ignored.
constexpr OptionKey kOptionKeys[] = {
    {"labelSelector", OptionKey::kString},
    {"fieldSelector", OptionKey::kString},
    {"watch", OptionKey::kBool},
    {"resourceVersion", OptionKey::kString},
    {"timeoutSeconds", OptionKey::kInt},
    {"limit", OptionKey::kInt},
    {"continue", OptionKey::kString},
    {"allowWatchBookmarks", OptionKey::kBool},
    {"resourceVersionMatch", OptionKey::kString},
};

// Options read over `into`: known keys under their own names, checked for their type.
Result<void> DecodeOptions(const json& in, json& into) {
  if (in.is_null()) return {};
  if (!in.is_object()) return Fail("options: want an object");
  for (const auto& k : kOptionKeys) {
    const json* v = Member(in, k.name);
    // A null leaves whatever `into` already held, so it cannot clear a default.
    if (v == nullptr || v->is_null()) continue;
    const bool ok = (k.kind == OptionKey::kString && v->is_string()) ||
                    (k.kind == OptionKey::kBool && v->is_boolean()) ||
                    (k.kind == OptionKey::kInt && v->is_number_integer());
    if (!ok) {
      return Failf("cannot unmarshal {} into options.{} of type {}", v->type_name(), k.name,
                   k.kind == OptionKey::kString ? "string"
                   : k.kind == OptionKey::kBool ? "bool"
                                                : "int64");
    }
    // {"LABELSELECTOR": "app=web"} lands under "labelSelector", next to a fieldSelector that was
    // there before.
    into[k.name] = *v;
  }
  return {};
}

// Fields that are missing or null keep the value `f` came in with, which is how the first filter
// gets its defaults. On an error `f` may be half filled, and Decode drops it.
Result<void> DecodeFilter(const json& in, Filter& f) {
  if (!in.is_object()) return Failf("cannot unmarshal {} into a filter", in.type_name());
  if (const json* v = Member(in, "namespace"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return Failf("cannot unmarshal {} into filter.namespace", v->type_name());
    f.Namespace = v->get<std::string>();
  }
  if (const json* v = Member(in, "watch_only"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean())
      return Failf("cannot unmarshal {} into filter.watch_only", v->type_name());
    f.WatchOnly = v->get<bool>();
  }
  if (const json* v = Member(in, "options"); v != nullptr && !v->is_null()) {
    // Options merge key by key over those `f` holds: a first filter that gives only labelSelector
    // still keeps the default fieldSelector "type=Normal", and has to set fieldSelector itself to
    // see other events.
    json opts = f.Options.value_or(json::object());
    if (auto r = DecodeOptions(*v, opts); !r) return r;
    f.Options = std::move(opts);
  }
  return {};
}

// Lays the JSON over the built-in defaults. Empty input is read as {}, and a top-level null gives
// the plain defaults too. A value of the wrong type is an error, while an unknown key passes
// unnoticed.
Result<Configuration> Decode(std::string_view raw) {
  json root;
  try {
    root = json::parse(raw.empty() ? std::string_view("{}") : raw);
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
  Configuration c;
  c.Filters.push_back(Filter{.Namespace = "default",
                             .WatchOnly = true,
                             .Options = json{{"fieldSelector", "type=Normal"}}});
  if (root.is_null()) return c;
  if (!root.is_object())
    return Failf("cannot unmarshal {} into the configuration", root.type_name());
  if (const json* v = Member(root, "incluster"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) return Failf("cannot unmarshal {} into incluster", v->type_name());
    c.InCluster = v->get<bool>();
  }
  if (const json* v = Member(root, "kubeconfigpath"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return Failf("cannot unmarshal {} into kubeconfigpath", v->type_name());
    c.KubeConfigPath = v->get<std::string>();
  }
  if (const json* v = Member(root, "filters"); v != nullptr) {
    // An explicit null leaves no filters, as does an empty array; a missing key keeps the default
    // one. Without filters Start opens no watch and just waits for the task to end.
    if (v->is_null()) {
      c.Filters.clear();
    } else if (!v->is_array()) {
      return Failf("cannot unmarshal {} into filters", v->type_name());
    } else {
      std::vector<Filter> filters;
      for (size_t i = 0; i < v->size(); ++i) {
        // Only the first entry starts from the default filter. Given
        // [{"namespace":"a"},{"namespace":"b"}], the filter for "a" has watch_only true and
        // fieldSelector "type=Normal", while the one for "b" starts from a plain Filter{}.
        Filter f = i == 0 ? c.Filters.front() : Filter{};
        if (auto r = DecodeFilter((*v)[i], f); !r) return Unexpected(r.error());
        filters.push_back(std::move(f));
      }
      c.Filters = std::move(filters);
    }
  }
  return c;
}

// A member of `o` when it is there with the JSON type `type`; a wrong type counts as absent, so
// that no answer of the server can end a watch.
const json* Member(const json& o, const char* key, json::value_t type) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || it->type() != type) return nullptr;
  return &*it;
}

std::string ErrorText(const pkg::k8s::WatchEvent& e) {
  const json* m = Member(e.object, "message", json::value_t::string);
  return m ? m->get<std::string>() : std::string();
}

// Checks what forward later relies on: a metadata object, next to an involvedObject. A missing
// kind passes, since the items of a Kubernetes list usually carry none; the status object of an
// error is turned away.
bool IsEvent(const json& o) {
  if (!o.is_object()) return false;
  if (auto it = o.find("kind"); it != o.end() && *it != "Event") return false;
  return o.contains("involvedObject") && Member(o, "metadata", json::value_t::object);
}

// The resource version of an object as a number; none when it is not one. The server's versions
// are opaque texts; the API server's are decimal counters, and only those can be ordered.
std::optional<uint64_t> Version(std::string_view text) {
  // Any 19 digits fit: 9999999999999999999 is below the uint64_t limit of 18446744073709551615, so
  // the loop cannot overflow. The result also stays below the UINT64_MAX that Newer uses for
  // objects without a number.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string VersionOf(const json& o) {
  const json* md = Member(o, "metadata", json::value_t::object);
  const json* rv = md ? Member(*md, "resourceVersion", json::value_t::string) : nullptr;
  return rv ? rv->get<std::string>() : std::string();
}

// The listed objects newer than the resource version `seen`, oldest first. When versions cannot
// be ordered (not numbers, or nothing seen yet) every object is newer: an event sent twice is
// better than one lost.
std::vector<json> Newer(std::vector<json> listed, const std::string& seen) {
  const auto last = Version(seen);
  std::vector<std::pair<std::optional<uint64_t>, json>> keep;
  for (json& o : listed) {
    const auto v = Version(VersionOf(o));
    // With `seen` "100" and listed versions 105, 99, 100 and 103, this drops 99 and 100, and the
    // sort below gives 103, 105.
    if (last && v && *v <= *last) continue;
    keep.emplace_back(v, std::move(o));
  }
  // Objects without a numeric version go last, and the stable sort leaves them in the order of the
  // list.
  std::stable_sort(keep.begin(), keep.end(), [](const auto& a, const auto& b) {
    return a.first.value_or(UINT64_MAX) < b.first.value_or(UINT64_MAX);
  });
  std::vector<json> out;
  for (auto& [v, o] : keep) out.push_back(std::move(o));
  return out;
}

bool IsGone(const pkg::k8s::WatchEvent& e) {
  if (e.type != "ERROR") return false;
  // Parsed JSON holds 410 as an unsigned number, while a json made from a C++ int is signed.
  // Member wants the exact type, so both are tried.
  const json* code = Member(e.object, "code", json::value_t::number_unsigned);
  if (!code) code = Member(e.object, "code", json::value_t::number_integer);
  return code && *code == 410;
}

// Writes the members of `o` named in `keys`, in that order, and leaves out the empty ones:
// missing, null, "", 0, {} or []. Names in `always` are written even then, so a count of 0
// disappears while an absent reportingComponent comes out as "reportingComponent":"". Members not
// named in `keys` are dropped.
void Fields(pkg::json::Writer& w, const json& o, std::initializer_list<const char*> keys,
            std::initializer_list<const char*> always = {}) {
  w.BeginObject();
  for (const char* k : keys) {
    auto it = o.find(k);
    const bool must = std::find_if(always.begin(), always.end(), [&](const char* a) {
                        return std::string_view(a) == k;
                      }) != always.end();
    if (it == o.end() || it->is_null() ||
        (it->is_string() && it->get_ref<const std::string&>().empty()) ||
        (it->is_number() && *it == 0) || (it->is_object() && it->empty()) ||
        (it->is_array() && it->empty())) {
      if (must) {
        w.Key(k);
        if (it != o.end() && !it->is_null()) {
          w.Json(*it);
        } else {
          w.String("");
        }
      }
      continue;
    }
    w.Key(k);
    // The nested calls pass no `always`, so metadata of {"name":""} comes out as {}.
    if (std::string_view(k) == "metadata") {
      Fields(w, *it,
             {"name", "generateName", "namespace", "selfLink", "uid", "resourceVersion",
              "generation", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds",
              "labels", "annotations", "ownerReferences", "finalizers", "managedFields"});
    } else if (std::string_view(k) == "involvedObject" || std::string_view(k) == "related") {
      Fields(w, *it,
             {"kind", "namespace", "name", "uid", "apiVersion", "resourceVersion", "fieldPath"});
    } else if (std::string_view(k) == "source") {
      Fields(w, *it, {"component", "host"});
    } else {
      w.Json(*it);
    }
  }
  w.EndObject();
}

}  // namespace

// Each filter's selectors must read by the cluster's selector syntax; a filter without options
// passes here and is watched with empty list options.
Result<void> validateFilters(const std::vector<Filter>& filters) {
  for (const Filter& f : filters) {
    if (!f.Options) continue;
    // The watch converts its options with ToListOptions too, so the check reads the same selector
    // text that the client will get.
    const auto opts = ToListOptions(*f.Options);
    if (auto it = opts.find("labelSelector"); it != opts.end()) {
      if (auto r = pkg::k8s::ParseLabelSelector(it->second); !r) {
        return Failf("wrong k8s filter configuration: {}", r.error().Text());
      }
    }
    if (auto it = opts.find("fieldSelector"); it != opts.end()) {
      if (auto r = pkg::k8s::ParseFieldSelector(it->second); !r) {
        return Failf("wrong k8s filter configuration: {}", r.error().Text());
      }
    }
  }
  return {};
}

Result<Configuration> ParseConfiguration(std::string_view raw) {
  auto c = Decode(raw);
  if (!c) return Failf("can't unmarshal k8s events configuration: {}", c.error().Text());
  // Checking the selectors here makes a bad one fail Load rather than a watch opened later.
  if (auto r = validateFilters(c->Filters); !r) return Unexpected(r.error());
  return *std::move(c);
}

// Turns decoded options into the string map the client takes. False and 0 are left out like unset
// options, and an empty string is kept: {"limit":0,"watch":true} gives only watch "true".
pkg::k8s::ListOptions ToListOptions(const json& options) {
  pkg::k8s::ListOptions out;
  if (!options.is_object()) return out;
  for (const auto& [k, v] : options.items()) {
    if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else if (v.is_boolean()) {
      if (v.get<bool>()) out[k] = "true";
    } else if (v.is_number_integer()) {
      if (v.get<int64_t>() != 0) out[k] = v.dump();
    }
  }
  return out;
}

// The order of the members comes from the list below, not from `event`, whose keys nlohmann sorts
// by name.
Result<std::string> EncodeEvent(const json& event) {
  if (!event.is_object()) return Fail("json: an event must be an object");
  pkg::json::Writer w;
  Fields(w, event,
         {"metadata", "involvedObject", "reason", "message", "source", "firstTimestamp",
          "lastTimestamp", "count", "type", "eventTime", "series", "action", "related",
          "reportingComponent", "reportingInstance", "kind", "apiVersion"},
         {"metadata", "involvedObject", "reportingComponent", "reportingInstance"});
  return std::move(w).Finish();
}

// The proxy ---------------------------------------------------------------------------------------

Result<std::shared_ptr<pkg::k8s::Watch>> APIProxy::GetEventsWatcher(const std::string& ns,
                                                                    json* options, bool watch_only,
                                                                    std::vector<json>* listed) {
  if (options == nullptr) return Fail("list options is nil");
  // With watch_only a list comes first, and its resource version goes into the caller's options,
  // so the watch starts after everything that already exists. The old version is erased from the
  // copy so that it does not bind the list. Without watch_only the watch starts from the
  // resourceVersion the options hold, if there is one.
  if (watch_only) {
    json list_options = *options;
    list_options.erase("resourceVersion");
    auto list = clientset_->ListEvents(ns, ToListOptions(list_options));
    if (!list) return Unexpected(list.error());
    (*options)["resourceVersion"] = list->resource_version;
    // The first open passes null and so drops the existing events; a reopen after a 410 asks for
    // them to fill the gap.
    if (listed != nullptr && list->items.is_array()) {
      for (auto& item : list->items) listed->push_back(std::move(item));
    }
  }
  return clientset_->WatchEvents(ns, ToListOptions(*options));
}

Result<std::shared_ptr<APIProxy>> NewAPIProxy(bool in_cluster, const std::string& kubeconfig_path,
                                              const ProxyOptions& options) {
  auto cfg = in_cluster ? pkg::k8s::InClusterConfig(options.service_account_dir,
                                                    options.in_cluster_host_port)
                        : pkg::k8s::LoadKubeconfig(kubeconfig_path);
  if (!cfg) return Unexpected(cfg.error());
  auto clientset = pkg::k8s::Client::New(*std::move(cfg));
  if (!clientset) return Unexpected(clientset.error());
  return std::make_shared<APIProxy>(*std::move(clientset));
}

// The collection
// -----------------------------------------------------------------------------------

KubernetesEvents::KubernetesEvents(std::shared_ptr<Configuration> config,
                                   plugin::CollectContext& ctx,
                                   std::shared_ptr<KubernetesAPIProxy> client,
                                   std::chrono::milliseconds reopen_pause,
                                   std::chrono::milliseconds reopen_for)
    : config_(std::move(config)),
      plgCtx_(ctx),
      client_(std::move(client)),
      reopen_pause_(reopen_pause),
      reopen_for_(reopen_for),
      logger_(log::Entry().With("function", "TraceEvents").With("module", "k8s")) {}

// Start joins the forwarder and closer itself, hence the joinable checks. closer_ has to be joined
// before the loop, because it joins the same watchers_ and two threads must not join one jthread.
KubernetesEvents::~KubernetesEvents() {
  stop_.Close();
  if (closer_.joinable()) closer_.join();
  for (auto& t : watchers_) {
    if (t.joinable()) t.join();
  }
  if (forwarder_.joinable()) forwarder_.join();
}

// Blocks until the task is done or a watcher reports an error; the first error ends the collection
// for all filters. `errors` is read once at most, so closing stop_ is what releases a watcher that
// tries to report after that.
Result<void> KubernetesEvents::Start() {
  auto errors = pkg::sync::Channel<Error>(0);
  if (!config_->Filters.empty()) TraceEvents(errors);
  std::optional<Error> failed;
  pkg::sync::Select()
      .Closed(plgCtx_.Done())
      .Recv(errors, [&](std::optional<Error> e) { failed = std::move(e); })
      .Run();
  // The task's other threads end now rather than when the library cancels the request: nothing
  // they use outlives this call.
  stop_.Close();
  // stop_ is closed before this call so that a watcher whose request breaks off finds stopping()
  // true and leaves, instead of trying to open its watch again. Joining closer_ then covers the
  // watchers as well, since it ends after them.
  client_->Cancel();
  if (closer_.joinable()) closer_.join();
  if (forwarder_.joinable()) forwarder_.join();
  if (failed) return Unexpected(*failed);
  return {};
}

void KubernetesEvents::TraceEvents(pkg::sync::Channel<Error> errors) {
  logger_.Debug("Event collection started");
  for (Filter& f : config_->Filters) {
    // The thread keeps a reference into config_->Filters, so that vector must not grow or shrink
    // while watchers run.
    watchers_.push_back(std::jthread([this, &f, errors] {
      pkg::recovery::SetThreadName("k8s-events watch");
      try {
        watch(f, errors);
      } catch (...) {
        logger_.Warn(pkg::recovery::StackTrace());
        logger_.With("error", pkg::recovery::CrashText(std::current_exception()))
            .Error("panic from watching events goroutine");
      }
    }));
  }
  // Started after the loop, since it walks watchers_ without a lock. It closes events_ only once
  // no watcher can send any more, and the close ends forward when the watchers finish by
  // themselves. The handler closes it too, so that the forwarder is not left waiting.
  closer_ = std::jthread([this] {
    pkg::recovery::SetThreadName("k8s-events close");
    try {
      for (auto& t : watchers_) t.join();
      events_.Close();
    } catch (...) {
      logger_.Warn(pkg::recovery::StackTrace());
      logger_.With("error", pkg::recovery::CrashText(std::current_exception()))
          .Error("panic from closing event channel goroutine");
      events_.Close();
    }
  });
  forwarder_ = std::jthread([this] {
    pkg::recovery::SetThreadName("k8s-events fwd");
    try {
      forward();
    } catch (...) {
      logger_.Warn(pkg::recovery::StackTrace());
      logger_.With("error", pkg::recovery::CrashText(std::current_exception()))
          .Error("panic from reading events goroutine");
    }
  });
}

// Offers an error to Start. False means that the collection ended before Start took it; without
// those two other cases a watcher could block here for good.
bool KubernetesEvents::hand(pkg::sync::Channel<Error>& errors, Error e) {
  bool sent = false;
  pkg::sync::Select().Send(errors, std::move(e), &sent).Closed(plgCtx_.Done()).Closed(stop_).Run();
  return sent;
}

bool KubernetesEvents::stopping() const { return plgCtx_.IsDone() || stop_.IsClosed(); }

// Tries to open the filter's watch again until it works, the collection stops or reopen_for_ is
// used up. With `gone` the old resource version is dropped, and a watch_only filter lists anew
// into `listed`; otherwise the watch resumes from the version in `options`.
Result<std::shared_ptr<pkg::k8s::Watch>> KubernetesEvents::reopen(Filter& filter, json& options,
                                                                  bool gone,
                                                                  std::vector<json>* listed) {
  const std::string& ns = filter.Namespace;
  const auto give_up = std::chrono::steady_clock::now() + reopen_for_;
  auto pause = kFirstReopenPause;
  for (;;) {
    Result<std::shared_ptr<pkg::k8s::Watch>> again = Fail("");
    // A try can list and then fail to open the watch; clearing keeps its items from being passed
    // on twice.
    listed->clear();
    if (gone) {
      options.erase("resourceVersion");
      again = client_->GetEventsWatcher(ns, &options, filter.WatchOnly, listed);
    } else {
      // False skips the list even for a watch_only filter, because a new list would move the
      // starting point past the events missed meanwhile.
      again = client_->GetEventsWatcher(ns, &options, false, nullptr);
    }
    if (again || stopping()) return again;
    // The version may turn out to be expired only now. The next try follows without a pause, and
    // `gone` stays true, so this branch runs once at most.
    if (!gone && again.error().Is(pkg::k8s::kGone)) {
      gone = true;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) return again;
    // The last pause is cut to the time left, so one more try runs at the deadline. With 3 s
    // allowed and tries that fail at once, they fall at about 0, 0.5, 1.5 and 3 s.
    const auto wait = std::min<std::chrono::steady_clock::duration>(pause, give_up - now);
    logger_.WithError(again.error())
        .With("filter-namespace", ns)
        .With("retry_in", std::chrono::duration_cast<std::chrono::nanoseconds>(wait))
        .Warn("k8s events watch not reopened; trying again");
    // Run gives the position of the case that fired, counted from 0, so anything but 2 means that
    // the collection is ending.
    if (pkg::sync::Select().Closed(plgCtx_.Done()).Closed(stop_).After(wait).Run() != 2) {
      return again;
    }
    pause = std::min(pause * 2, kLongestReopenPause);
  }
}

// Runs one filter's watch until the collection ends. The place to resume from is kept in the
// filter's own options under "resourceVersion": a list sets it and each event moves it on. A first
// open that fails is reported at once, without another try; later losses are reported only after
// reopen gives up.
void KubernetesEvents::watch(Filter& filter, pkg::sync::Channel<Error> errors) {
  // A filter without options is watched with empty list options.
  json& options = filter.Options ? *filter.Options : filter.Options.emplace(json::object());
  const std::string& ns = filter.Namespace;
  auto w = client_->GetEventsWatcher(ns, &options, filter.WatchOnly, nullptr);
  if (!w) {
    logger_.WithError(w.error()).With("filter-namespace", ns).Debug("watch not opened");
    hand(errors, Errorf("unable to create events watcher for namespace {}", ns));
    return;
  }
  std::shared_ptr<pkg::k8s::Watch> watch = *std::move(w);
  logger_.With("filter-namespace", ns).Info("Starting k8s events pump");
  auto opened = std::chrono::steady_clock::now();
  bool gone = false;
  bool end = false;
  // The events that go to the forwarder together; handed over before the watch is waited on
  // again, so none waits behind a quiet watch.
  std::vector<json> batch;
  auto pass = [&](json object) { batch.push_back(std::move(object)); };
  // False once the collection ends.
  auto flush = [&] {
    if (batch.empty()) return true;
    bool sent = false;
    pkg::sync::Select()
        .SendBatch(events_, &batch, 0, &sent)
        .Closed(plgCtx_.Done())
        .Closed(stop_)
        .Run();
    // An unsent batch is dropped as well, since the collection is ending.
    batch.clear();
    return sent;
  };
  std::vector<json> listed;
  std::optional<pkg::k8s::WatchEvent> ev;
  while (!end) {
    // What the watch has ready joins the batch; only a quiet watch is waited on.
    ev.reset();
    // A full batch skips the read and leaves `ev` empty, so the flush below comes before anything
    // more is taken from the watch.
    if (batch.size() < kWatchBatch) {
      if (auto ready = watch->ResultChan().TryRecv()) ev = std::move(ready);
    }
    if (!ev) {
      if (!flush()) break;
      const int which = pkg::sync::Select()
                            .Closed(plgCtx_.Done())
                            .Closed(stop_)
                            .Recv(watch->ResultChan(), &ev)
                            .Run();
      if (which != 2) break;
    }
    // Still empty after the wait means that the channel was closed, not that the watch is quiet.
    if (!ev) {
      // The server ended the stream: open it again from the last resource version seen, or
      // after a 410 from a new list (watch only) or from the start.
      if (auto reason = watch->EndReason(); !reason.empty()) {
        logger_.With("filter-namespace", ns).With("reason", reason).Warn("k8s events watch ended");
      }
      watch->Stop();
      // Counted from the opening, so only short-lived watches wait: with a pause of 1000 ms, one
      // that ended after 200 ms waits 800 ms more, and one that ran for a minute is opened again
      // at once.
      const auto next = opened + reopen_pause_;
      if (pkg::sync::Select().Closed(plgCtx_.Done()).Closed(stop_).Until(next).Run() != 2) break;
      // Copied before reopen, which after a 410 erases this entry or replaces it with the new
      // list's version.
      const std::string seen = options.value("resourceVersion", std::string());
      auto again = reopen(filter, options, gone, &listed);
      if (!again && stopping()) break;
      if (!again) {
        logger_.WithError(again.error()).With("filter-namespace", ns).Debug("watch not reopened");
        hand(errors, Errorf("event collection ended because k8s events channel for namespace {} "
                            "is closed",
                            ns));
        return;
      }
      gone = false;
      watch = *std::move(again);
      opened = std::chrono::steady_clock::now();
      // A new list after a 410 holds what changed while the watch was gone: what is newer than
      // the last event seen goes on, oldest first, since the new watch starts after the list.
      for (json& item : Newer(std::move(listed), seen)) {
        if (!IsEvent(item)) continue;
        pass(std::move(item));
        if (batch.size() >= kWatchBatch && !flush()) {
          // The break leaves only the inner loop; `end` carries the stop to the outer one.
          end = true;
          break;
        }
      }
      listed.clear();
      continue;
    }
    // Only remembered here: the error's status object fails IsEvent below, and the watch is opened
    // again once the server closes the stream.
    if (IsGone(*ev)) {
      gone = true;
      logger_.With("filter-namespace", ns)
          .With("reason", ErrorText(*ev))
          .Debug("k8s events watch expired");
    }
    if (!IsEvent(ev->object)) {
      logger_.Error("Could not cast object to event");
      continue;
    }
    // The version has to be read before pass moves the object away.
    const json& md = ev->object["metadata"];
    if (auto it = md.find("resourceVersion"); it != md.end() && it->is_string()) {
      options["resourceVersion"] = *it;
    }
    pass(std::move(ev->object));
  }
  logger_.With("filter-namespace", ns).Info("Closed k8s events pump");
  watch->Stop();
}

// Runs on the single forwarder thread until events_ is closed or the collection stops. An event
// that cannot be encoded or added is logged and skipped, so those after it still go out.
void KubernetesEvents::forward() {
  // The tags are the same for every event and never changed by the metric's modifier.
  const auto tags = std::make_shared<plugin::TagMap>(plugin::TagMap{{"source", kPluginName}});
  bool ended = false;
  while (!ended) {
    std::optional<std::vector<json>> events;
    const int which =
        pkg::sync::Select().Closed(plgCtx_.Done()).Closed(stop_).RecvBatch(events_, &events).Run();
    if (which != 2) break;
    // No batch means that events_ was closed, which happens after the watchers have ended.
    if (!events) return;
    for (json& ev : *events) {
      // The end of the task drops what is still queued, as it ends a watcher's wait to hand over.
      if (stopping()) {
        ended = true;
        break;
      }
      auto text = EncodeEvent(ev);
      if (!text) {
        logger_.Errorf("Could not marshal event {}", ev.dump());
        continue;
      }
      // IsEvent has made sure that metadata is an object. An event without a namespace is filed
      // under an empty one.
      const std::string ns = ev["metadata"].value("namespace", std::string());
      if (auto r = plgCtx_.AddMetric(senders::K8sEventsNamespace(ns), *std::move(text),
                                     {plugin::MetricTags(tags)});
          !r) {
        log::Entry().WithError(r.error()).Warn("Adding metric failed");
      }
    }
  }
  logger_.Debug("Event collection ended");
}

// The plugin
// ----------------------------------------------------------------------------------------

Result<void> Collector::PluginDefinition(plugin::CollectorDefinition& def) {
  def.DefineGroup("namespace", "is the name to organize your cluster’s resources");
  def.DefineMetric(senders::kK8sEventsMetric, "", true, senders::kK8sEventsDescription);
  return def.DefineExampleConfig(exampleConfig());
}

// StreamingCollect reads the configuration back from the context and fails if none was stored here
// first.
Result<void> Collector::Load(plugin::Context& ctx) {
  auto cfg = ParseConfiguration(ctx.RawConfig());
  if (!cfg) return Failf("can't unmarshal provided configuration: {}", cfg.error().Text());
  ctx.Store(kConfigKey, std::make_shared<Configuration>(*std::move(cfg)));
  return {};
}

Result<void> Collector::StreamingCollect(plugin::CollectContext& ctx) {
  const log::Entry lg = ctx.Logger().With("function", "StreamingCollect");
  std::shared_ptr<Configuration> cfg;
  if (auto r = ctx.LoadTo(kConfigKey, &cfg); !r) {
    lg.WithError(r.error()).Error("can't load configuration data from context");
    return r;
  }
  if (!cfg) return Fail("k8s configuration is nil");
  auto proxy = NewAPIProxy(cfg->InCluster, cfg->KubeConfigPath, options_);
  if (!proxy) {
    lg.WithError(proxy.error()).Error("can't create k8s client");
    return Unexpected(proxy.error());
  }
  auto events = std::make_shared<KubernetesEvents>(cfg, ctx, *proxy, options_.reopen_pause,
                                                   options_.reopen_for);
  // Stored before Start, which blocks until the collection ends. The context's pointer can keep
  // the object beyond this call, but Start has joined its threads by then.
  ctx.Store(kServiceKey, events);
  auto r = events->Start();
  return r;
}

// Stops nothing, as the threads were joined before Start returned. A collection that cannot be
// found is only logged, and the result is success either way.
Result<void> Collector::Unload(plugin::Context& ctx) {
  std::shared_ptr<KubernetesEvents> events;
  auto r = ctx.LoadTo(kServiceKey, &events);
  if (!r || !events) {
    log::Entry lg = log::Entry();
    if (!r) lg = lg.WithError(r.error());
    lg.Error("Can't load configuration data from context");
  }
  return {};
}

}  // namespace zelk::plugins::logs::k8sevents
