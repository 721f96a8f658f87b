/*
 * Runs streams of the in-process channel against a scripted plugin, whose `on_collect` and
 * `on_publish` hooks play the handler on a pool thread while the test plays the caller. The tests
 * check what each end gets for messages, headers, trailers, errors, cancellation and local
 * payloads, down to the status code and text. Hooks often write to variables of the test by
 * reference; the test reads those after it has seen the stream's end or waited for a signal, which
 * puts the two threads in order. Without a hook the plugin sends its `chunks` on Collect and
 * answers Publish with a count of what it received.
 */
#include "grpchan/inprocgrpc/stream.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "grpchan/inprocgrpc/channel.h"
#include "grpchan/status.h"
#include "grpchan/transport_stream.h"
#include "pkg/sync/signal.h"
#include "testing/pluginrpc/fake_plugin.h"
#include "testing/support/eventually.h"

namespace zelk::grpchan::inprocgrpc {
namespace {

namespace sync = pkg::sync;
namespace rpc = plugin_lib::v2::pluginrpc;
using testing::pluginrpc::FakePlugin;
using testing::support::Eventually;
using namespace std::chrono_literals;

// The members are built in the order they stand in, so `ch` has to come before the two clients
// made from it.
struct Fixture {
  std::shared_ptr<FakePlugin> plugin = std::make_shared<FakePlugin>();
  std::shared_ptr<Channel> ch = std::make_shared<Channel>();
  std::unique_ptr<rpc::CollectorClient> collector = rpc::NewCollectorChannelClient(ch);
  std::unique_ptr<rpc::PublisherClient> publisher = rpc::NewPublisherChannelClient(ch);

  Fixture() {
    EXPECT_TRUE(rpc::RegisterHandlerCollector(*ch, plugin));
    EXPECT_TRUE(rpc::RegisterHandlerPublisher(*ch, plugin));
  }
};

// A failed ASSERT_ returns from this helper only, not from the test that called it. It is there so
// that `r.error()` is not read on a success.
void ExpectStatus(const Result<>& r, Code code, const std::string& message) {
  ASSERT_FALSE(r.has_value()) << "expected " << CodeName(code) << " " << message;
  EXPECT_EQ(CodeOf(r.error()), code) << r.error().Text();
  EXPECT_EQ(MessageOf(r.error()), message);
}

// Drops the value and hands over to the function above. For a plain Result<> the overload rules
// prefer the non-template, so this does not call itself.
template <typename T>
void ExpectStatus(const Result<T>& r, Code code, const std::string& message) {
  ExpectStatus(r ? Result<>() : Result<>(Fail(r.error())), code, message);
}

template <typename T>
void ExpectEof(const Result<T>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(Eof())) << r.error().Text();
}

// 250 metrics cut into chunks of at most 100 give three messages of 100, 100 and 50. The queue
// holds one frame, so the handler can finish only because the caller keeps reading.
TEST(StreamTest, CollectSendsEveryChunkThenEof) {
  Fixture f;
  f.plugin->chunks = testing::pluginrpc::MakeChunks(250, 100);
  std::optional<std::string> task;
  std::optional<Result<>> second_read;
  f.plugin->on_collect = [&](const rpc::CollectRequest& req, rpc::Collector_CollectServer& s) {
    task = req.task_id();
    for (const auto& chunk : f.plugin->chunks) {
      if (auto sent = s.Send(chunk); !sent) return sent;
    }
    // The request direction was closed after the one request.
    rpc::CollectRequest more;
    second_read = s.RecvMsg(&more);
    return Result<>();
  };
  rpc::CollectRequest req;
  req.set_task_id("t1");
  auto stream = f.collector->Collect(sync::Context::Background(), req, {});
  ASSERT_TRUE(stream) << stream.error().Text();
  std::vector<int> sizes;
  for (;;) {
    auto chunk = (*stream)->Recv();
    if (!chunk) {
      EXPECT_TRUE(chunk.error().Is(Eof())) << chunk.error().Text();
      break;
    }
    sizes.push_back(chunk->metric_set_size());
    if (sizes.size() == 1) {
      // What arrives is equal to what was sent, field for field.
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*chunk, f.plugin->chunks[0]));
    }
  }
  EXPECT_EQ(sizes, (std::vector<int>{100, 100, 50}));
  // The end is lasting: a closed and drained queue gives Eof() again without a wait.
  ExpectEof((*stream)->Recv());
  // The handler set `task` and `second_read` before its stream was finished, so both are there
  // once the end has been read.
  EXPECT_EQ(task, "t1");
  ASSERT_TRUE(second_read.has_value());
  ExpectEof(*second_read);
}

