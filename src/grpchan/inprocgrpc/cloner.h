// How messages cross the in-process channel: as deep copies, never encoded.
//
// `ProtoCloner` copies Protocol Buffers messages field by field. A copy into a message of another
// type is an error, never an abort.
#pragma once

#include <memory>

#include "pkg/errors/errors.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace zelk::grpchan::inprocgrpc {

using Message = ::google::protobuf::Message;

class Cloner {
 public:
  virtual ~Cloner() = default;
  // A new deep copy of `m`.
  virtual Result<std::unique_ptr<Message>> Clone(const Message* m) const = 0;
  // Makes `dst` equal to `src`.
  virtual Result<> Copy(Message* dst, const Message* src) const = 0;
  // Makes `dst` equal to `clone`, a copy nobody else holds. On success the clone is spent (it may
  // be left empty or dropped); on failure it is left as it was. By default a Copy.
  virtual Result<> Take(Message* dst, std::unique_ptr<Message>& clone) const;
};

class ProtoCloner final : public Cloner {
 public:
  Result<std::unique_ptr<Message>> Clone(const Message* m) const override;
  Result<> Copy(Message* dst, const Message* src) const override;
  // Swaps the clone's fields into `dst` instead of copying them.
  Result<> Take(Message* dst, std::unique_ptr<Message>& clone) const override;
};

// The process's ProtoCloner.
const Cloner& DefaultCloner();

// Resets `dst` and merges `src` into it. Fails with "value to copy is not a proto.Message: <nil>;
// use a custom cloner" for a missing source, "destination for copy is not a proto.Message: <nil>;
// use a custom cloner" for a missing destination, and "cannot copy a message of type %s into
// one of type %s" when the two differ in type.
Result<> CopyMessage(Message* dst, const Message* src);
// A deep copy; "value to clone is not a proto.Message: <nil>; use a custom cloner" for none.
Result<std::unique_ptr<Message>> CloneMessage(const Message* m);

}  // namespace zelk::grpchan::inprocgrpc
