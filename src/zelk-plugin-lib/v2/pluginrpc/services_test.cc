// One set of stubs and handlers over two transports: gRPC on 127.0.0.1 and the in-process channel.
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>

#include "grpchan/grpcadapter/client.h"
#include "grpchan/grpcadapter/convert.h"
#include "grpchan/grpcadapter/server.h"
#include "grpchan/inprocgrpc/channel.h"
#include "grpchan/status.h"
#include "grpchan/transport_stream.h"
#include "pkg/rpcutil/rpcutil.h"
#include "testing/pluginrpc/fake_plugin.h"

namespace zelk::plugin_lib::v2::pluginrpc {
namespace {

namespace sync = pkg::sync;
using grpchan::Code;
using testing::pluginrpc::FakePlugin;
using namespace std::chrono_literals;

// The parameter of every TEST_P below: each body runs once per value, so one set of expectations
// covers both transports, and a test branches on GetParam() only where the two are meant to
// differ.
enum class Transport { kTcp, kInProcess };

// A collector plugin (controller and collector services) served over one transport.
class Served {
 public:
  // In-process, the channel is both the registry that holds the handlers and the connection the
  // clients call, so the constructor ends early and server_ stays null. Over TCP the two roles are
  // split: registry_ feeds a real server and channel_ wraps a client connection to it.
  Served(Transport transport, std::shared_ptr<FakePlugin> plugin, bool publisher = false) {
    if (transport == Transport::kInProcess) {
      auto ch = std::make_shared<grpchan::inprocgrpc::Channel>();
      Register(*ch, plugin, publisher);
      channel_ = ch;
      return;
    }
    // The order matters: gRPC takes services only until BuildAndStart, so the handlers go into
    // registry_ and registry_ into the builder before the server is built.
    Register(registry_, plugin, publisher);
    ::grpc::ServerBuilder builder;
    // Asking for port 0 lets the system pick a free one, so parallel test runs do not collide.
    // gRPC writes the chosen number here during BuildAndStart, so it may be read only after that
    // call; it is still 0 when binding failed.
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    registry_.AddTo(builder);
    server_ = builder.BuildAndStart();
    EXPECT_NE(port, 0);
    auto conn = pkg::rpcutil::GetClientConnectionWithCreds("127.0.0.1", port, nullptr);
    EXPECT_TRUE(conn);
    channel_ = grpchan::grpcadapter::NewClientConn(*conn);
  }
  // Shutdown waits for running calls and cancels those still open after five seconds, so a stuck
  // handler cannot hang the test. There is no server to stop in the in-process case.
  ~Served() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 5s);
  }

  const std::shared_ptr<grpchan::Channel>& channel() const { return channel_; }

 private:
  // Takes the registry interface that the in-process channel and the gRPC registry share, which
  // keeps the set of services the same on both transports. The controller is registered either
  // way; `publisher` swaps the collector service for the publisher one.
  static void Register(grpchan::ServiceRegistry& r, const std::shared_ptr<FakePlugin>& plugin,
                       bool publisher) {
    EXPECT_TRUE(RegisterHandlerController(r, plugin));
    EXPECT_TRUE(publisher ? RegisterHandlerPublisher(r, plugin)
                          : RegisterHandlerCollector(r, plugin));
  }

  // Members are destroyed in reverse order: the channel first, then the server, then the registry.
  // Keep the registry declared before the server, because a gRPC server does not own its
  // registered services and they must outlive it.
  grpchan::grpcadapter::ServerRegistry registry_;
  std::unique_ptr<::grpc::Server> server_;
  std::shared_ptr<grpchan::Channel> channel_;
};

// gtest builds a new fixture for each test and parameter, so counters and hooks set on plugin_ do
// not leak from one run into the next.
class TransportTest : public ::testing::TestWithParam<Transport> {
 protected:
  std::shared_ptr<FakePlugin> plugin_ = std::make_shared<FakePlugin>();
};