// Compares addresses, because equal content would not tell a moved message from a cloned one.
TEST(StreamTest, ChunksGivenUpPassWithoutACopy) {
  Fixture f;
  const ::pluginrpc::Metric* sent_metric = nullptr;
  f.plugin->on_collect = [&sent_metric](const rpc::CollectRequest&,
                                        rpc::Collector_CollectServer& s) {
    auto chunk = testing::pluginrpc::MakeChunks(10, 10)[0];
    // Taken from `chunk` after it was copied out of the vector. Moving a protobuf message that is
    // not on an arena hands over its elements where they are, so the address holds as long as no
    // step on the way clones.
    sent_metric = &chunk.metric_set(0);
    return s.Send(std::move(chunk));
  };
  auto stream = f.collector->Collect(sync::Context::Background(), {}, {});
  ASSERT_TRUE(stream);
  auto chunk = (*stream)->Recv();
  ASSERT_TRUE(chunk) << chunk.error().Text();
  ASSERT_EQ(chunk->metric_set_size(), 10);
  // The very metric the handler built, moved through the stream.
  EXPECT_EQ(&chunk->metric_set(0), sent_metric);
  ExpectEof((*stream)->Recv());
  // Opened through the channel itself so that the first send is the test's own. The null message
  // is refused before anything is queued, and the stream is a temporary whose release ends its
  // handler.
  ExpectStatus(f.ch->NewStream(sync::Context::Background(), rpc::Collector_ServiceDesc().streams[0],
                               "/pluginrpc.Collector/Collect", {})
                   .value()
                   ->SendMsgOwned(nullptr),
               Code::kInternal, "message to send is nil");

  // The caller's side: a publish chunk given up arrives whole.
  auto publish = f.publisher->Publish(sync::Context::Background(), {});
  ASSERT_TRUE(publish);
  rpc::PublishRequest req;
  *req.mutable_metric_set() = testing::pluginrpc::MakeChunks(7, 7)[0].metric_set();
  ASSERT_TRUE((*publish)->Send(std::move(req)));
  auto out = (*publish)->CloseAndRecv();
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->warnings(0).message(), "7 metrics in 1 chunks");
}

// The first receive takes one response, looks for the end and finds a second response instead.
// That failure is kept in the client end, so the two receives that follow repeat it rather than
// deliver a message or report Eof().
TEST(StreamTest, SecondResponseOnASingleResponseStreamFailsEveryReceive) {
  Fixture f;
  f.plugin->on_publish = [](rpc::Publisher_PublishServer& s) {
    // The second send may see the caller leave right after it took the frame.
    rpc::PublishResponse out;
    // Sure to be taken: the queue is empty and the caller still holds its end.
    EXPECT_TRUE(s.SendMsg(&out));
    (void)s.SendMsg(&out);
    return Result<>();
  };
  auto stream = f.publisher->Publish(sync::Context::Background(), {});
  ASSERT_TRUE(stream);
  const std::string text = "method should return 1 response message but server sent >1";
  ExpectStatus((*stream)->CloseAndRecv(), Code::kInternal, text);
  rpc::PublishResponse again;
  ExpectStatus((*stream)->RecvMsg(&again), Code::kInternal, text);
  ExpectStatus((*stream)->RecvMsg(&again), Code::kInternal, text);
}

// The response arrives first and is read, but the receive then looks for the normal end and meets
// the error frame. The caller gets the status, not the response.
TEST(StreamTest, AResponseFollowedByAFailingStatusFailsTheCall) {
  Fixture f;
  f.plugin->on_publish = [](rpc::Publisher_PublishServer& s) -> Result<> {
    rpc::PublishResponse out;
    EXPECT_TRUE(s.SendMsg(&out));
    return Fail(StatusError(Code::kUnavailable, "disk gone"));
  };
  auto stream = f.publisher->Publish(sync::Context::Background(), {});
  ASSERT_TRUE(stream);
  ExpectStatus((*stream)->CloseAndRecv(), Code::kUnavailable, "disk gone");
}

