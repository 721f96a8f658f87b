// The Docker sub-collector's Engine client against the test program's own dockerd, and against an
// engine double for streams and event subscriptions that a healthy engine does not end.
#include "plugins/zelk-plugin-collector-docker/v48/docker/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/log/log.h"
#include "pkg/sync/select.h"
#include "testing/docker/double.h"
#include "testing/docker/engine.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::docker::client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zelk::testing::docker::Engine;
using zelk::testing::docker::EngineDouble;
using zelk::testing::support::Eventually;
namespace sync = pkg::sync;
namespace log = pkg::log;

using Samples = sync::Channel<std::shared_ptr<StreamStats>>;

// Only the waits that tests sit through are shortened. Three event subscriptions in a row need two
// retry waits, 0.4 s here against 20 s with the defaults, and a sample that nobody takes fails
// after 1 s instead of 15 s. Short requests keep their 10 s.
constexpr Waits kShort{.request = 10s, .retry = 200ms, .stream = 1s};

// Splits at newlines without adding an empty last line: "a\nb\n" and "a\nb" both give {"a", "b"},
// and empty text gives an empty vector. An empty line in the middle stays as an empty string.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    // Without a further newline, jumping to the end of the text stops the loop after this last
    // piece.
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// Reads one numeric field of `docker info`. A failed command gives -1, which no container count
// can equal, so a comparison fails instead of matching a zero. Output that does not start with a
// number makes std::stoll throw.
int64_t Number(Engine* engine, const std::string& format) {
  auto v = engine->Docker({"info", "--format", format});
  return v ? std::stoll(*v) : -1;
}

// Events the handler saw, for a test to wait on.
struct Seen {
  // Guards `events`: the handler appends on the listener's thread while the test's thread
  // searches.
  std::mutex mu;
  std::vector<pkg::docker::Event> events;

