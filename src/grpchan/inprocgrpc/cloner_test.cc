/*
 * Checks that copies are deep, that unusable arguments come back as errors with exact texts, and
 * that `Take` moves an owned clone instead of copying it. Generated plugin messages serve as
 * samples and are compared field by field, while addresses show whether storage is shared or
 * moved.
 */
#include "grpchan/inprocgrpc/cloner.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <google/protobuf/message.h>

#include "testing/pluginrpc/fake_plugin.h"
#include "zelk-plugin-lib/v2/pluginrpc/plugin_v2.pb.h"

namespace zelk::grpchan::inprocgrpc {
namespace {

TEST(ClonerTest, CopiesAreDeepAndOfTheSameType) {
  const ::pluginrpc::Metric m = testing::pluginrpc::MakeMetric(3);
  auto clone = CloneMessage(&m);
  ASSERT_TRUE(clone);
  EXPECT_NE(clone->get(), &m);
  EXPECT_EQ((*clone)->GetDescriptor(), m.GetDescriptor());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(**clone, m));

  ::pluginrpc::Metric dst;
  // Old contents that the copy must remove, not merge with: a merge would leave two namespace
  // elements.
  dst.set_unit("old");
  dst.add_namespace_()->set_value("stale");
  ASSERT_TRUE(CopyMessage(&dst, &m));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(dst, m));
  // Changes a nested element, since a shallow copy would show only there and not in the top-level
  // fields.
  dst.mutable_namespace_(0)->set_value("changed");
  EXPECT_EQ(m.namespace_(0).value(), "zelk");
  EXPECT_TRUE(CopyMessage(&dst, &dst));
}

TEST(ClonerTest, MissingAndMismatchedMessagesAreErrors) {
  ::pluginrpc::PingResponse ping;
  ::pluginrpc::KillResponse kill;
  // The calls run while the table is built; the loop only compares their results.
  const struct {
    Result<> got;
    std::string text;
  } cases[] = {
      {CopyMessage(&ping, nullptr),
       "value to copy is not a proto.Message: <nil>; use a custom cloner"},
      {CopyMessage(nullptr, &ping),
       "destination for copy is not a proto.Message: <nil>; use a custom cloner"},
      {CopyMessage(&kill, &ping),
       "cannot copy a message of type pluginrpc.PingResponse into one of type "
       "pluginrpc.KillResponse"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Text(), c.text);
  }
  auto none = CloneMessage(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "value to clone is not a proto.Message: <nil>; use a custom cloner");
}

TEST(ClonerTest, TakeSwapsAnOwnedCloneInAndKeepsItOnFailure) {
  const ProtoCloner cloner;
  const ::pluginrpc::CollectResponse chunk = testing::pluginrpc::MakeChunks(5, 5)[0];
  auto clone = cloner.Clone(&chunk);
  ASSERT_TRUE(clone);
  // Remembers where the clone's first metric lives. A swap keeps that address, a copy would not.
  const auto* first_metric =
      &static_cast<::pluginrpc::CollectResponse*>(clone->get())->metric_set(0);

  ::pluginrpc::PingResponse wrong;
  // The type mismatch must leave the clone in place, as the next `Take` uses it again.
  ASSERT_FALSE(cloner.Take(&wrong, *clone));
  ASSERT_NE(*clone, nullptr);

  ::pluginrpc::CollectResponse dst;
  // Must be gone after the swap, which replaces the whole contents of `dst`.
  dst.add_warnings()->set_message("old");
  ASSERT_TRUE(cloner.Take(&dst, *clone));
  EXPECT_EQ(*clone, nullptr);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(dst, chunk));
  // Nothing was copied: the metrics are the clone's own.
  EXPECT_EQ(&dst.metric_set(0), first_metric);
}

}  // namespace
}  // namespace zelk::grpchan::inprocgrpc