// Closing without a send is a valid empty stream: the handler's first receive gets Eof() and it
// answers with counts of 0.
TEST(StreamTest, PublishWithoutChunksGetsItsOneResponse) {
  Fixture f;
  auto stream = f.publisher->Publish(sync::Context::Background(), {});
  ASSERT_TRUE(stream);
  auto out = (*stream)->CloseAndRecv();
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->warnings_size(), 1);
  EXPECT_EQ(out->warnings(0).message(), "0 metrics in 0 chunks");
}

// Covers two reasons for a refused send, told apart by the error: the caller closed its own
// direction ("send closed"), or the handler has gone (Eof()).
TEST(StreamTest, SendingAfterCloseSendOrAfterTheHandlerReturned) {
  Fixture f;
  sync::Signal release;
  // Signals go to handlers by value: a handler may still run when the test has returned.
  f.plugin->on_publish = [release](rpc::Publisher_PublishServer& s) {
    release.Wait();
    return s.SendAndClose(rpc::PublishResponse());
  };
  auto closed = f.publisher->Publish(sync::Context::Background(), {});
  ASSERT_TRUE(closed);
  // Asked before CloseSend, since afterwards the check for a closed direction comes first and
  // would answer "send closed".
  ExpectStatus((*closed)->SendMsg(nullptr), Code::kInternal, "message to send is nil");
  ASSERT_TRUE((*closed)->CloseSend());
  ASSERT_TRUE((*closed)->CloseSend());  // a second close does nothing
  rpc::PublishRequest chunk;
  auto sent = (*closed)->Send(chunk);
  ASSERT_FALSE(sent);
  // A plain error and not a status, so the text is compared directly.
  EXPECT_EQ(sent.error().Text(), "send closed");
  release.Close();

  // The handler returns without reading: the next send finds it gone. The first send may still
  // fit in the queue, which holds one frame.
  Fixture g;
  g.plugin->on_publish = [](rpc::Publisher_PublishServer& s) {
    return s.SendAndClose(rpc::PublishResponse());
  };
  auto early = g.publisher->Publish(sync::Context::Background(), {});
  ASSERT_TRUE(early);
  rpc::PublishResponse response;
  // With a single response, RecvMsg returns only after it has read the stream's end. Finish
  // cancels the peer context before it closes the queue, so from here on a send that has to wait
  // finds the handler gone.
  ASSERT_TRUE((*early)->RecvMsg(&response));  // the handler has finished
  Result<> last;
  // A default Result<> is a success, which lets the loop start. Nobody empties the queue any more,
  // so if the first send fits, the second finds it full and gets Eof(); the third try is slack.
  for (int i = 0; i < 3 && last; ++i) last = (*early)->Send(chunk);
  ExpectEof(last);
}

// One cancel has to end two waits on two threads, and each end reports it in its own form: the
// caller gets a status, the handler the bare context error.
TEST(StreamTest, CallerCancelEndsTheHandlersReceiveAndTheCallersReceive) {
  Fixture f;
  std::optional<Result<>> handler_recv;
  sync::Signal handler_done;
  std::atomic<bool> receiving = false;
  f.plugin->on_publish = [&, handler_done](rpc::Publisher_PublishServer& s) {
    rpc::PublishRequest in;
    // Set just before the receive, so the cancel may come shortly before the wait or during it;
    // the receive gives the context's error either way.
    receiving = true;
    handler_recv = s.RecvMsg(&in);
    handler_done.Close();
    return Result<>();
  };
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  auto stream = f.publisher->Publish(ctx, {});
  ASSERT_TRUE(stream);
  // Cancels from a second thread because the test's own thread is blocked in RecvMsg below.
  // Declared after `ctx`, `cancel` and `stream`, it is joined before they are destroyed.
  std::jthread canceller([&] {
    ASSERT_TRUE(Eventually([&] { return receiving.load(); }));
    cancel();
  });
  rpc::PublishResponse out;
  ExpectStatus((*stream)->RecvMsg(&out), Code::kCanceled, "context canceled");
  // The caller's receive can return while the handler is still running. The hook closes this
  // signal after its last write to the test's variables, so `handler_recv` can be read from here
  // on.
  ASSERT_TRUE(handler_done.WaitFor(10s));
  ASSERT_TRUE(handler_recv.has_value());
  ASSERT_FALSE(handler_recv->has_value());
  // The handler sees the context's own error, not a status.
  EXPECT_TRUE(handler_recv->error().Is(sync::Canceled())) << handler_recv->error().Text();
}