  // The returned handler holds a bare pointer to this object, so the listener must have stopped
  // before the object is destroyed.
  EventHandler Handler() {
    return [this](const sync::Context&, const pkg::docker::Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
  // Searches everything recorded so far, so an event that arrived before the question still
  // counts. Order and repeats play no part.
  bool Has(const std::string& status, const std::string& id) {
    std::lock_guard lock(mu);
    for (const auto& e : events) {
      if (e.Status == status && e.ID == id) return true;
    }
    return false;
  }
};

// The steps depend on their order: the first listing expects an engine with nothing running, and
// the later ones expect the two containers started here. The tests on the shared engine remove
// their containers for the same reason.
TEST(DockerClientEngine, ConnectsListsCountsInspectsSamplesAndFollowsEvents) {
  auto* engine = Engine::Shared();
  if (!engine->usable()) GTEST_SKIP() << engine->why();
  // Capturing must begin before `create`, which logs the connection message while it runs.
  auto logs = log::CaptureForTest();
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());

  auto dc = create(ctx, "unix://" + engine->socket());
  ASSERT_TRUE(dc) << dc.error().Text();
  bool connected = false;
  for (const auto& r : logs->Records()) {
    if (r.message.starts_with("Successfully connected to Docker server version {Version:")) {
      EXPECT_EQ(r.level, log::Level::kWarning);
      connected = true;
    }
  }
  EXPECT_TRUE(connected);

  // A host without running containers is no error: the list still holds "root", and one info
  // record tells of it.
  auto none = (*dc)->ContainersIDs(ctx, {.all = false});
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_THAT(*none, ElementsAreArray({"root"}));
  auto told = logs->WithMessage("No running containers found on host");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].level, log::Level::kInfo);
  EXPECT_EQ(pkg::value::Sprint(told[0].fields.at("function")), "ContainersIDs");

  Seen seen;
  // A child context lets the test stop the listener alone, while `ctx` stays usable for the calls
  // that follow.
  auto [listen_ctx, stop_listening] = sync::WithCancel(ctx);
  (*dc)->AddEventListener(listen_ctx, seen.Handler(), {{"type", "container"}});

  auto plain = engine->Run("zelk-dc-plain");
  ASSERT_TRUE(plain) << plain.error().Text();
  // The memory and pids limits set here are read back from a statistics sample further down, which
  // shows that the sample belongs to this container and was decoded into the right fields.
  auto limited = engine->RunWith(
      "zelk-dc-limited", {.memory = "64m", .pids_limit = 7, .cpu_shares = 512, .cpuset_cpus = "0"});
  ASSERT_TRUE(limited) << limited.error().Text();

  auto ids = (*dc)->ContainersIDs(ctx, {.all = false});
  ASSERT_TRUE(ids) << ids.error().Text();
  // `ps` lists running containers only, like `.all = false`, and `--no-trunc` prints the full ids
  // that ContainersIDs returns. The vectors are compared element by element, so the Engine's order
  // is checked too.
  auto ps = engine->Docker({"ps", "-q", "--no-trunc"});
  ASSERT_TRUE(ps) << ps.error().Text();
  std::vector<std::string> want = Lines(*ps);
  want.push_back("root");
  EXPECT_EQ(*ids, want);
  EXPECT_EQ(std::count(ids->begin(), ids->end(), "root"), 1);

  // Two containers are running, so a single result shows that the filter reached the Engine.
  auto named =
      (*dc)->ContainerList(ctx, {.all = false, .filters = {{"name", {{"zelk-dc-plain", true}}}}});
  ASSERT_TRUE(named) << named.error().Text();
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ((*named)[0].ID, *plain);

  auto counts = (*dc)->CountContainers(ctx);
  ASSERT_TRUE(counts) << counts.error().Text();
  // The client and the command line ask the Engine separately, so the numbers agree only while no
  // container is started, paused or stopped between the two requests.
  EXPECT_EQ(counts->Containers, Number(engine, "{{.Containers}}"));
  EXPECT_EQ(counts->ContainersRunning, Number(engine, "{{.ContainersRunning}}"));
  EXPECT_EQ(counts->ContainersPaused, Number(engine, "{{.ContainersPaused}}"));
  EXPECT_EQ(counts->ContainersStopped, Number(engine, "{{.ContainersStopped}}"));
  auto params = (*dc)->DockerParams(ctx);
  ASSERT_TRUE(params) << params.error().Text();
  EXPECT_EQ(params->Driver, *engine->Docker({"info", "--format", "{{.Driver}}"}));
  EXPECT_EQ(params->DockerRootDir, *engine->Docker({"info", "--format", "{{.DockerRootDir}}"}));

  auto inspected = (*dc)->Inspect(ctx, *limited);
  ASSERT_TRUE(inspected) << inspected.error().Text();
  EXPECT_EQ(inspected->ID, *limited);
  EXPECT_TRUE(inspected->State.Running);
  EXPECT_GT(inspected->State.Pid, 0);
  EXPECT_EQ(inspected->Driver, params->Driver);
  // Compared as text, so the creation time must come through exactly as the Engine wrote it.
  EXPECT_EQ(inspected->Created, *engine->Docker({"inspect", "--format", "{{.Created}}", *limited}));

  auto sample = (*dc)->Stats(ctx, *limited);
  ASSERT_TRUE(sample) << sample.error().Text();
  // 64m is 64 * 1024 * 1024 = 67108864 bytes.
  EXPECT_EQ(sample->memory_stats.limit, 67108864u);
  EXPECT_EQ(sample->pids_stats.limit, 7u);
  EXPECT_GE(sample->pids_stats.current, 1u);
  EXPECT_GT(sample->cpu_stats.online_cpus, 0u);
  EXPECT_FALSE((*dc)->Stats(ctx, "zelk-no-such-container"));

  ASSERT_TRUE(engine->Docker({"pause", *limited}));
  EXPECT_TRUE(Eventually([&] { return seen.Has("pause", *limited); }, 30s));
  // This needs no wait of its own: events are handed over one at a time in arrival order, and this
  // start came before the pause just seen.
  EXPECT_TRUE(seen.Has("start", *plain));
  ASSERT_TRUE(engine->Docker({"unpause", *limited}));
  EXPECT_TRUE(Eventually([&] { return seen.Has("unpause", *limited); }, 30s));

  // The listener ends with its context.
  stop_listening();
  // Cancelling only asks the listener to end. Its handler writes into `seen` on this stack, so the
  // test waits for the final message before going on.
  EXPECT_TRUE(logs->WaitForMessage("Event listener stopped", 30s));

  // A context that has already ended makes requests fail even though the engine is healthy and the
  // container exists.
  auto [done_ctx, end] = sync::WithCancel(ctx);
  end();
  EXPECT_FALSE((*dc)->ContainersIDs(done_ctx, {}));
  EXPECT_FALSE((*dc)->Inspect(done_ctx, *plain));
  EXPECT_TRUE(engine->Remove(*plain));
  EXPECT_TRUE(engine->Remove(*limited));
  cancel();
}