// gtest appends the returned text to the test name, as in UnaryCallsOfBothServices/Tcp, and
// accepts only letters, digits and underscores there.
std::string Name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kTcp ? "Tcp" : "InProcess";
}

// An empty `message` skips the comparison of texts and leaves only the code checked. The fatal
// assertion leaves this helper alone: the calling test goes on after it.
void ExpectStatus(const Result<>& r, Code code, const std::string& message) {
  ASSERT_FALSE(r.has_value()) << "expected " << grpchan::CodeName(code);
  EXPECT_EQ(grpchan::CodeOf(r.error()), code) << r.error().Text();
  if (!message.empty()) {
    EXPECT_EQ(grpchan::MessageOf(r.error()), message);
  }
}

template <typename T>
void ExpectStatus(const Result<T>& r, Code code, const std::string& message) {
  // Drops the value and keeps only success or the error. The call then picks the non-template
  // overload above, which C++ prefers on an equal match, so the template does not call itself.
  ExpectStatus(r ? Result<>() : Result<>(Fail(r.error())), code, message);
}

TEST_P(TransportTest, UnaryCallsOfBothServices) {
  Served served(GetParam(), plugin_);
  auto controller = NewControllerChannelClient(served.channel());
  auto collector = NewCollectorChannelClient(served.channel());
  const sync::Context bg;
  EXPECT_TRUE(controller->Ping(bg, {}, {}));
  EXPECT_TRUE(controller->Kill(bg, {}, {}));
  LoadCollectorRequest load;
  load.set_task_id("t1");
  load.set_json_config(R"({"a":1})");
  load.add_metric_selectors("/zelk/*");
  EXPECT_TRUE(collector->Load(bg, load, {}));
  InfoRequest info;
  info.set_task_id("t1");
  auto got = collector->Info(bg, info, {});
  ASSERT_TRUE(got) << got.error().Text();
  // The task id comes back as the info text, which shows that the request's content, and not just
  // the call, reached the plugin.
  EXPECT_EQ(got->info(), "t1");
  EXPECT_TRUE(collector->Unload(bg, {}, {}));
  EXPECT_EQ(plugin_->pings.load(), 1);

  // The publisher's Info on a collector plugin is not served.
  auto publisher = NewPublisherChannelClient(served.channel());
  // `served` was built with `publisher` left false, so no publisher service is registered although
  // the plugin object is the same. Only the code is compared.
  ExpectStatus(publisher->Info(bg, info, {}), Code::kUnimplemented, "");
}

TEST_P(TransportTest, CollectOfThreeChunksThenEof) {
  plugin_->chunks = testing::pluginrpc::MakeChunks(250, 100);
  // The raw pointer is deliberate for ownership: the lambda is stored in the plugin itself, so
  // capturing the shared_ptr would make the plugin own itself and never be freed.
  plugin_->on_collect = [plugin = plugin_.get()](const CollectRequest&,
                                                 Collector_CollectServer& s) -> Result<> {
    // The first chunk is given up, the others are sent as kept.
    auto first = plugin->chunks[0];
    if (auto sent = s.Send(std::move(first)); !sent) return sent;
    for (size_t i = 1; i < plugin->chunks.size(); ++i) {
      if (auto sent = s.Send(plugin->chunks[i]); !sent) return sent;
    }
    // Returning success is what ends the stream; the client sees it as Eof on its fourth Recv.
    return {};
  };
  Served served(GetParam(), plugin_);
  auto collector = NewCollectorChannelClient(served.channel());
  CollectRequest req;
  req.set_task_id("t1");
  auto stream = collector->Collect(sync::Context(), req, {});
  ASSERT_TRUE(stream) << stream.error().Text();
  std::vector<int> sizes;
  // 250 metrics in chunks of 100 give three successful reads of 100, 100 and 50. The fourth must
  // fail with Eof exactly, so a broken stream is not mistaken for a finished one.
  for (;;) {
    auto chunk = (*stream)->Recv();
    if (!chunk) {
      EXPECT_TRUE(chunk.error().Is(grpchan::Eof())) << chunk.error().Text();
      break;
    }
    sizes.push_back(chunk->metric_set_size());
    EXPECT_EQ(chunk->metric_set(0).tags().at("region"), "eu-west");
  }
  EXPECT_EQ(sizes, (std::vector<int>{100, 100, 50}));
  // The end is lasting: one more read gives Eof again instead of blocking or returning another
  // error.
  auto after = (*stream)->Recv();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(grpchan::Eof()));
}