// No cancel function is called here: destroying the client end alone has to reach a handler that
// is blocked in a send.
TEST(StreamTest, ReleasingTheClientEndEndsAWaitingHandler) {
  Fixture f;
  sync::Signal handler_done;
  std::atomic<bool> started = false;
  std::optional<Result<>> sent;
  f.plugin->on_collect = [&, handler_done](const rpc::CollectRequest&,
                                           rpc::Collector_CollectServer& s) {
    started = true;
    // The caller never reads: the queue fills and the second send waits for the caller.
    rpc::CollectResponse chunk;
    // Starts as a success and loops until a send fails. If the release did not end the wait, the
    // hook would never return and the WaitFor below would run out.
    Result<> r;
    while (r) r = s.Send(chunk);
    sent = r;
    handler_done.Close();
    return r;
  };
  {
    auto stream = f.collector->Collect(sync::Context::Background(), {}, {});
    ASSERT_TRUE(stream);
    // Waits until the hook runs, so that the release at the end of this block ends a handler that
    // has started.
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
  }
  ASSERT_TRUE(handler_done.WaitFor(10s));
  ASSERT_TRUE(sent.has_value());
  ASSERT_FALSE(sent->has_value());
  // Eof() when the end was seen before the send, the context's error when it came during it.
  EXPECT_TRUE(sent->error().Is(Eof()) || sent->error().Is(sync::Canceled()))
      << sent->error().Text();
}

// Runs the same stream with a normal and with a failing end, since headers and trailers have to
// reach the caller in both.
TEST(StreamTest, HeadersTrailersAndTheirLimits) {
  for (bool fail : {false, true}) {
    Fixture f;
    std::optional<sync::Context> leaked;
    f.plugin->on_collect = [&](const rpc::CollectRequest&, rpc::Collector_CollectServer& s) {
      EXPECT_EQ(Method(s.Context()), "/pluginrpc.Collector/Collect");
      // Goes through the context's transport stream to the same server end as `s.SetHeader` below,
      // so the two values join under one key in the order they were set: "1", then "2".
      EXPECT_TRUE(SetHeader(s.Context(), Metadata{{"h", "1"}}));
      EXPECT_TRUE(s.SetHeader(Metadata{{"h", "2"}}));
      // The first message takes the headers out ahead of it, which is why the next SetHeader comes
      // too late.
      EXPECT_TRUE(s.Send(rpc::CollectResponse()));
      auto late = s.SetHeader(Metadata{{"h", "3"}});
      EXPECT_FALSE(late);
      if (!late) {
        EXPECT_EQ(late.error().Text(), "headers already sent");
      }
      s.SetTrailer(Metadata{{"t", "1"}});
      // Trailers are still open after a message, by either way, as they leave only when the
      // handler has returned.
      EXPECT_TRUE(SetTrailer(s.Context(), Metadata{{"t", "2"}}));
      // Kept past the handler's return, to try the transport stream once the stream is over.
      leaked = s.Context();
      if (fail) return Result<>(Fail(StatusError(Code::kDataLoss, "lost")));
      return Result<>();
    };
    Metadata headers, trailers;
    auto stream = f.collector->Collect(sync::Context::Background(), {},
                                       {HeaderOption(&headers), TrailerOption(&trailers)});
    ASSERT_TRUE(stream);
    // Reads the headers frame alone and leaves the message for Recv. The same headers also land in
    // the variable given with HeaderOption.
    auto h = (*stream)->Header();
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (Metadata{{"h", "1"}, {"h", "2"}}));
    EXPECT_EQ(headers, *h);
    EXPECT_TRUE((*stream)->Recv());
    auto end = (*stream)->Recv();
    if (fail) {
      ExpectStatus(end, Code::kDataLoss, "lost");
      // A failing end is as lasting as a normal one: the error is repeated and does not turn into
      // Eof().
      ExpectStatus((*stream)->Recv(), Code::kDataLoss, "lost");
    } else {
      ExpectEof(end);
    }
    // Complete by now, because the trailers frame was queued ahead of the error or the close that
    // `end` reported.
    EXPECT_EQ(trailers, (Metadata{{"t", "1"}, {"t", "2"}}));
    EXPECT_EQ((*stream)->Trailer(), trailers);
    // After the stream finished, its transport stream refuses trailers.
    ASSERT_TRUE(leaked.has_value());
    // Refused whether the server end is already destroyed or merely finished: both paths give the
    // same text. In the failing case the caller may read the error before Finish has marked the
    // stream finished, but Finish holds the mutex until it has, so this call waits its turn.
    auto after = SetTrailer(*leaked, Metadata{{"t", "3"}});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().Text(), "trailers already sent");
  }
}

