// The Engine API client against the test program's own dockerd, and against a fake engine for
// the answers a healthy one never gives.
#include "pkg/docker/docker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "pkg/sync/select.h"

#include "testing/docker/engine.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/support/temp_dir.h"

namespace zelk::pkg::docker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zelk::testing::docker::Engine;
namespace fakehttp = zelk::testing::fakehttp;

// The exact counts here hold only while no other test leaves containers on the shared engine, so
// whatever is started is removed again at the end. Without a usable engine the test is skipped,
// not failed.
TEST(DockerClient, ListsTheRunningContainersOfTheEngine) {
  auto* engine = Engine::Shared();
  if (!engine->usable()) GTEST_SKIP() << engine->why();
  auto running = engine->Run("zelk-docker-running");
  ASSERT_TRUE(running) << running.error().Text();
  auto stopped = engine->Run("zelk-docker-stopped", {"true"});
  ASSERT_TRUE(stopped) << stopped.error().Text();
  // Waits until the second container has exited; a listing taken earlier could still show it as
  // running and break the count of one.
  ASSERT_TRUE(engine->Docker({"wait", *stopped}));

  auto c = Client::New({.socket = engine->socket()});
  ASSERT_TRUE(c) << c.error().Text();
  auto list = (*c)->ContainerList();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, *running);
  EXPECT_THAT((*list)[0].Names, ElementsAre("/zelk-docker-running"));
  EXPECT_EQ((*list)[0].Name(), "zelk-docker-running");
  EXPECT_EQ((*list)[0].Image, Engine::kImage);
  EXPECT_EQ((*list)[0].State, "running");
  EXPECT_THAT((*list)[0].ImageID, ::testing::StartsWith("sha256:"));

  // The exited container appears only when asked for, which makes two.
  auto all = (*c)->ContainerList({.all = true});
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->size(), 2u);
  // The shared engine outlives this test, so both containers go, and the last listing shows that
  // an empty engine gives an empty list and not an error.
  ASSERT_TRUE(engine->Remove(*running));
  ASSERT_TRUE(engine->Remove(*stopped));
  EXPECT_TRUE((*c)->ContainerList()->empty());
}

TEST(DockerClient, EngineErrorsAndBrokenAnswers) {
  zelk::testing::support::TempDir dir;
  struct Case {
    fakehttp::Response answer;
    // Matched as a substring, so the JSON reader's own wording after "reading the engine's answer:
    // " stays free to change.
    std::string error;
  };
  // The first three cases follow the choice of error text: the JSON "message", else the body as it
  // stands, else the bare status. The last two answer 200 with an object in place of a list and
  // with a list cut short.
  const std::vector<Case> cases = {
      {{.status = 500, .body = R"({"message":"layer does not exist"})"},
       "Error response from daemon: layer does not exist"},
      {{.status = 404, .body = "page not found", .content_type = "text/plain"},
       "Error response from daemon: page not found"},
      {{.status = 503}, "Error response from daemon: status 503"},
      {{.status = 200, .body = "{\"Id\":1}"}, "listing containers: the engine's answer is no list"},
      {{.status = 200, .body = "[{"}, "listing containers: reading the engine's answer: "},
  };
  for (const auto& c : cases) {
    // Each round listens on the same path, so the server of one round is dropped before the next
    // one starts.
    const std::string socket = dir.File("fake.sock");
    auto server = fakehttp::Server::StartUnix(socket, [&](const fakehttp::Request& r) {
      // Default options add no query, and without negotiation the path carries no version.
      EXPECT_EQ(r.target, "/containers/json");
      return c.answer;
    });
    ASSERT_TRUE(server) << server.error().Text();
    auto client = Client::New({.socket = socket});
    ASSERT_TRUE(client);
    auto got = (*client)->ContainerList();
    ASSERT_FALSE(got) << c.error;
    EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
    server->reset();
  }
  // Entries that are no objects are skipped; missing members stay empty.
  const std::string socket = dir.File("odd.sock");
  // Of the three entries the number 1 is dropped, while the empty object still counts as a
  // container, hence two results. "/x/link" has a second slash and so names a link from another
  // container; Name() passes over it and takes "/own".
  auto server = fakehttp::Server::StartUnix(socket, [](const fakehttp::Request&) {
    return fakehttp::Response{
        .status = 200, .body = R"([1,{"Id":"a","Names":["/x/link","/own"],"Image":"img"},{}])"};
  });
  ASSERT_TRUE(server);
  // The client is a temporary that is gone after this statement; the result owns its containers
  // and can be read afterwards.
  auto got = (*Client::New({.socket = socket}))->ContainerList();
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name(), "own");
  EXPECT_EQ((*got)[1].Name(), "");

  // Making a client does not connect, so a socket nobody listens on shows up at the first call,
  // with the name of the operation in front.
  auto nobody = (*Client::New({.socket = dir.File("nobody.sock")}))->ContainerList();
  ASSERT_FALSE(nobody);
  EXPECT_THAT(nobody.error().Text(), HasSubstr("listing containers: "));
  // With `endpoint` empty too, no address is left to speak to, and New itself refuses.
  EXPECT_FALSE(Client::New({.socket = ""}));
}

