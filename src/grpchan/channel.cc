/*
 * Supplies the fallbacks for stream ends whose transport has no special handling: local sends go
 * to owned sends, those to SendMsg, and local receives to RecvMsg.
 */
#include "grpchan/channel.h"

#include <google/protobuf/message.h>

#include <utility>

#include "grpchan/status.h"

namespace zelk::grpchan {

// The message is freed on return, so SendMsg must not keep the pointer.
Result<> ClientStream::SendMsgOwned(std::unique_ptr<Message> m) { return SendMsg(m.get()); }

Result<> ServerStream::SendMsgOwned(std::unique_ptr<Message> m) { return SendMsg(m.get()); }

namespace {

Error LocalRefused() {
  return StatusError(Code::kInternal, "local payload on a stream that does not take them");
}

}  // namespace

Result<> ClientStream::SendMsgLocal(std::unique_ptr<Message> m,
                                    std::unique_ptr<LocalPayload> local) {
  // Refused before anything is sent, so the message is dropped along with its payload.
  if (local != nullptr) return Fail(LocalRefused());
  return SendMsgOwned(std::move(m));
}

Result<> ClientStream::RecvMsgLocal(Message* m, std::unique_ptr<LocalPayload>* local) {
  // Cleared first, so a payload from an earlier receive does not linger, even if this one fails.
  local->reset();
  return RecvMsg(m);
}

Result<> ServerStream::SendMsgLocal(std::unique_ptr<Message> m,
                                    std::unique_ptr<LocalPayload> local) {
  if (local != nullptr) return Fail(LocalRefused());
  return SendMsgOwned(std::move(m));
}

Result<> ServerStream::RecvMsgLocal(Message* m, std::unique_ptr<LocalPayload>* local) {
  local->reset();
  return RecvMsg(m);
}

}  // namespace zelk::grpchan
