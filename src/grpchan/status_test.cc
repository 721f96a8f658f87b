#include "grpchan/status.h"

#include <gtest/gtest.h>

#include "pkg/sync/context.h"

namespace zelk::grpchan {
namespace {

TEST(StatusTest, StatusErrorsCarryCodeAndMessageThroughWrapping) {
  const Error err = StatusError(Code::kUnimplemented, "service x not implemented");
  EXPECT_EQ(err.Text(), "rpc error: code = Unimplemented desc = service x not implemented");
  EXPECT_EQ(CodeOf(err), Code::kUnimplemented);
  EXPECT_EQ(MessageOf(err), "service x not implemented");
  EXPECT_TRUE(IsStatus(err));

  const Error wrapped = Wrapf(err, "could not load: {}");
  EXPECT_EQ(CodeOf(wrapped), Code::kUnimplemented);
  EXPECT_EQ(MessageOf(wrapped), "service x not implemented");

  const Error plain("plain");
  EXPECT_EQ(CodeOf(plain), Code::kUnknown);
  EXPECT_EQ(MessageOf(plain), "plain");
  EXPECT_FALSE(IsStatus(plain));

  EXPECT_EQ(CodeOf(StatusError(static_cast<Code>(99), "odd")), Code::kUnknown);
  EXPECT_EQ(CodeName(Code::kDeadlineExceeded), "DeadlineExceeded");
  EXPECT_EQ(CodeName(static_cast<Code>(42)), "Code(42)");
  EXPECT_EQ(StatusErrorf(Code::kInternal, "{} of {}", 1, 2).Text(),
            "rpc error: code = Internal desc = 1 of 2");
}

TEST(StatusTest, ContextErrorsBecomeStatusesAndOthersPass) {
  const Error deadline = TranslateContextError(pkg::sync::DeadlineExceeded());
  EXPECT_EQ(CodeOf(deadline), Code::kDeadlineExceeded);
  EXPECT_EQ(MessageOf(deadline), "context deadline exceeded");
  const Error canceled = TranslateContextError(pkg::sync::Canceled());
  EXPECT_EQ(CodeOf(canceled), Code::kCanceled);
  EXPECT_EQ(MessageOf(canceled), "context canceled");
  // EOF and every other error pass unchanged; a status is not translated twice.
  EXPECT_TRUE(TranslateContextError(Eof()).SameIdentity(Eof()));
  EXPECT_EQ(Eof().Text(), "EOF");
  EXPECT_TRUE(TranslateContextError(canceled).SameIdentity(canceled));
}

}  // namespace
}  // namespace zelk::grpchan