TEST(DockerClient, AHungEngineEndsTheCallAtTheTimeOut) {
  zelk::testing::support::TempDir dir;
  const std::string socket = dir.File("hung.sock");
  auto server = fakehttp::Server::StartUnix(
      socket, [](const fakehttp::Request&) { return fakehttp::Response{.silent = true}; });
  ASSERT_TRUE(server);
  auto client = Client::New({.socket = socket, .timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*client)->ContainerList());
  // Ten seconds leave room for a slow machine yet stay well under the default of 30 s, so a client
  // that ignored the 300 ms option would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Reads frames from a multiplexed log stream until `want` payload bytes came or the deadline.
std::string ReadFrames(Stream& s, size_t want, std::vector<int>* types = nullptr) {
  // `raw` keeps bytes that do not make a whole frame yet, since a read may end inside a header or
  // a payload; `out` gathers payloads only.
  std::string raw, out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    auto n = s.Read(buf, sizeof buf);
    // A broken transfer and the end of the stream both stop the reading; the caller sees just the
    // payload that came before.
    if (!n || *n == 0) break;
    raw.append(buf, *n);
    while (raw.size() >= 8) {
      // Bytes 4 to 7 of the header hold the payload's length, highest byte first: 0, 0, 1, 2 means
      // 258. Each goes through uint8_t first, because a signed char of 0x80 or more would spread
      // its sign over the higher bits.
      const uint32_t size = (uint32_t(uint8_t(raw[4])) << 24) | (uint32_t(uint8_t(raw[5])) << 16) |
                            (uint32_t(uint8_t(raw[6])) << 8) | uint32_t(uint8_t(raw[7]));
      // The payload is still incomplete: the frame stays in `raw` until another read brings the
      // rest.
      if (raw.size() < 8 + size) break;
      // Byte 0 names the stream: 1 for standard output, 2 for standard error.
      if (types) types->push_back(raw[0]);
      out += raw.substr(8, size);
      raw.erase(0, 8 + size);
    }
  }
  return out;
}

