#include "grpchan/channel.h"

#include <google/protobuf/message.h>

namespace zelk::grpchan {

Result<> ClientStream::SendMsgOwned(std::unique_ptr<Message> m) { return SendMsg(m.get()); }

Result<> ServerStream::SendMsgOwned(std::unique_ptr<Message> m) { return SendMsg(m.get()); }

}  // namespace zelk::grpchan
