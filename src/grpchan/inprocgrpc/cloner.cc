/*
 * Copies protobuf messages and reports null or mismatched ones as errors before protobuf sees
 * them. `CopyMessage` and `CloneMessage` do the checks and the copying; `ProtoCloner` forwards to
 * them, and its `Take` moves a clone's contents where it can.
 */
#include "grpchan/inprocgrpc/cloner.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace zelk::grpchan::inprocgrpc {

namespace {

// Compares descriptors by address, so types of the same name from different descriptor pools count
// as different.
Result<> SameType(const Message& dst, const Message& src) {
  if (dst.GetDescriptor() == src.GetDescriptor()) return {};
  return Failf("cannot copy a message of type {} into one of type {}",
               src.GetDescriptor()->full_name(), dst.GetDescriptor()->full_name());
}

}  // namespace

Result<> Cloner::Take(Message* dst, std::unique_ptr<Message>& clone) const {
  return Copy(dst, clone.get());
}

Result<> CopyMessage(Message* dst, const Message* src) {
  if (src == nullptr)
    return Fail("value to copy is not a proto.Message: <nil>; use a custom cloner");
  if (dst == nullptr) {
    return Fail("destination for copy is not a proto.Message: <nil>; use a custom cloner");
  }
  // Comes after the null checks, so two null pointers are an error and not a copy onto itself.
  if (dst == src) return {};
  if (auto same = SameType(*dst, *src); !same) return same;
  dst->CopyFrom(*src);
  return {};
}

Result<std::unique_ptr<Message>> CloneMessage(const Message* m) {
  if (m == nullptr)
    return Fail("value to clone is not a proto.Message: <nil>; use a custom cloner");
  std::unique_ptr<Message> copy(m->New());
  copy->CopyFrom(*m);
  return copy;
}

Result<std::unique_ptr<Message>> ProtoCloner::Clone(const Message* m) const {
  return CloneMessage(m);
}

Result<> ProtoCloner::Copy(Message* dst, const Message* src) const { return CopyMessage(dst, src); }

Result<> ProtoCloner::Take(Message* dst, std::unique_ptr<Message>& clone) const {
  // The null cases go through `CopyMessage` just to give the same error texts.
  if (clone == nullptr) return CopyMessage(dst, nullptr);
  if (dst == nullptr) return CopyMessage(nullptr, clone.get());
  if (auto same = SameType(*dst, *clone); !same) return same;
  // Both live on the heap, so the swap moves pointers and copies nothing.
  if (dst->GetArena() == nullptr && clone->GetArena() == nullptr) {
    dst->GetReflection()->Swap(dst, clone.get());
  } else {
    dst->CopyFrom(*clone);
  }
  // After a swap the clone holds the old contents of `dst`, which are freed here.
  clone.reset();
  return {};
}

const Cloner& DefaultCloner() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static const ProtoCloner* cloner = new ProtoCloner();
  return *cloner;
}

}  // namespace zelk::grpchan::inprocgrpc