TEST(DockerClient, InspectsFiltersAndFollowsTheEngine) {
  auto* engine = Engine::Shared();
  if (!engine->usable()) GTEST_SKIP() << engine->why();
  auto c = Client::New({.endpoint = "unix://" + engine->socket(), .negotiate_version = true});
  ASSERT_TRUE(c) << c.error().Text();
  // Negotiation took place inside New, so the version is known before any other call.
  EXPECT_FALSE((*c)->Version().empty());

  // Subscribed before the containers start, so their events are seen.
  auto events = (*c)->Events();
  ASSERT_TRUE(events) << events.error().Text();

  // Writes one line to each output, then sleeps, so that the container keeps running and its
  // follow stream stays open for the test of Close below.
  auto web =
      engine->RunWith("zelk-inspect-web", {.env = {"LOGS=ignore"}, .labels = {"a=b"}, .tty = false},
                      {"sh", "-c", "echo out; echo err >&2; sleep 3600"});
  ASSERT_TRUE(web) << web.error().Text();
  // The counterpart to the first container, with a terminal and no log, so the inspections below
  // must tell the two apart.
  auto tty = engine->RunWith("zelk-inspect-tty", {.tty = true, .log_driver = "none"});
  ASSERT_TRUE(tty) << tty.error().Text();

  // A prefix of 12 characters is enough to ask with; the answer carries the full identifier.
  auto w = (*c)->ContainerInspect(web->substr(0, 12));
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(w->ID, *web);
  EXPECT_EQ(w->Name, "/zelk-inspect-web");
  EXPECT_EQ(w->State.Status, "running");
  // Both are optional members and are dereferenced below, so the test must stop here if either is
  // absent.
  ASSERT_TRUE(w->Config && w->HostConfig);
  EXPECT_FALSE(w->Config->Tty);
  EXPECT_THAT(w->Config->Env, ::testing::Contains("LOGS=ignore"));
  EXPECT_EQ(w->Config->Labels.at("a"), "b");
  EXPECT_EQ(w->Config->Image, Engine::kImage);
  EXPECT_EQ(w->HostConfig->LogType, "json-file");
  auto t = (*c)->ContainerInspect("zelk-inspect-tty");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_TRUE(t->Config->Tty);
  EXPECT_EQ(t->HostConfig->LogType, "none");
  auto missing = (*c)->ContainerInspect("zelk-no-such");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("Error response from daemon: No such container"));

  // Filters travel as the engine's JSON, URL-encoded.
  auto named = (*c)->ContainerList({.all = false, .filters = {{"name", {{"inspect-web", true}}}}});
  ASSERT_TRUE(named) << named.error().Text();
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ((*named)[0].ID, *web);
  // The container is labelled a=b, so nothing matches; that is a successful, empty list.
  auto labelled = (*c)->ContainerList({.all = false, .filters = {{"label", {{"a=c", true}}}}});
  ASSERT_TRUE(labelled);
  EXPECT_TRUE(labelled->empty());

  // Both streams, as frames of their own types; "since" in RFC 3339 reaches the engine as
  // seconds.
  auto logs = (*c)->ContainerLogs(web->substr(0, 12), {.ShowStdout = true,
                                                       .ShowStderr = true,
                                                       .Since = "2000-01-01T00:00:00Z",
                                                       .Follow = true,
                                                       .Tail = "all"});
  ASSERT_TRUE(logs) << logs.error().Text();
  std::vector<int> types;
  // Eight bytes are the whole output: "out\n" and "err\n" are four each.
  const std::string got = ReadFrames(**logs, 8, &types);
  EXPECT_THAT(got, HasSubstr("out\n"));
  EXPECT_THAT(got, HasSubstr("err\n"));
  // The order of the two frames is left open, since nothing fixes which stream the engine delivers
  // first.
  EXPECT_THAT(types, ::testing::UnorderedElementsAre(1, 2));
  // A follow stream waits for more; its owner ends it at once.
  std::thread reader([&] {
    char buf[64];
    auto n = (*logs)->Read(buf, sizeof buf);
    // A closed stream reads as ended, 0 bytes and no error, whether Close comes before this Read
    // or while it waits.
    EXPECT_TRUE(n && *n == 0);
  });
  const auto start = std::chrono::steady_clock::now();
  (*logs)->Close();
  // The thread uses `logs` by reference, so it has to finish before the test goes on. The
  // container sleeps for an hour, so only Close can release it within two seconds.
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The bound lies ahead of every line written, and without Follow the stream then ends with no
  // bytes. The date is 7258118400 in Unix seconds, more than 32 bits hold.
  auto future = (*c)->ContainerLogs(*web, {.ShowStdout = true, .Since = "2200-01-01T00:00:00Z"});
  ASSERT_TRUE(future) << future.error().Text();
  EXPECT_EQ(ReadFrames(**future, 1), "");
  // Neither a date, a number of seconds nor a duration, so the call fails.
  EXPECT_FALSE((*c)->ContainerLogs(*web, {.ShowStdout = true, .Since = "yesterday"}));

  // The starts came as events, and so does the stop.
  ASSERT_TRUE(engine->Remove(*tty));
  // Collects "status id" pairs. Other events of the engine land here too and do no harm, as the
  // loop looks only for the three it needs.
  std::set<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(seen.contains("start " + *web) && seen.contains("start " + *tty) &&
           seen.contains("die " + *tty)) &&
         std::chrono::steady_clock::now() < deadline) {
    // Declared inside the loop so that it is empty again each round; after a timeout it stays
    // empty and nothing is recorded.
    std::optional<Event> e;
    // Waits one second at most, so the loop gets back to its deadline even when no event comes.
    sync::Select().Recv((*events)->Messages(), &e).After(std::chrono::seconds(1)).Run();
    if (e) seen.insert(e->Status + " " + e->ID);
    if (e && e->Status == "start") {
      EXPECT_EQ(e->Type, "container");
    }
  }
  // The loop may also have ended at its deadline; these checks turn that into a failure.
  EXPECT_TRUE(seen.contains("start " + *web));
  EXPECT_TRUE(seen.contains("die " + *tty));
  (*events)->Close();
  // Giving up the subscription is not a failure, so no error may be waiting.
  EXPECT_FALSE((*events)->Errors().TryRecv());
  ASSERT_TRUE(engine->Remove(*web));
}

