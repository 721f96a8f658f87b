// Collect replies and publish requests kept for reuse within one process. A message that crossed
// the in-process channel is spent by its reader once the metrics are taken out of it; cleared, it
// still holds its metric, namespace and text objects, which the next message built in the process
// fills again instead of allocating them, and the reader frees nothing per metric.
//
//   auto reply = TakeSpareCollectResponse();     // cleared, or new when none is kept
//   ... fill *reply, send std::move(*reply) ...
//
//   // reader, after moving the metrics' texts out:
//   KeepSpareCollectResponse(std::move(received));
//
// The publish direction does the same with TakeSparePublishRequest (the daemon's publisher
// client) and KeepSparePublishRequest (the plugin's publishing service).
//
// All calls are safe from any thread. At most a few messages of a bounded size are kept, so what
// the process holds for reuse stays small whatever the batches' sizes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "zelk-plugin-lib/v2/pluginrpc/plugin_v2.pb.h"

namespace zelk::plugin_lib::v2::pluginrpc {

// Messages kept at most of each kind, and the metrics a message may hold to be kept.
inline constexpr size_t kSpareCollectResponses = 8;
inline constexpr int kSpareCollectResponseMetrics = 1000;

// A cleared reply on the heap: a kept one when there is one, else a new one. A metric added to it
// may come with an empty value and time already set, and with the tags of an earlier fill: the
// caller sets all three, as every conversion to the protocol does (the tags with SetTags).
std::unique_ptr<::pluginrpc::CollectResponse> TakeSpareCollectResponse();

// Clears `spent` and keeps it for TakeSpareCollectResponse, unless enough are kept, it lives on
// an arena or it holds more metrics than a kept reply may.
void KeepSpareCollectResponse(::pluginrpc::CollectResponse&& spent);

// The same for publish requests: a cleared request on the heap (its task id empty), whose added
// metrics may come with an empty value and time and an earlier fill's tags already set.
std::unique_ptr<::pluginrpc::PublishRequest> TakeSparePublishRequest();
void KeepSparePublishRequest(::pluginrpc::PublishRequest&& spent);

// Tables of at most this many tags are searched by walking them (FindTag).
inline constexpr size_t kWalkedTags = 8;

// The entry of `table` (a map of texts) with the key `key`, or its end. The few tags of a metric
// are found faster by a walk that compares a key's bytes only when its length matches than by a
// search that compares each key it passes in full or by hashing `key`. Always inlined: a call
// per key would cost about as much as the walk.
template <typename Table>
[[gnu::always_inline]] inline auto FindTag(Table& table, const std::string& key)
    -> decltype(table.begin()) {
  if (table.size() > kWalkedTags) return table.find(key);
  auto it = table.begin();
  while (it != table.end() && it->first != key) ++it;
  return it;
}

// Makes a message's tag table hold exactly the pairs of `from` (a map of texts), copying them or
// (kMove) moving them out of `from`. When the table holds the same keys already, as a metric of a
// spare message refilled with the tags of the metric before usually does, only the values are set
// (moved ones leave their keys in `from`) and nothing is allocated; otherwise the table is filled
// anew (moving leaves `from` empty).
template <bool kMove, typename From>
void SetTags(google::protobuf::Map<std::string, std::string>& tags, From& from) {
  bool same = static_cast<size_t>(tags.size()) == from.size();
  if constexpr (kMove) {
    // Nothing may be moved before every key is known to be there: a table filled anew takes the
    // pairs whole.
    if (same && !tags.empty()) {
      for (const auto& [k, v] : from) {
        if (tags.find(k) == tags.end()) {
          same = false;
          break;
        }
      }
    }
    if (same) {
      for (auto& [k, v] : from) tags.find(k)->second = std::move(v);
      return;
    }
    tags.clear();
    while (!from.empty()) {
      auto node = from.extract(from.begin());
      tags[std::move(node.key())] = std::move(node.mapped());
    }
  } else {
    // A copy sets each value as its key is found, one lookup per key: should a key be missing,
    // the table is filled anew and the values set so far go with it. A small table is walked
    // through its entries, each found in `from` without hashing it.
    if (same) {
      if (from.size() <= kWalkedTags) {
        for (auto& entry : tags) {
          auto it = FindTag(from, entry.first);
          if (it == from.end()) {
            same = false;
            break;
          }
          entry.second = it->second;
        }
      } else {
        for (const auto& [k, v] : from) {
          auto it = tags.find(k);
          if (it == tags.end()) {
            same = false;
            break;
          }
          it->second = v;
        }
      }
      if (same) return;
    }
    tags.clear();
    for (const auto& [k, v] : from) tags[k] = v;
  }
}

}  // namespace zelk::plugin_lib::v2::pluginrpc
