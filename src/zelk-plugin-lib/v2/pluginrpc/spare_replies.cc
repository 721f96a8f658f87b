#include "zelk-plugin-lib/v2/pluginrpc/spare_replies.h"

#include <mutex>
#include <utility>
#include <vector>

namespace zelk::plugin_lib::v2::pluginrpc {
namespace {

using ::pluginrpc::CollectResponse;

struct Spares {
  std::mutex mu;
  std::vector<std::unique_ptr<CollectResponse>> kept;
};

Spares& TheSpares() {
  // Never destroyed: readers may give replies back while the process exits.
  static Spares* spares = new Spares();
  return *spares;
}

}  // namespace

std::unique_ptr<CollectResponse> TakeSpareCollectResponse() {
  Spares& s = TheSpares();
  {
    std::lock_guard lock(s.mu);
    if (!s.kept.empty()) {
      auto reply = std::move(s.kept.back());
      s.kept.pop_back();
      return reply;
    }
  }
  return std::make_unique<CollectResponse>();
}

void KeepSpareCollectResponse(CollectResponse&& spent) {
  if (spent.GetArena() != nullptr || spent.metric_set_size() > kSpareCollectResponseMetrics) {
    return;
  }
  Spares& s = TheSpares();
  {
    std::lock_guard lock(s.mu);
    if (s.kept.size() >= kSpareCollectResponses) return;
  }
  // Both on the heap: the move swaps the objects over.
  auto reply = std::make_unique<CollectResponse>(std::move(spent));
  // Clearing a metric frees its value and time; the metrics are taken out, cleared with their
  // value and time kept empty, and handed back as the set's cleared objects for add_metric_set.
  auto* set = reply->mutable_metric_set();
  std::vector<::pluginrpc::Metric*> metrics;
  metrics.reserve(static_cast<size_t>(set->size()));
  while (!set->empty()) metrics.push_back(set->ReleaseLast());
  reply->Clear();
  for (::pluginrpc::Metric* m : metrics) {
    ::pluginrpc::MetricValue* value = m->has_value() ? m->release_value() : nullptr;
    ::pluginrpc::Time* time = m->has_timestamp() ? m->release_timestamp() : nullptr;
    m->Clear();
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
  if (s.kept.size() < kSpareCollectResponses) s.kept.push_back(std::move(reply));
}

}  // namespace zelk::plugin_lib::v2::pluginrpc