// The handler sets no headers, so no headers frame is written and Header() takes the first message
// from the queue. It has to keep that message for Recv, which here gets all 3 metrics.
TEST(StreamTest, HeaderBeforeAResponseGivesNoHeadersAndKeepsTheResponse) {
  Fixture f;
  f.plugin->chunks = testing::pluginrpc::MakeChunks(3, 3);
  auto stream = f.collector->Collect(sync::Context::Background(), {}, {});
  ASSERT_TRUE(stream);
  auto h = (*stream)->Header();
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_TRUE(h->empty());
  auto chunk = (*stream)->Recv();
  ASSERT_TRUE(chunk) << chunk.error().Text();
  EXPECT_EQ(chunk->metric_set_size(), 3);
  ExpectEof((*stream)->Recv());
}

// The exception is thrown on a pool thread. It has to reach the caller as an Internal status with
// the exception's text, and leave the channel usable.
TEST(StreamTest, AThrowingHandlerEndsItsStreamWithInternal) {
  Fixture f;
  f.plugin->on_collect = [](const rpc::CollectRequest&, rpc::Collector_CollectServer&) -> Result<> {
    throw std::logic_error("collector bug");
  };
  auto stream = f.collector->Collect(sync::Context::Background(), {}, {});
  ASSERT_TRUE(stream);
  ExpectStatus((*stream)->Recv(), Code::kInternal, "collector bug");
  // The channel serves the next stream.
  f.plugin->on_collect = nullptr;
  // With the hook removed the plugin sends its `chunks`, of which there are none, so this stream
  // ends at once.
  auto next = f.collector->Collect(sync::Context::Background(), {}, {});
  ASSERT_TRUE(next);
  ExpectEof((*next)->Recv());
}

TEST(StreamTest, PublishChunksArriveInOrderFromOneSenderWhileAnotherThreadWaits) {
  Fixture f;
  auto stream = f.publisher->Publish(sync::Context::Background(), {});
  ASSERT_TRUE(stream);
  // 1000 metrics in tens make 100 messages through a queue of one frame, so the sends advance only
  // as fast as the handler reads. The totals in the answer show that none was dropped or doubled.
  const auto chunks = testing::pluginrpc::MakeChunks(1000, 10);
  for (const auto& c : chunks) {
    rpc::PublishRequest req;
    *req.mutable_metric_set() = c.metric_set();
    ASSERT_TRUE((*stream)->Send(req));
  }
  auto out = (*stream)->CloseAndRecv();
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->warnings(0).message(), "1000 metrics in 100 chunks");
}

// The interceptor runs in place of the handler and decides whether to call it: Collect passes
// through, Publish is refused without reaching the plugin.
TEST(StreamTest, StreamInterceptorWrapsEveryStreamHandler) {
  auto plugin = std::make_shared<FakePlugin>();
  auto ch = std::make_shared<Channel>();
  std::vector<std::string> seen;
  // `seen` is captured by reference and written on pool threads without a lock. That works because
  // the first stream's end is read before the second starts, and the second's before `seen` is
  // compared.
  ch->WithServerStreamInterceptor([&seen](void* impl, ServerStream& stream,
                                          const StreamServerInfo& info, StreamHandler handler) {
    seen.push_back(std::string(info.full_method) + (info.is_server_stream ? " server" : "") +
                   (info.is_client_stream ? " client" : ""));
    if (info.is_client_stream) return Result<>(Fail(StatusError(Code::kPermissionDenied, "no")));
    return handler(impl, stream);
  });
  ASSERT_TRUE(rpc::RegisterHandlerCollector(*ch, plugin));
  ASSERT_TRUE(rpc::RegisterHandlerPublisher(*ch, plugin));
  // The client object is a temporary; the stream it returned goes on without it.
  auto collect = rpc::NewCollectorChannelClient(ch)->Collect(sync::Context(), {}, {});
  ASSERT_TRUE(collect);
  ExpectEof((*collect)->Recv());
  auto publish = rpc::NewPublisherChannelClient(ch)->Publish(sync::Context(), {});
  ASSERT_TRUE(publish);
  ExpectStatus((*publish)->CloseAndRecv(), Code::kPermissionDenied, "no");
  EXPECT_EQ(seen, (std::vector<std::string>{"/pluginrpc.Collector/Collect server",
                                            "/pluginrpc.Publisher/Publish client"}));
}

