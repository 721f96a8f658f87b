/*
 * Checks the metadata table, the context slots for metadata and peer, the collecting of call
 * options, credentials that demand a secure transport, and the stream helpers when no call is
 * running. Each test builds its own values and needs no server or channel.
 */
#include "grpchan/metadata.h"

#include <gtest/gtest.h>

#include "grpchan/call_options.h"
#include "grpchan/status.h"
#include "grpchan/transport_stream.h"

namespace zelk::grpchan {
namespace {

namespace sync = pkg::sync;

TEST(MetadataTest, KeysAreLoweredAndJoinsAppendKeyByKey) {
  Metadata a{{"Task-ID", "1"}, {"x", "a"}};
  EXPECT_EQ(a.Get("task-id"), std::vector<std::string>{"1"});
  EXPECT_EQ(a.Get("TASK-ID"), std::vector<std::string>{"1"});
  EXPECT_TRUE(a.Get("none").empty());
  const Metadata joined = Join(a, Metadata{{"x", "b"}, {"y", "c"}});
  EXPECT_EQ(joined.Get("x"), (std::vector<std::string>{"a", "b"}));
  // The keys are task-id, x and y; the second x adds a value, not a key.
  EXPECT_EQ(joined.Len(), 3u);
  a.Set("x", {"z"});
  EXPECT_EQ(a.Get("x"), std::vector<std::string>{"z"});
}

TEST(MetadataTest, ContextsCarryOutgoingIncomingAndPeerSeparately) {
  const sync::Context bg;
  EXPECT_EQ(FromOutgoingContext(bg), nullptr);
  const sync::Context out = NewOutgoingContext(bg, {{"a", "1"}});
  ASSERT_NE(FromOutgoingContext(out), nullptr);
  // The two directions use separate keys, so outgoing metadata does not show up as received.
  EXPECT_EQ(FromIncomingContext(out), nullptr);
  const sync::Context in = NewIncomingContext(out, {{"b", "2"}});
  EXPECT_EQ(FromIncomingContext(in)->Get("b"), std::vector<std::string>{"2"});
  const sync::Context p = NewPeerContext(in, Peer{.addr = Addr{"tcp", "127.0.0.1:1"}});
  EXPECT_EQ(PeerFromContext(p)->addr->address, "127.0.0.1:1");
}

TEST(MetadataTest, CallOptionsCollectTheirPlacesAndTheLastCredentials) {
  Metadata h1, h2, t;
  Peer peer;
  // Header options accumulate, so both tables are registered; the default-constructed CallOption
  // at the end has to be accepted too.
  const CallOptions copts =
      GetCallOptions({HeaderOption(&h1), TrailerOption(&t), HeaderOption(&h2), PeerOption(&peer),
                      MaxCallRecvMsgSize(10), MaxCallSendMsgSize(20), CallOption{}});
  EXPECT_EQ(copts.headers.size(), 2u);
  EXPECT_EQ(copts.max_recv, 10);
  EXPECT_EQ(copts.max_send, 20);
  copts.SetHeaders({{"k", "v"}});
  // One SetHeaders call fills both registered tables.
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(h1.Get("k"), std::vector<std::string>{"v"});
  copts.SetPeer(Peer{.auth_type = "x"});
  EXPECT_EQ(peer.auth_type, "x");
}

TEST(MetadataTest, SecureCredentialsNeverTravelInTheClear) {
  class Token final : public PerRPCCredentials {
   public:
    Result<std::map<std::string, std::string>> GetRequestMetadata(
        const sync::Context&, const std::vector<std::string>&) override {
      return std::map<std::string, std::string>{{"token", "secret"}};
    }
    bool RequireTransportSecurity() const override { return true; }
  };
  const CallOptions copts = GetCallOptions({PerRPCCredsOption(std::make_shared<Token>())});
  // The last argument tells whether the transport is secure: the same credentials fail with
  // kUnauthenticated on false and yield outgoing metadata on true.
  auto insecure = ApplyPerRPCCreds(sync::Context(), copts, "/s/m", false);
  ASSERT_FALSE(insecure);
  EXPECT_EQ(CodeOf(insecure.error()), Code::kUnauthenticated);
  auto secure = ApplyPerRPCCreds(sync::Context(), copts, "/s/m", true);
  ASSERT_TRUE(secure);
  EXPECT_EQ(FromOutgoingContext(*secure)->Get("token"), std::vector<std::string>{"secret"});
}

TEST(MetadataTest, TransportStreamHelpersOutsideACall) {
  const sync::Context bg;
  EXPECT_TRUE(SetHeader(bg, {}));  // nothing to set
  // With something to set, the missing stream matters: the background context holds none, so the
  // call fails with kInternal.
  auto r = SetHeader(bg, {{"a", "1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kInternal);
  EXPECT_EQ(MessageOf(r.error()), "grpc: failed to fetch the stream from the context");
  // Unlike SetHeader, SendHeader fails here even with empty metadata, since there is no stream to
  // mark as sent.
  EXPECT_FALSE(SendHeader(bg, {}));
  EXPECT_FALSE(SetTrailer(bg, {{"a", "1"}}));
  EXPECT_EQ(Method(bg), std::nullopt);
}

}  // namespace
}  // namespace zelk::grpchan