TEST_P(TransportTest, PublishWithAndWithoutChunks) {
  Served served(GetParam(), plugin_, /*publisher=*/true);
  auto publisher = NewPublisherChannelClient(served.channel());
  // Closing a stream on which nothing was sent must still bring a reply, with both counts at zero.
  auto empty = publisher->Publish(sync::Context(), {});
  ASSERT_TRUE(empty);
  auto one = (*empty)->CloseAndRecv();
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_EQ(one->warnings_size(), 1);
  EXPECT_EQ(one->warnings(0).message(), "0 metrics in 0 chunks");

  auto stream = publisher->Publish(sync::Context(), {});
  ASSERT_TRUE(stream);
  // Alternates the two Send overloads: of the three chunks the first and third are copied and the
  // second is moved. The request is built inside the loop, so a moved-from one is not sent again.
  bool give_up = false;
  for (const auto& chunk : testing::pluginrpc::MakeChunks(30, 10)) {
    PublishRequest req;
    req.set_task_id("t1");
    *req.mutable_metric_set() = chunk.metric_set();
    // Kept or given up, a chunk goes the same way.
    ASSERT_TRUE(give_up ? (*stream)->Send(std::move(req)) : (*stream)->Send(req));
    give_up = !give_up;
  }
  auto out = (*stream)->CloseAndRecv();
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->warnings(0).message(), "30 metrics in 3 chunks");
}

TEST_P(TransportTest, TextThatIsNotUtf8CrossesOnlyInsideTheProcess) {
  CollectResponse chunk;
  Metric* m = chunk.add_metric_set();
  *m = testing::pluginrpc::MakeMetric(1);
  (*m->mutable_tags())["raw"] = std::string("\xff\xfe", 2);
  plugin_->chunks = {chunk};
  Served served(GetParam(), plugin_);
  auto collector = NewCollectorChannelClient(served.channel());
  auto stream = collector->Collect(sync::Context(), {}, {});
  ASSERT_TRUE(stream);
  auto got = (*stream)->Recv();
  if (GetParam() == Transport::kInProcess) {
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->metric_set(0).tags().at("raw"), std::string("\xff\xfe", 2));
  } else {
    ASSERT_FALSE(got);
    // The failure must be a status and not Eof, or a reader would take the lost chunk for the
    // normal end of the stream.
    EXPECT_FALSE(got.error().Is(grpchan::Eof()));
    EXPECT_TRUE(grpchan::IsStatus(got.error())) << got.error().Text();
  }
}

