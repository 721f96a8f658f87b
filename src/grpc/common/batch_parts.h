// The parts that the metric messages of one batch share when they live on an arena. A batch of
// metrics mostly repeats the namespace elements of the metric before it and the instants of its
// times; on an arena every message and text costs an allocation and a clean-up entry, so an
// element message equal to the previous metric's at the same position, or a time message of the
// same instant, is made once and pointed to by every metric that has it. The encoded bytes are
// the same as when every metric owns its parts. On the heap a message owns its parts and nothing
// is shared.
//
//   BatchParts<::rpc::Metric> parts(out);          // out: the list of a request on an arena
//   for (const auto& m : metrics) {
//     ::rpc::Metric* msg = parts.Add();
//     parts.WriteNamespace(*m->HeldNamespace(), msg);
//     msg->unsafe_arena_set_allocated_timestamp(parts.Time(t, WriteTime<::rpc::Time>));
//   }
//
// A list written this way is read, encoded and freed with its arena, or cleared and filled again
// through a BatchParts (which then takes fresh messages); its messages are never changed in place,
// since a change to one shared part shows in every metric that points to it.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "pkg/timefmt/timefmt.h"

namespace zelk::grpc::common {

template <typename MetricMsg>
class BatchParts {
 public:
  using ElementMsg = std::remove_pointer_t<decltype(std::declval<MetricMsg&>().add_namespace_())>;
  using TimeMsg = std::remove_pointer_t<decltype(std::declval<MetricMsg&>().mutable_timestamp())>;

  explicit BatchParts(google::protobuf::RepeatedPtrField<MetricMsg>* list)
      : list_(list), arena_(list->GetArena()) {}

  // Whether the list lives on an arena, so that its metrics share parts.
  bool shared() const { return arena_ != nullptr; }

  // The next metric message of the list. On an arena it is always a fresh one: a cleared message
  // kept for reuse may still hold parts that other messages point to.
  MetricMsg* Add() {
    if (arena_ == nullptr || list_->ClearedCount() == 0) return list_->Add();
    auto* m = google::protobuf::Arena::CreateMessage<MetricMsg>(arena_);
    list_->UnsafeArenaAddAllocated(m);
    return m;
  }

  // Takes the last message off the list after a failed write. Clearing it, as RemoveLast does,
  // would clear the parts it shares with the messages before it.
  void DropLast() {
    if (arena_ == nullptr) {
      list_->RemoveLast();
    } else {
      list_->UnsafeArenaReleaseLast();
    }
  }

  // Appends one element message per element (anything with the texts Value, Description and
  // Name), the one of the previous metric at the same position when its texts are the same.
  // Empty texts are left unset. Only on an arena.
  template <typename Elements>
  void WriteNamespace(const Elements& ns, MetricMsg* out) {
    auto* field = out->mutable_namespace_();
    field->Reserve(static_cast<int>(ns.size()));
    size_t i = 0;
    for (const auto& e : ns) {
      if (i < elements_.size() && Same(e, *elements_[i])) {
        field->UnsafeArenaAddAllocated(elements_[i]);
      } else {
        ElementMsg* msg = field->Add();
        if (!e.Value.empty()) msg->set_value(e.Value);
        if (!e.Description.empty()) msg->set_description(e.Description);
        if (!e.Name.empty()) msg->set_name(e.Name);
        if (i < elements_.size()) {
          elements_[i] = msg;
        } else {
          elements_.push_back(msg);
        }
      }
      ++i;
    }
  }

  // A time message of `t` on the arena, written by `write(t, msg)`; the same message for the
  // same instant as one of the two made last. Only on an arena.
  template <typename Write>
  TimeMsg* Time(pkg::timefmt::TimePoint t, Write&& write) {
    for (auto& [at, msg] : times_) {
      if (msg != nullptr && at == t) return msg;
    }
    auto& slot = times_[next_time_];
    next_time_ ^= 1;
    slot = {t, google::protobuf::Arena::CreateMessage<TimeMsg>(arena_)};
    write(t, slot.second);
    return slot.second;
  }

 private:
  template <typename Element>
  static bool Same(const Element& e, const ElementMsg& msg) {
    return e.Value == msg.value() && e.Name == msg.name() && e.Description == msg.description();
  }

  google::protobuf::RepeatedPtrField<MetricMsg>* list_;
  google::protobuf::Arena* arena_;
  std::vector<ElementMsg*> elements_;
  std::pair<pkg::timefmt::TimePoint, TimeMsg*> times_[2] = {};
  int next_time_ = 0;
};

}  // namespace zelk::grpc::common