TEST(DockerClient, EndpointsAndStreamsThatFail) {
  EXPECT_FALSE(Client::New({.endpoint = "ftp://host"}));
  EXPECT_FALSE(Client::New({.endpoint = "unix://"}));
  // Succeeds with nobody listening, because New only reads the address when no version is to be
  // negotiated.
  EXPECT_TRUE(Client::New({.endpoint = "tcp://127.0.0.1:1"}));
  zelk::testing::support::TempDir dir;
  const std::string socket = dir.File("events.sock");
  auto server = fakehttp::Server::StartUnix(socket, [](const fakehttp::Request& r) {
    // The path can be matched from its start because this client does not negotiate and so puts no
    // version in front.
    if (r.target.starts_with("/containers/x/logs")) {
      return fakehttp::Response{.status = 404, .body = R"({"message":"No such container: x"})"};
    }
    // One event, then the engine ends the stream.
    return fakehttp::Response{.status = 200, .body = "{\"status\":\"start\",\"id\":\"abc\"}\n"};
  });
  ASSERT_TRUE(server) << server.error().Text();
  auto c = Client::New({.endpoint = "unix://" + socket});
  ASSERT_TRUE(c);
  // The error status must fail this call itself, not a later Read on a stream already handed out.
  auto logs = (*c)->ContainerLogs("x", {.ShowStdout = true});
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().Text(), "Error response from daemon: No such container: x");
  auto events = (*c)->Events();
  ASSERT_TRUE(events) << events.error().Text();
  auto first = (*events)->Messages().Recv();
  // The text after << is evaluated only when the check fails, so on success it does not consume
  // the one error expected below.
  ASSERT_TRUE(first) << (*events)->Errors().Recv()->Text();
  EXPECT_EQ(first->Status, "start");
  EXPECT_EQ(first->ID, "abc");
  // An empty receive means that the channel is closed; the reason follows on Errors.
  EXPECT_FALSE((*events)->Messages().Recv());
  auto err = (*events)->Errors().Recv();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "docker: the engine ended the event stream");
  auto nobody = Client::New({.endpoint = "unix://" + dir.File("nobody.sock")});
  ASSERT_TRUE(nobody);
  // An unreachable engine fails the subscription at once, with no stream to read an error from.
  EXPECT_FALSE((*nobody)->Events());
}