TEST_P(TransportTest, StatusesMetadataAndDeadlinesLookTheSame) {
  plugin_->on_ping = [](const sync::Context& ctx, const PingRequest&) -> Reply<PingResponse> {
    const grpchan::Metadata* in = grpchan::FromIncomingContext(ctx);
    const std::string task =
        in != nullptr && !in->Get("task-id").empty() ? in->Get("task-id")[0] : "none";
    // Header and trailer are set before the outcome is chosen, so a failed call carries them too;
    // the "bad" round below relies on it.
    EXPECT_TRUE(grpchan::SetHeader(ctx, {{"seen-task", task}}));
    EXPECT_TRUE(grpchan::SetTrailer(ctx, {{"done", "yes"}}));
    EXPECT_EQ(grpchan::Method(ctx), "/pluginrpc.Controller/Ping");
    if (task == "slow") {
      // Blocks until the call's context ends, after which Err() holds a reason and value() may be
      // read. The client's deadline therefore has to reach the handler's context for it to return
      // by itself.
      ctx.Wait();
      return Fail(ctx.Err().value());
    }
    if (task == "bad") return Fail(grpchan::StatusError(Code::kInvalidArgument, "bad task"));
    return std::make_unique<PingResponse>();
  };
  Served served(GetParam(), plugin_);
  auto controller = NewControllerChannelClient(served.channel());

  for (const std::string task : {"t1", "bad"}) {
    // Fresh for each round, so the exact comparisons below see one value per key and nothing from
    // the round before.
    grpchan::Metadata headers, trailers;
    const sync::Context ctx = grpchan::NewOutgoingContext(sync::Context(), {{"task-id", task}});
    auto r = controller->Ping(ctx, {},
                              {grpchan::HeaderOption(&headers), grpchan::TrailerOption(&trailers)});
    if (task == "bad") {
      ExpectStatus(r, Code::kInvalidArgument, "bad task");
    } else {
      EXPECT_TRUE(r) << r.error().Text();
    }
    EXPECT_EQ(headers.Get("seen-task"), std::vector<std::string>{task});
    EXPECT_EQ(trailers.Get("done"), std::vector<std::string>{"yes"});
  }

  auto [timed, cancel] =
      sync::WithTimeout(grpchan::NewOutgoingContext(sync::Context(), {{"task-id", "slow"}}), 10ms);
  ExpectStatus(controller->Ping(timed, {}, {}), Code::kDeadlineExceeded,
               "context deadline exceeded");
  // Called after the status was checked, so the code seen above comes from the 10 ms deadline and
  // not from a cancellation.
  cancel();
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportTest,
                         ::testing::Values(Transport::kTcp, Transport::kInProcess), Name);

TEST(GrpcAdapterTest, FieldsOfAKnownNumberWithAnotherWireTypeAreRefused) {
  // v_float (field 1, four bytes) arriving as a varint: the parser keeps it aside.
  MetricValue v;
  ASSERT_TRUE(v.ParseFromString(std::string("\x08\x01", 2)));
  EXPECT_EQ(v.data_variant_case(), MetricValue::DATA_VARIANT_NOT_SET);
  // Parsing alone reported success and left the oneof unset, so without this check a value of the
  // wrong type would look like a missing value.
  auto checked = grpchan::grpcadapter::CheckWireTypes(v);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Text(), "proto: cannot parse invalid wire-format data");
  // Also deep inside a chunk; unknown numbers stay allowed.
  CollectResponse chunk;
  ASSERT_TRUE(chunk.ParseFromString(std::string("\x0a\x04\x12\x02\x08\x01", 6)));
  EXPECT_FALSE(grpchan::grpcadapter::CheckWireTypes(chunk));
  CollectRequest req;
  ASSERT_TRUE(req.ParseFromString(std::string("\x98\x06\x07", 3)));
  EXPECT_TRUE(grpchan::grpcadapter::CheckWireTypes(req));
}

