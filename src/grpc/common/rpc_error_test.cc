/*
 * Pins the exact wording of RPC errors and code names, using statuses built in place so that no
 * server or channel is needed.
 */
#include "grpc/common/rpc_error.h"

#include <gtest/gtest.h>

namespace zelk::grpc::common {
namespace {

TEST(RPCErrorTest, TextNamesTheCodeAndCarriesTheDescription) {
  struct Case {
    ::grpc::StatusCode code;
    const char* text;
  };
  // The message is the same in each case, so a mismatch between cases points at the code's name.
  const Case cases[] = {
      {::grpc::StatusCode::UNAVAILABLE, "rpc error: code = Unavailable desc = connection refused"},
      {::grpc::StatusCode::DEADLINE_EXCEEDED,
       "rpc error: code = DeadlineExceeded desc = connection refused"},
      {::grpc::StatusCode::CANCELLED, "rpc error: code = Canceled desc = connection refused"},
      {::grpc::StatusCode::UNIMPLEMENTED,
       "rpc error: code = Unimplemented desc = connection refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RPCError(::grpc::Status(c.code, "connection refused")).Text(), c.text);
  }
  // OK is checked through CodeName alone, since RPCError is meant for failed statuses.
  EXPECT_EQ(CodeName(::grpc::StatusCode::OK), "OK");
  EXPECT_EQ(CodeName(::grpc::StatusCode::UNAUTHENTICATED), "Unauthenticated");
}

}  // namespace
}  // namespace zelk::grpc::common