TEST(DockerClientEngine, StreamsEndOnAStalledConsumerOnKillAndWhenTheContainerGoes) {
  auto* engine = Engine::Shared();
  if (!engine->usable()) GTEST_SKIP() << engine->why();
  auto ctx = sync::Context::Background();
  auto dc = create(ctx, "unix://" + engine->socket(), kShort);
  ASSERT_TRUE(dc) << dc.error().Text();
  auto id = engine->Run("zelk-dc-streamed");
  ASSERT_TRUE(id) << id.error().Text();

  {
    // A consumer that takes two samples and then stops taking.
    Samples samples(0);
    // Nothing is sent on this queue and it is not closed in this block, so it cannot be what ends
    // the stream.
    sync::Channel<Kill> kill(0);
    // StatsStream blocks until its stream ends, so it runs on a thread of its own. The future of
    // std::async waits in its destructor, and it is declared after the channels, so they outlive
    // the call even when an assertion leaves the block early.
    auto stream =
        std::async(std::launch::async, [&] { return (*dc)->StatsStream(ctx, *id, samples, kill); });
    for (int i = 0; i < 2; ++i) {
      auto s = samples.Recv();
      ASSERT_TRUE(s && *s);
      EXPECT_EQ((*s)->ContainerID, *id);
      ASSERT_TRUE((*s)->StatsJSON);
      EXPECT_GT((*s)->StatsJSON->cpu_stats.cpu_usage.total_usage, 0u);
    }
    // The channel has no buffer, so the third sample finds no taker and the call gives up after
    // the 1 s stream wait.
    auto r = stream.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "timeout writing container stats data to channels");
  }
  {
    // Two streams waiting on one kill queue both end when it closes.
    Samples samples(0);
    sync::Channel<Kill> kill(0);
    auto first =
        std::async(std::launch::async, [&] { return (*dc)->StatsStream(ctx, *id, samples, kill); });
    auto second =
        std::async(std::launch::async, [&] { return (*dc)->StatsStream(ctx, *id, samples, kill); });
    // The sample may come from either stream. The other may still be starting, which does no harm,
    // because a queue that is closed by then ends it as well.
    ASSERT_TRUE(samples.Recv());
    // Closing reaches both streams, whereas one sent item would be taken by only one of them.
    kill.Close();
    auto a = first.get();
    auto b = second.get();
    // Being killed is a normal end, so the result carries no error.
    EXPECT_TRUE(a) << a.error().Text();
    EXPECT_TRUE(b) << b.error().Text();
  }
  {
    // A stopped container's stream goes on with empty samples (no read time); the engine ends it
    // when the container is removed.
    Samples samples(0);
    sync::Channel<Kill> kill(0);
    auto stream =
        std::async(std::launch::async, [&] { return (*dc)->StatsStream(ctx, *id, samples, kill); });
    ASSERT_TRUE(samples.Recv());
    std::atomic<bool> draining{true};
    std::atomic<int> empty{0};
    // Samples must be taken all the time while this thread is busy with engine commands. Otherwise
    // the stream would end with a write timeout after 1 s, before the container is stopped and
    // removed.
    std::thread drain([&] {
      while (draining.load()) {
        std::optional<std::shared_ptr<StreamStats>> s;
        // The 50 ms limit brings the loop back to `draining`. A plain receive would block for good
        // once the stream is over, and the join would hang.
        sync::Select().Recv(samples, &s).After(50ms).Run();
        // The Engine writes an unset time as Go's zero time, which begins with year 0001, so this
        // prefix marks a sample without a reading.
        if (s && *s && (*s)->StatsJSON && (*s)->StatsJSON->read.starts_with("0001-")) ++empty;
      }
    });
    auto stopped = engine->Docker({"stop", "-t", "1", *id});
    EXPECT_TRUE(stopped) << stopped.error().Text();
    // Removal ends the stream, so an empty sample has to be seen before the container is removed.
    EXPECT_TRUE(Eventually([&] { return empty.load() > 0; }, 30s));
    EXPECT_TRUE(engine->Remove(*id));
    // The drain keeps running until the stream has returned. Stopped earlier, it could leave a
    // last sample untaken and turn the clean end into a timeout.
    auto r = stream.get();
    draining.store(false);
    drain.join();
    EXPECT_TRUE(r) << r.error().Text();
  }
}