TEST(GrpcAdapterTest, WireTypesAreCheckedAtEveryDepthOfAMetric) {
  struct Case {
    std::string name;
    std::string bytes;
    bool accepted;
  };
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes inside the literals; a plain C string would be cut at the
  // first one. A hex escape also swallows any hex digits that follow it, so a text placed right
  // after one must not start with 0-9 or a-f.
  const std::vector<Case> cases = {
      {"well formed", "\x0a\x02\x12\x00\x22\x02\x08\x01\x1a\x06\x0a\x01k\x12\x01v"s, true},
      {"unknown number at the top", "\xa0\x01\x01"s, true},
      {"top level text as a varint", "\x28\x01"s, false},
      {"namespace element text as a varint", "\x0a\x02\x08\x01"s, false},
      {"time seconds as four bytes", "\x22\x05\x0d\x00\x00\x00\x00"s, false},
      {"summary inside the value's oneof", "\x12\x07\x62\x05\x0d\x00\x00\x00\x00"s, false},
      // The parser keeps a tag entry's key and value and drops the entry with its other fields.
      {"tag entry key as a varint", "\x1a\x02\x08\x01"s, true},
  };
  for (const auto& c : cases) {
    Metric m;
    // Every case has to parse, so a refusal below can come only from CheckWireTypes.
    ASSERT_TRUE(m.ParseFromString(c.bytes)) << c.name;
    EXPECT_EQ(grpchan::grpcadapter::CheckWireTypes(m).has_value(), c.accepted) << c.name;
    // The same inside a chunk, as the daemon receives it.
    CollectResponse chunk;
    // Wraps the metric as a length-prefixed field. One byte holds a length up to 127, and the
    // longest case here has 16 bytes; a case of 128 or more would need a longer prefix.
    ASSERT_TRUE(chunk.ParseFromString("\x0a"s + static_cast<char>(c.bytes.size()) + c.bytes))
        << c.name;
    EXPECT_EQ(grpchan::grpcadapter::CheckWireTypes(chunk).has_value(), c.accepted) << c.name;
  }
}

TEST(GrpcAdapterTest, MessagesInsideMapValuesAreChecked) {
  // A type with a map whose values are messages, built at run time.
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(
        name: "maps.proto"
        package: "t"
        syntax: "proto3"
        message_type {
          name: "Inner"
          field { name: "a" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
        }
        message_type {
          name: "Outer"
          field {
            name: "inners"
            number: 1
            label: LABEL_REPEATED
            type: TYPE_MESSAGE
            type_name: ".t.Outer.InnersEntry"
          }
          nested_type {
            name: "InnersEntry"
            field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
            field {
              name: "value"
              number: 2
              label: LABEL_OPTIONAL
              type: TYPE_MESSAGE
              type_name: ".t.Inner"
            }
            options { map_entry: true }
          }
        }
      )pb",
      &file));
  // The pool owns the descriptors, the factory uses them and owns the prototypes, and the messages
  // come from a prototype. Declared in this order, they are destroyed messages first and pool
  // last, as protobuf requires.
  google::protobuf::DescriptorPool pool;
  const auto* built = pool.BuildFile(file);
  ASSERT_NE(built, nullptr);
  google::protobuf::DynamicMessageFactory factory(&pool);
  const auto* outer = factory.GetPrototype(pool.FindMessageTypeByName("t.Outer"));
  using namespace std::string_literals;
  // inners{"k": Inner{a as four bytes}} and inners{"k": Inner{a = 1}}.
  std::unique_ptr<google::protobuf::Message> bad(outer->New());
  // The lengths are nested, so changing the inner message means changing two of them. The entry
  // here is 3 bytes of key, 2 of value prefix and 5 of Inner, 10 in all; in the good message Inner
  // takes 2, which makes 7.
  ASSERT_TRUE(bad->ParseFromString("\x0a\x0a\x0a\x01k\x12\x05\x0d\x01\x00\x00\x00"s));
  EXPECT_FALSE(grpchan::grpcadapter::CheckWireTypes(*bad));
  std::unique_ptr<google::protobuf::Message> good(outer->New());
  ASSERT_TRUE(good->ParseFromString("\x0a\x07\x0a\x01k\x12\x02\x08\x01"s));
  EXPECT_TRUE(grpchan::grpcadapter::CheckWireTypes(*good));
}

TEST(GrpcAdapterTest, RegistrationsAreCheckedAsOnTheChannel) {
  grpchan::grpcadapter::ServerRegistry registry;
  auto plugin = std::make_shared<FakePlugin>();
  ASSERT_TRUE(RegisterHandlerController(registry, plugin));
  // The refusal goes by service name, even for the same plugin object, and comes at registration,
  // before any server is built.
  auto twice = RegisterHandlerController(registry, plugin);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "service pluginrpc.Controller: handler already registered");
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::pluginrpc