// The texts show the formats: values of one key are listed together, as in "a:[1 2]", and a
// message prints as protobuf text on one line. A frame with no member set has a kind and a text of
// its own.
TEST(StreamTest, FramesHaveAKindAndAText) {
  Frame empty;
  EXPECT_EQ(empty.kind(), Frame::Kind::kEmpty);
  EXPECT_EQ(empty.String(), "?unknown?");
  Frame h{.headers = Metadata{{"a", "1"}, {"a", "2"}}};
  EXPECT_EQ(h.String(), "headers:map[a:[1 2]]");
  Frame e{.err = Error("boom")};
  EXPECT_EQ(e.kind(), Frame::Kind::kError);
  EXPECT_EQ(e.String(), "error:boom");
  auto m = std::make_unique<rpc::CollectRequest>();
  m->set_task_id("t");
  Frame d{.data = std::move(m)};
  EXPECT_EQ(d.kind(), Frame::Kind::kData);
  EXPECT_EQ(d.String(), "data:task_id: \"t\"");
}

// Objects of the test that travel beside the messages.
struct Note final : LocalPayload {
  // In the initializer the outer `text` is the member and the inner one the parameter, which hides
  // it.
  explicit Note(std::string text) : text(std::move(text)) {}
  std::string text;
};

// A collector whose Collect sends one chunk with a note beside it, when the stream takes notes,
// and tells what it saw; and a publisher that reads notes beside the chunks.
struct NotingPlugin {
  std::shared_ptr<FakePlugin> plugin = std::make_shared<FakePlugin>();
  std::atomic<bool> local_seen{false};
  // Not atomic, unlike `local_seen`: read it only after the Publish stream's end has been seen.
  std::string notes;

  // The hooks capture `this`, so the object must stay where it is and outlive every handler that
  // runs them.
  explicit NotingPlugin(bool takes) {
    plugin->takes_local = takes;
    plugin->on_collect = [this](const rpc::CollectRequest&,
                                rpc::Collector_CollectServer& s) -> Result<> {
      local_seen = s.LocalPayloads();
      rpc::CollectResponse chunk;
      chunk.add_warnings()->set_message("beside");
      if (!s.LocalPayloads()) {
        // Refused, not dropped: the caller would never see it.
        ExpectStatus(s.SendLocal(rpc::CollectResponse(), std::make_unique<Note>("lost")),
                     Code::kInternal, "local payload on a stream that does not take them");
        // The refused send queued nothing, so this message is the first the caller gets.
        return s.Send(std::move(chunk));
      }
      return s.SendLocal(std::move(chunk), std::make_unique<Note>("collected"));
    };
    plugin->on_publish = [this](rpc::Publisher_PublishServer& s) -> Result<> {
      local_seen = s.LocalPayloads();
      for (;;) {
        std::unique_ptr<LocalPayload> note;
        auto req = s.RecvLocal(&note);
        // Leaves the loop on Eof() and on any other error alike, then answers.
        if (!req) break;
        // One entry for each request: the task id, a colon, and the note's text or "-" when none
        // came. A request "t" with the note "records" gives "t:records ".
        notes += req->task_id() + ":" + (note ? static_cast<Note&>(*note).text : "-") + " ";
      }
      return s.SendAndClose(rpc::PublishResponse());
    };
  }
};