TEST(DockerClientEngine, CallsFailWhileTheEngineIsGoneAndEventsFollowItOnceBack) {
  auto* engine = Engine::Shared();
  if (!engine->usable()) GTEST_SKIP() << engine->why();
  auto logs = log::CaptureForTest();
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  auto dc = create(ctx, "unix://" + engine->socket(), kShort);
  ASSERT_TRUE(dc) << dc.error().Text();
  Seen seen;
  (*dc)->AddEventListener(ctx, seen.Handler(), {{"type", "container"}});

  ASSERT_TRUE(engine->StopDaemon());
  // Without an engine the listing is an error, not a list holding only "root".
  EXPECT_FALSE((*dc)->ContainersIDs(ctx, {}));
  EXPECT_FALSE((*dc)->CountContainers(ctx));
  EXPECT_FALSE((*dc)->Inspect(ctx, "anything"));
  EXPECT_TRUE(Eventually(
      [&] {
        // The zero wait makes this a look at the records so far; the surrounding Eventually does
        // the repeating.
        return logs->WaitFor(
            [](const std::vector<log::Record>& rs) {
              for (const auto& r : rs) {
                if (r.message.starts_with("Received error on channel: ")) return true;
              }
              return false;
            },
            0ms);
      },
      30s));
  ASSERT_TRUE(engine->StartDaemon());
  // The client made before the outage is used again, without a new call to `create`.
  auto ids = (*dc)->ContainersIDs(ctx, {});
  EXPECT_TRUE(ids) << ids.error().Text();

  // Events before the listener is back are not delivered: start containers until one is seen.
  std::vector<std::string> started;
  bool arrived = Eventually(
      [&] {
        // The suffix is the number of containers started so far, giving zelk-dc-back-0, then
        // zelk-dc-back-1. Each try needs a new container, because a start event missed during the
        // retry wait does not come again.
        auto id = engine->Run(fmt::format("zelk-dc-back-{}", started.size()));
        if (!id) return false;
        // Recorded before the wait for its event, so that the container is removed even when that
        // event is missed.
        started.push_back(*id);
        return Eventually([&] { return seen.Has("start", *id); }, 2s);
      },
      60s);
  EXPECT_TRUE(arrived);
  for (const auto& id : started) EXPECT_TRUE(engine->Remove(id));
  cancel();
  EXPECT_TRUE(logs->WaitForMessage("Event listener stopped", 30s));
}

