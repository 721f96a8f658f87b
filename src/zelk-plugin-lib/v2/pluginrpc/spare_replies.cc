#include "zelk-plugin-lib/v2/pluginrpc/spare_replies.h"

#include <mutex>
#include <utility>
#include <vector>

namespace zelk::plugin_lib::v2::pluginrpc {
namespace {

using ::pluginrpc::CollectResponse;
using ::pluginrpc::PublishRequest;

template <typename M>
struct Spares {
  std::mutex mu;
  std::vector<std::unique_ptr<M>> kept;
};

template <typename M>
Spares<M>& TheSpares() {
  // Never destroyed: readers may give messages back while the process exits.
  static Spares<M>* spares = new Spares<M>();
  return *spares;
}

template <typename M>
std::unique_ptr<M> Take() {
  Spares<M>& s = TheSpares<M>();
  {
    std::lock_guard lock(s.mu);
    if (!s.kept.empty()) {
      auto message = std::move(s.kept.back());
      s.kept.pop_back();
      return message;
    }
  }
  return std::make_unique<M>();
}

template <typename M>
void Keep(M&& spent) {
  if (spent.GetArena() != nullptr || spent.metric_set_size() > kSpareCollectResponseMetrics) {
    return;
  }
  Spares<M>& s = TheSpares<M>();
  {
    std::lock_guard lock(s.mu);
    if (s.kept.size() >= kSpareCollectResponses) return;
  }
  // Both on the heap: the move swaps the objects over.
  auto message = std::make_unique<M>(std::move(spent));
  // Clearing a metric frees its value, time and tag entries; the metrics are taken out, cleared
  // with their value and time kept empty and their tag table kept whole (SetTags reuses its
  // entries), and handed back as the set's cleared objects for add_metric_set.
  auto* set = message->mutable_metric_set();
  std::vector<::pluginrpc::Metric*> metrics;
  metrics.reserve(static_cast<size_t>(set->size()));
  while (!set->empty()) metrics.push_back(set->ReleaseLast());
  message->Clear();
  for (::pluginrpc::Metric* m : metrics) {
    ::pluginrpc::MetricValue* value = m->has_value() ? m->release_value() : nullptr;
    ::pluginrpc::Time* time = m->has_timestamp() ? m->release_timestamp() : nullptr;
    google::protobuf::Map<std::string, std::string> tags;
    if (!m->tags().empty()) tags.swap(*m->mutable_tags());
    m->Clear();
    if (!tags.empty()) m->mutable_tags()->swap(tags);
    if (value != nullptr) {
      value->Clear();
      m->set_allocated_value(value);
    }
    if (time != nullptr) {
      time->Clear();
      m->set_allocated_timestamp(time);
    }
    set->AddCleared(m);
  }
  std::lock_guard lock(s.mu);
  if (s.kept.size() < kSpareCollectResponses) s.kept.push_back(std::move(message));
}

}  // namespace

std::unique_ptr<CollectResponse> TakeSpareCollectResponse() { return Take<CollectResponse>(); }

void KeepSpareCollectResponse(CollectResponse&& spent) { Keep(std::move(spent)); }

std::unique_ptr<PublishRequest> TakeSparePublishRequest() { return Take<PublishRequest>(); }

void KeepSparePublishRequest(PublishRequest&& spent) { Keep(std::move(spent)); }

}  // namespace zelk::plugin_lib::v2::pluginrpc