// Payloads need a caller that asks, a handler that takes them and no interceptor. The first case
// meets all three conditions and each of the others breaks just one, so a condition that stopped
// counting would show under its own name.
TEST(StreamTest, LocalPayloadsTravelOnlyWhereBothEndsTakeThem) {
  struct Case {
    std::string name;
    bool caller_asks;
    bool handler_takes;
    bool intercepted;
    bool local;
  };
  for (const Case& c : std::vector<Case>{{"both", true, true, false, true},
                                         {"caller does not ask", false, true, false, false},
                                         {"handler does not take", true, false, false, false},
                                         {"an interceptor between", true, true, true, false}}) {
    SCOPED_TRACE(c.name);
    NotingPlugin noting(c.handler_takes);
    NotingPlugin* plugin = &noting;
    auto ch = std::make_shared<Channel>();
    if (c.intercepted) {
      // Passes everything through unchanged: the mere presence of an interceptor turns payloads
      // off.
      ch->WithServerStreamInterceptor([](void* impl, ServerStream& stream, const StreamServerInfo&,
                                         StreamHandler handler) { return handler(impl, stream); });
    }
    ASSERT_TRUE(rpc::RegisterHandlerCollector(*ch, plugin->plugin));
    ASSERT_TRUE(rpc::RegisterHandlerPublisher(*ch, plugin->plugin));
    CallOptionList opts;
    if (c.caller_asks) opts.push_back(LocalPayloadsOption());

    auto collector = rpc::NewCollectorChannelClient(ch);
    auto stream = collector->Collect(sync::Context::Background(), rpc::CollectRequest(), opts);
    ASSERT_TRUE(stream) << stream.error().Text();
    // Both ends have to report the same answer; the handler's is compared through `local_seen`
    // below.
    EXPECT_EQ((*stream)->LocalPayloads(), c.local);
    std::unique_ptr<LocalPayload> note;
    auto chunk = (*stream)->RecvLocal(&note);
    ASSERT_TRUE(chunk) << chunk.error().Text();
    ASSERT_EQ(chunk->warnings_size(), 1);  // the message comes with its payload
    // Where payloads are off the plugin sends its message without a note, so `note` stays null.
    EXPECT_EQ(note ? static_cast<Note&>(*note).text : "none", c.local ? "collected" : "none");
    ExpectEof((*stream)->RecvLocal(&note));
    EXPECT_EQ(plugin->local_seen.load(), c.local);

    auto publisher = rpc::NewPublisherChannelClient(ch);
    auto pub = publisher->Publish(sync::Context::Background(), opts);
    ASSERT_TRUE(pub) << pub.error().Text();
    rpc::PublishRequest req;
    req.set_task_id("t");
    // A refused SendLocal queues nothing and leaves the stream open, so the plain Send below works
    // in all four cases.
    if (c.local) {
      ASSERT_TRUE((*pub)->SendLocal(rpc::PublishRequest(req), std::make_unique<Note>("records")));
    } else {
      ExpectStatus((*pub)->SendLocal(rpc::PublishRequest(req), std::make_unique<Note>("records")),
                   Code::kInternal, "local payload on a stream that does not take them");
    }
    ASSERT_TRUE((*pub)->Send(rpc::PublishRequest(req)));
    // Returns only once the handler's end has been read, so `notes` is complete and can be read
    // without a lock.
    ASSERT_TRUE((*pub)->CloseAndRecv());
    // With payloads two requests arrive, the first with its note: "t:records t:- ". Without them
    // the first was refused at the caller's end, and only the second is seen: "t:- ".
    EXPECT_EQ(plugin->notes, c.local ? "t:records t:- " : "t:- ");
  }
}

TEST(StreamTest, AReaderThatTakesNoPayloadRefusesOne) {
  // Both ends agreed, but the caller reads with RecvMsg: the payload is not dropped unseen.
  NotingPlugin noting(true);
  auto ch = std::make_shared<Channel>();
  ASSERT_TRUE(rpc::RegisterHandlerCollector(*ch, noting.plugin));
  auto stream = rpc::NewCollectorChannelClient(ch)->Collect(
      sync::Context::Background(), rpc::CollectRequest(), {LocalPayloadsOption()});
  ASSERT_TRUE(stream) << stream.error().Text();
  // Recv offers no place for the payload, so the client end refuses the whole frame, the message
  // included.
  ExpectStatus((*stream)->Recv(), Code::kInternal,
               "local payload on a stream that does not take them");
}

}  // namespace
}  // namespace zelk::grpchan::inprocgrpc