// The double answers the version and serves an event stream that it ends after one event, and
// statistics streams by the container's name.
std::unique_ptr<EngineDouble> StartDouble(const std::string& socket) {
  constexpr char kDoc[] =
      R"({"read":"2026-12-29T08:00:00Z","cpu_stats":{"cpu_usage":{"total_usage":5}}})";
  // The capture copies the array into the callback, which goes on answering requests after this
  // function has returned.
  auto d = EngineDouble::Start(socket, [kDoc](const std::string& target) {
    if (target.find("/version") != std::string::npos) {
      return EngineDouble::Answer{.body = R"({"Version":"20.10.24","ApiVersion":"1.41"})"};
    }
    // Each subscription gets the same single event and is then closed, so a listener keeps running
    // through its retry loop.
    if (target.find("/events") != std::string::npos) {
      return EngineDouble::Answer{
          .body = R"({"status":"start","id":"c1","Type":"container","Action":"start"})"
                  "\n",
          .end = EngineDouble::End::kClose};
    }
    // The body closes after a complete document, which makes this a clean end.
    if (target.find("/containers/ended/stats") != std::string::npos) {
      return EngineDouble::Answer{.body = std::string(kDoc) + "\n" + kDoc + "\n",
                                  .end = EngineDouble::End::kClose};
    }
    // The second document is valid JSON, but has a number where an object belongs. The connection
    // stays open, so only the failed decoding can end the stream.
    if (target.find("/containers/broken/stats") != std::string::npos) {
      return EngineDouble::Answer{.body = std::string(kDoc) + "\n{\"pids_stats\": 5}\n",
                                  .end = EngineDouble::End::kHold};
    }
    // The connection closes inside a string, so the document can never be completed.
    if (target.find("/containers/cut/stats") != std::string::npos) {
      return EngineDouble::Answer{.body = R"({"read": "2026)", .end = EngineDouble::End::kClose};
    }
    // One sample and then silence on an open connection: the reader stays blocked until something
    // other than the engine ends the wait.
    if (target.find("/containers/quiet/stats") != std::string::npos) {
      return EngineDouble::Answer{.body = std::string(kDoc) + "\n",
                                  .end = EngineDouble::End::kHold};
    }
    if (target.find("/_ping") != std::string::npos) return EngineDouble::Answer{.body = "OK"};
    return EngineDouble::Answer{.status = 404, .body = R"({"message":"no such container"})"};
  });
  // A non-fatal failure is used because GoogleTest's fatal assertions work only in functions that
  // return void.
  if (!d) ADD_FAILURE() << d.error().Text();
  return d ? std::move(*d) : nullptr;
}

TEST(DockerClientDouble, AnEndedEventStreamIsLoggedAndSubscribedAgainARetryWaitLater) {
  zelk::testing::support::TempDir dir;
  auto engine = StartDouble(dir.File("e.sock"));
  ASSERT_TRUE(engine);
  auto logs = log::CaptureForTest();
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  auto dc = create(ctx, "unix://" + dir.File("e.sock"), kShort);
  ASSERT_TRUE(dc) << dc.error().Text();
  EXPECT_TRUE(logs->Contains(
      "Successfully connected to Docker server version {Version:20.10.24 ApiVersion:1.41 "
      "MinAPIVersion: GitCommit: GoVersion: Os: Arch: KernelVersion: BuildTime:}"));

  Seen seen;
  // However the test ends, the listener stops before what its handler writes into goes away.
  struct StopListener {
    // The guard must be declared after the objects it refers to and after `seen`: locals are
    // destroyed in reverse order, so the listener is stopped while they all still exist.
    sync::CancelFunc& cancel;
    std::shared_ptr<log::MemorySink>& logs;
    ~StopListener() {
      cancel();
      EXPECT_TRUE(logs->WaitForMessage("Event listener stopped", 30s));
    }
  } stop_listener{cancel, logs};
  (*dc)->AddEventListener(ctx, seen.Handler(), {{"type", "container"}});
  EXPECT_TRUE(Eventually([&] { return engine->Requests("/events") >= 3; }, 30s));
  EXPECT_TRUE(seen.Has("start", "c1"));
  // Decoded, the query reads {"type":{"container":true}}: each filter key is sent with a set of
  // accepted terms, here the one value given to AddEventListener.
  EXPECT_GE(engine->Requests("/events?filters=%7B%22type%22%3A%7B%22container%22%3Atrue%7D%7D"), 3);
  // The end of a stream reads as its end, or as the read error of a closed connection when the
  // close overtakes the last bytes: either is logged and followed by a new subscription.
  const auto ended = [&] {
    std::vector<log::Record> out;
    for (const auto& r : logs->Records()) {
      if (r.message.starts_with("Received error on channel: ")) out.push_back(r);
    }
    return out;
  };
  EXPECT_TRUE(Eventually([&] { return ended().size() >= 2; }, 30s));
  auto errors = ended();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].level, log::Level::kError);
  EXPECT_EQ(pkg::value::Sprint(errors[0].fields.at("block")), "AddEventListener");
  EXPECT_EQ(pkg::value::Sprint(errors[0].fields.at("function")), "eventsLoop");
  // Resubscriptions keep to the retry wait.
  if (errors.size() >= 2) {
    // From one failure to the next lie a full retry wait and a new subscription, so at least 200
    // ms; the 20 ms of slack lowers the bound to 180 ms. No upper bound is set, since a busy
    // machine may take longer.
    EXPECT_GE(errors[1].time - errors[0].time, kShort.retry - 20ms);
  }
}