TEST(DockerClient, InspectionsReadWhateverTheirLayout) {
  zelk::testing::support::TempDir dir;
  const std::string socket = dir.File("inspect.sock");
  std::mutex mu;  // the answer is read on the server's thread
  // Declared before the server, as is the mutex, so both outlive the handler that refers to them.
  std::string answer;
  auto server = fakehttp::Server::StartUnix(socket, [&](const fakehttp::Request&) {
    std::lock_guard lock(mu);
    return fakehttp::Response{.status = 200, .body = answer};
  });
  // Swaps the answer under the lock between calls, so one server and one client serve all the
  // documents below.
  auto body = [&](std::string text) {
    std::lock_guard lock(mu);
    answer = std::move(text);
  };
  ASSERT_TRUE(server);
  auto client = Client::New({.socket = socket});
  ASSERT_TRUE(client);
  // Members the client keeps among ones it steps over, in any order and spacing; an escaped key
  // (the document is then read whole).
  for (const char* text : {
           R"({"Mounts":[{"Source":"/a\"]}"}], "Id" : "c1","HostConfig":{"Binds":null,)"
           R"("LogConfig":{"Type":"none"},"PortBindings":{"80/tcp":[]}},"State":{"Running":true,)"
           R"("Pid":7,"Status":"running"},"Created":"2026-12-29T08:00:00Z","Driver":"overlay2",)"
           R"("SizeRw":12,"Config":{"Labels":{"a":"b"},"Tty":true},"NetworkSettings":{"x":[1]}})",
           R"({"Path\u0041":"x","Id":"c1","HostConfig":{"LogConfig":{"Type":"none"},)"
           R"("PortBindings":{"80/tcp":[]}},"State":{"Running":true,"Pid":7,"Status":"running"},)"
           R"("Created":"2026-12-29T08:00:00Z","Driver":"overlay2","SizeRw":12,)"
           R"("Config":{"Labels":{"a":"b"},"Tty":true}})",
       }) {
    // In the first text a skipped member holds an escaped quote and closing brackets inside a
    // string; stepping over it by counting brackets alone would end too early. In the second the
    // escaped key forces the full reading, and both ways must give the same result.
    SCOPED_TRACE(text);
    body(text);
    auto got = (*client)->ContainerInspect("c1");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->ID, "c1");
    EXPECT_TRUE(got->State.Running);
    EXPECT_EQ(got->State.Pid, 7);
    EXPECT_EQ(got->Created, "2026-12-29T08:00:00Z");
    EXPECT_EQ(got->Driver, "overlay2");
    EXPECT_EQ(got->SizeRw, 12);
    // Absent from both documents, so it stays empty and is not reported as 0.
    EXPECT_FALSE(got->SizeRootFs);
    ASSERT_TRUE(got->Config && got->HostConfig);
    EXPECT_TRUE(got->Config->Tty);
    EXPECT_EQ(got->Config->Labels.at("a"), "b");
    EXPECT_EQ(got->HostConfig->LogType, "none");
    // The port's key is what counts: its list of bindings is empty here.
    EXPECT_THAT(got->HostConfig->PortBindings, ElementsAre("80/tcp"));
  }
  // A null section reads like an absent one, and a document without "State" is still accepted.
  body(R"({"Id":"c1","HostConfig":null})");
  auto bare = (*client)->ContainerInspect("c1");
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_FALSE(bare->HostConfig);
  // The identifier is complete before the text breaks off, yet the inspection fails as a whole and
  // returns no half-filled container.
  body(R"({"Id":"c1","State":{)");
  auto broken = (*client)->ContainerInspect("c1");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Text(),
              HasSubstr("inspecting container: reading the engine's answer"));
}

TEST(DockerDocuments, EachValueOfAStreamEndsWhereItsBracketsClose) {
  struct Case {
    const char* text;
    // Counted from the start of the text, leading blanks included; 0 means that more text is
    // needed.
    size_t end;
  };
  // In "\n {\"a\": {\"b\": [1, 2]}}" two blanks and 20 characters of object make 22. Brackets and
  // escaped quotes inside strings do not count. A bare word or number ends only where another
  // character follows: "true}" gives 4, but "null" gives 0, as the next read might continue it.
  for (const Case& c : {
           Case{"", 0},
           Case{"  \n", 0},
           Case{"{\"a\": 1}\n{", 8},
           Case{"\n {\"a\": {\"b\": [1, 2]}}", 22},
           Case{R"({"a": "}{\"x"} )", 14},
           Case{R"({"a": "}{\"x" )", 0},
           Case{"{\"a\": {", 0},
           Case{"12,", 2},
           Case{"true}", 4},
           Case{"null", 0},
           Case{R"("a\"b" )", 6},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JSONValueEnd(c.text), c.end);
  }
}

TEST(DockerEndpoint, PlainTCPBeyondLoopbackIsRemote) {
  struct Case {
    const char* endpoint;
    bool remote;
  };
  // Covers names and literal addresses on both sides. The bracketed IPv6 hosts contain colons of
  // their own, so the host cannot simply end at the first one. A Unix socket and an empty
  // endpoint, which stands for the default socket, are never remote.
  for (const Case& c :
       {Case{"tcp://192.0.2.1:2375", true}, Case{"http://docker.example:2375", true},
        Case{"tcp://[2001:db8::1]:2375", true}, Case{"tcp://127.0.0.1:2375", false},
        Case{"tcp://localhost:2375", false}, Case{"tcp://[::1]:2375", false},
        Case{"unix:///var/run/docker.sock", false}, Case{"", false}}) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(PlainRemote(c.endpoint), c.remote);
  }
}

}  // namespace
}  // namespace zelk::pkg::docker
