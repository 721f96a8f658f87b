// Arenas for messages that carry a batch of metrics, on both sides of a plugin call.
//
// A batch of thousands of metrics takes megabytes of arena: the default blocks of 8 KiB made such
// a call spend its time asking for blocks, so these arenas grow from 16 KiB to blocks of 1 MiB,
// and their blocks are kept for the next call (pkg/blockcache), which would otherwise fault in
// fresh pages for each of them.
//
//   google::protobuf::Arena arena(BatchArenaOptions());
//   auto* reply = google::protobuf::Arena::CreateMessage<rpc::MetricsReply>(&arena);
//
//   ArenaMessages<rpc::MetricsArg, rpc::MetricsReply> messages;   // outlives the server
//   service.SetMessageAllocatorFor_CollectMetrics(&messages);
#pragma once

#include <google/protobuf/arena.h>
#include <grpcpp/support/message_allocator.h>

namespace zelk::grpc::common {

google::protobuf::ArenaOptions BatchArenaOptions();

// Request and reply of one callback call on an arena of their own (BatchArenaOptions); the
// framework releases both once the reply has been sent.
template <typename Request, typename Reply>
class ArenaMessages final : public ::grpc::MessageAllocator<Request, Reply> {
 public:
  ::grpc::MessageHolder<Request, Reply>* AllocateMessages() override { return new Holder(); }

 private:
  class Holder final : public ::grpc::MessageHolder<Request, Reply> {
   public:
    Holder() : arena_(BatchArenaOptions()) {
      this->set_request(google::protobuf::Arena::CreateMessage<Request>(&arena_));
      this->set_response(google::protobuf::Arena::CreateMessage<Reply>(&arena_));
    }
    void Release() override { delete this; }

   private:
    google::protobuf::Arena arena_;
  };
};

}  // namespace zelk::grpc::common