TEST(DockerClientDouble, StreamsThatEndBreakOrWait) {
  zelk::testing::support::TempDir dir;
  auto engine = StartDouble(dir.File("e.sock"));
  ASSERT_TRUE(engine);
  auto logs = log::CaptureForTest();
  auto ctx = sync::Context::Background();
  auto dc = create(ctx, "unix://" + dir.File("e.sock"), kShort);
  ASSERT_TRUE(dc) << dc.error().Text();
  // Shared by several blocks and left open and empty, because closing it would end every later
  // stream that uses it.
  sync::Channel<Kill> kill(0);

  {
    // Both samples, then the end of the body: no error.
    Samples samples(4);
    // With room for four items, both samples fit without a consumer, so the call can run on the
    // test's own thread.
    auto r = (*dc)->StatsStream(ctx, "ended", samples, kill);
    EXPECT_TRUE(r) << r.error().Text();
    EXPECT_EQ(samples.Len(), 2u);
  }
  {
    // A document that is no sample: its error is offered, then returned.
    Samples samples(4);
    auto r = (*dc)->StatsStream(ctx, "broken", samples, kill);
    ASSERT_FALSE(r);
    // The good first document and the error of the second are both queued, in that order.
    ASSERT_EQ(samples.Len(), 2u);
    samples.Recv();
    auto bad = samples.Recv();
    ASSERT_TRUE(bad && *bad && (*bad)->Err);
    EXPECT_FALSE((*bad)->StatsJSON);
    EXPECT_EQ((*bad)->Err->Text(), r.error().Text());
  }
  {
    // A body cut in the middle of a document.
    Samples samples(4);
    auto r = (*dc)->StatsStream(ctx, "cut", samples, kill);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "unexpected EOF");
  }
  {
    // An error nobody takes is dropped after the stream wait.
    Samples samples(0);
    // With no buffer and no receiver the offer of the error cannot succeed. It is given up after 1
    // s and logged, and the caller still gets the stream's error as the result.
    auto r = (*dc)->StatsStream(ctx, "cut", samples, kill);
    EXPECT_FALSE(r);
    EXPECT_TRUE(logs->Contains("timeout writing container stats error to channel"));
  }
  {
    // An engine that says nothing more: the wait for its next document ends with the context, or
    // with the kill queue, long before any stream wait.
    Samples samples(4);
    auto [c, end] = sync::WithCancel(ctx);
    auto stream = std::async(std::launch::async,
                             [&] { return (*dc)->StatsStream(c, "quiet", samples, kill); });
    // Taking the only sample first makes sure the stream is past its request and has nothing left
    // to deliver when the context ends.
    ASSERT_TRUE(samples.Recv());
    end();
    auto r = stream.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "context canceled");

    sync::Channel<Kill> other(0);
    auto killed = std::async(std::launch::async,
                             [&] { return (*dc)->StatsStream(ctx, "quiet", samples, other); });
    ASSERT_TRUE(samples.Recv());
    // A separate queue is used for the kill, and one item is enough because only one stream
    // listens on it.
    other.Send(Kill{});
    auto k = killed.get();
    EXPECT_TRUE(k) << k.error().Text();
  }
  {
    // A sample waiting to be taken when the context ends.
    Samples samples(0);
    auto [c, end] = sync::WithCancel(ctx);
    auto stream = std::async(std::launch::async,
                             [&] { return (*dc)->StatsStream(c, "quiet", samples, kill); });
    // The two earlier "quiet" streams made one request each, so the third belongs to this one. The
    // count shows that the request arrived, not that its sample is already waiting, which is why
    // two error texts are accepted below.
    EXPECT_TRUE(Eventually([&] { return engine->Requests("/containers/quiet/stats") >= 3; }, 30s));
    end();
    auto r = stream.get();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(),
                ::testing::AnyOf("timeout sending container stats data", "context canceled"));
  }
  // A request the engine refuses.
  Samples samples(0);
  auto refused = (*dc)->StatsStream(ctx, "nosuch", samples, kill);
  ASSERT_FALSE(refused);
  // The text comes from the body of the double's 404 answer, so the Engine's own message reaches
  // the caller.
  EXPECT_THAT(refused.error().Text(), HasSubstr("no such container"));
}

