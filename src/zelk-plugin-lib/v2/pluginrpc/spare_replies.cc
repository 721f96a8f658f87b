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
  // Clearing a metric frees its value, time and tag entries. Instead each metric is taken out,
  // every field but the tags is cleared in place (a field added to Metric is cleared here too),
  // the value and time kept empty and the tag table whole (SetTags reuses its entries), and it
  // goes back at once as one of the set's cleared objects for add_metric_set; the message's own
  // fields are cleared last, when the set holds none.
  auto* set = message->mutable_metric_set();
  const google::protobuf::Reflection* reflection = ::pluginrpc::Metric::GetReflection();
  while (!set->empty()) {
    ::pluginrpc::Metric* m = set->ReleaseLast();
    m->mutable_namespace_()->Clear();
    m->clear_description();
    m->clear_unit();
    m->clear_type();
    if (m->has_value()) m->mutable_value()->Clear();
    if (m->has_timestamp()) m->mutable_timestamp()->Clear();
    // Fields of a newer peer that a network reply carried.
    if (!reflection->GetUnknownFields(*m).empty()) reflection->MutableUnknownFields(m)->Clear();
    set->AddCleared(m);
  }
  message->Clear();
  std::lock_guard lock(s.mu);
  if (s.kept.size() < kSpareCollectResponses) s.kept.push_back(std::move(message));
}

}  // namespace

std::unique_ptr<CollectResponse> TakeSpareCollectResponse() { return Take<CollectResponse>(); }

void KeepSpareCollectResponse(CollectResponse&& spent) { Keep(std::move(spent)); }

std::unique_ptr<PublishRequest> TakeSparePublishRequest() { return Take<PublishRequest>(); }

void KeepSparePublishRequest(PublishRequest&& spent) { Keep(std::move(spent)); }

}  // namespace zelk::plugin_lib::v2::pluginrpc