TEST(DockerClientDoubleDeathTest, AHandlerThatThrowsIsLoggedAndEndsTheProgram) {
  // The "threadsafe" style runs the test program anew for the child process instead of only
  // forking, which matters because threads are in use here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Passing needs a non-zero exit and the expected text on standard error. Both exits with status
  // 0, after a failed `create` and after the sleep, therefore count as failures.
  EXPECT_DEATH(
      {
        zelk::testing::support::TempDir dir;
        auto engine = StartDouble(dir.File("e.sock"));
        auto ctx = sync::Context::Background();
        auto dc = create(ctx, "unix://" + dir.File("e.sock"), kShort);
        if (!dc) std::exit(0);
        (*dc)->AddEventListener(ctx,
                                [](const sync::Context&, const pkg::docker::Event&) {
                                  // Thrown on the listener's thread when the double's one event
                                  // arrives; its text must appear in the final message.
                                  throw std::runtime_error("handler failed");
                                },
                                {{"type", "container"}});
        std::this_thread::sleep_for(30s);  // the listener ends the program long before
        std::exit(0);
      },
      "Recovered from handler failed");
}

TEST(DockerClientCreate, AnEngineNobodyListensOnOrAnEndpointItCannotRead) {
  zelk::testing::support::TempDir dir;
  auto ctx = sync::Context::Background();
  EXPECT_FALSE(create(ctx, "unix://" + dir.File("nobody.sock"), kShort));
  EXPECT_FALSE(create(ctx, "ftp://127.0.0.1:1", kShort));
  auto [done, end] = sync::WithCancel(ctx);
  end();
  // Here the context has ended before the call, so `create` must fail without serving out the 10 s
  // request wait.
  EXPECT_FALSE(create(done, "unix://" + dir.File("nobody.sock"), kShort));

  // A loopback engine over TCP is no remote one (the warning itself: pkg/docker's PlainRemote).
  auto logs = log::CaptureForTest();
  (void)create(ctx, "tcp://127.0.0.1:1", kShort);
  EXPECT_FALSE(logs->Contains(
      "the Docker Engine is reached over plain TCP, unauthenticated and unencrypted"));
}

}  // namespace
}  // namespace zelk::plugins::docker::client
