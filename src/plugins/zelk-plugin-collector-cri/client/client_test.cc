/*
 * Runs the real client over a Unix socket against a fake runtime served from this process. Each
 * test fills in handlers for the calls it cares about, starts the runtime with the services to
 * offer, connects through New and compares results or exact error texts. Counters and lists
 * captured by the handlers show which requests reached the runtime. The first tests cover
 * detection and connecting, the next ones the calls of a connected client, and the fixture at the
 * end the containerd statistics.
 */
#include "plugins/zelk-plugin-collector-cri/client/client.h"

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cgroups/v1/metrics.pb.h"
#include "cgroups/v2/metrics.pb.h"
#include "pkg/log/log.h"
#include "testing/crifake/crifake.h"
#include "testing/support/eventually.h"

namespace zelk::plugins::cri::client {
namespace {

namespace fake = zelk::testing::crifake;
namespace rt = ::runtime::v1;
namespace ctd_ns = ::containerd::services::namespaces::v1;
using nvutils::time::Duration;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Generous, since in most tests it should not run out; those that wait for a deadline pass a
// shorter one.
constexpr Duration kTimeout{std::chrono::seconds(5)};

// Gives null after recording the failure, because ASSERT cannot be used in a function that returns
// a value; callers assert on the pointer before using it.
std::unique_ptr<fake::Runtime> Serve(fake::Services services, fake::Handlers handlers = {}) {
  auto r = fake::Runtime::Start(services, std::move(handlers));
  EXPECT_TRUE(r) << r.error().Text();
  return r ? std::move(*r) : nullptr;
}

// The runtime must outlive the client returned, as nothing here ties the two together.
Result<std::unique_ptr<api::Client>> Connect(const fake::Runtime& rt, Duration timeout = kTimeout) {
  return New(rt.address(), timeout, true, NewConn);
}

// Which API New settles on, and what it logs on the way, for the combinations of services an
// endpoint may offer.
TEST(CriNewTest, SettlesOnTheFirstApiThatAnswers) {
  struct Case {
    std::string name;
    fake::Services services;
    std::string api;                 // the runtime API version the client then reports
    bool containerd;                 // whether containerd's statistics are added
    std::vector<std::string> infos;  // the info lines of the detection
  };
  // The first case offers both CRI versions and must stop at v1; the second has only the older one
  // to fall back to. Where containerd is absent, its failed version call leaves one info line, and
  // where it answers there is none.
  const std::vector<Case> cases = {
      {"v1",
       {.v1 = true, .v1alpha2 = true, .containerd = false},
       "v1",
       false,
       {"Cannot talk to the given endpoint using containerd API"}},
      {"v1alpha2 only",
       {.v1 = false, .v1alpha2 = true, .containerd = false},
       "v1alpha2",
       false,
       {"Cannot talk to the given endpoint using containerd API"}},
      {"containerd", {.v1 = true, .v1alpha2 = false, .containerd = true}, "v1", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic because the server runs the handlers on threads other than the test's.
    std::atomic<int> asked_v1alpha2 = 0;
    std::atomic<int> namespaces_listed = 0;
    fake::Handlers h;
    h.version = [&](auto*, const std::string& api, const auto&, rt::VersionResponse* r) {
      if (api != "v1") ++asked_v1alpha2;
      r->set_runtime_api_version(api);
      return ::grpc::Status::OK;
    };
    h.stats = [](auto*, const std::string&, const auto&, rt::ContainerStatsResponse* r) {
      r->mutable_stats()->mutable_cpu()->set_timestamp(1);
      return ::grpc::Status::OK;
    };
    // Listing namespaces is something only the containerd side does, so this counter tells whether
    // the statistics call went that way.
    h.namespaces = [&](::grpc::ServerContext*, const auto&, auto* r) {
      ++namespaces_listed;
      r->add_namespaces()->set_name("k8s.io");
      return ::grpc::Status::OK;
    };
    auto runtime = Serve(c.services, h);
    ASSERT_TRUE(runtime);
    // Must be in place before connecting, since the lines of interest are logged inside New.
    auto sink = pkg::log::CaptureForTest();
    auto cli = Connect(*runtime);
    ASSERT_TRUE(cli) << cli.error().Text();
    std::vector<std::string> infos;
    for (const auto& rec : sink->Records()) {
      // Lines of other levels are passed over, so a warning would not disturb the comparison.
      if (rec.level == pkg::log::Level::kInfo) infos.push_back(rec.message);
    }
    EXPECT_EQ(infos, c.infos);
    // The version handler serves both CRI versions and would have counted a needless v1alpha2
    // request.
    if (c.api == "v1") {
      EXPECT_EQ(asked_v1alpha2, 0);
    }

    auto v = (*cli)->Version();
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ((*v)->GetRuntimeApiVersion(), c.api);
    auto stats = (*cli)->ContainerStats("c1");
    ASSERT_TRUE(stats) << stats.error().Text();
    // The same text is expected with and without containerd: adding its side must not disturb what
    // CRI reported.
    EXPECT_EQ(*stats, R"({"cpu":{"timestamp":1}})");
    EXPECT_EQ(namespaces_listed > 0, c.containerd);
    EXPECT_TRUE((*cli)->Close());
  }
}

// Both CRI versions are served but refuse, so New has to fail even in the round where containerd
// answers. The same refusal appears twice in the brackets, once for each version, parted by a
// space.
TEST(CriNewTest, WithoutCriItFailsWithBothSidesErrors) {
  for (bool containerd : {false, true}) {
    SCOPED_TRACE(containerd ? "containerd answers" : "nothing answers");
    std::atomic<int> cri_calls = 0;
    fake::Handlers h;
    h.version = [&](auto*, const std::string&, const auto&, auto*) {
      ++cri_calls;
      return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "CRI is switched off");
    };
    auto runtime = Serve({.v1 = true, .v1alpha2 = true, .containerd = containerd}, h);
    ASSERT_TRUE(runtime);
    auto cli = Connect(*runtime);
    ASSERT_FALSE(cli);
    const std::string cri_part =
        "failed to initialize CRI client: failed to initialize CRI API client: [rpc error: code = "
        "Unavailable desc = CRI is switched off rpc error: code = Unavailable desc = CRI is "
        "switched off] and containerd as well: ";
    if (containerd) {
      EXPECT_EQ(cli.error().Text(), cri_part + "its API answers, but it needs a CRI API beside it");
    } else {
      // gRPC itself answers calls to a service that is not registered with Unimplemented and an
      // empty description, so the text ends after "desc = ".
      EXPECT_EQ(cli.error().Text(), cri_part + "rpc error: code = Unimplemented desc = ");
    }
    // One request per version; neither is asked a second time.
    EXPECT_EQ(cri_calls, 2);
  }
}

// v1 holds its answer until the client gives up, which uses all 500 ms. The v1alpha2 and
// containerd attempts then start with an expired deadline and fail on the client's side, so their
// handlers must not count anything.
TEST(CriNewTest, SlowAnswerUsesUpTheSharedDetectionDeadline) {
  std::atomic<int> later = 0;
  fake::Handlers h;
  h.version = [&](::grpc::ServerContext* ctx, const std::string& api, const auto&, auto*) {
    if (api == "v1") return fake::WaitForCancel(ctx);
    ++later;
    return ::grpc::Status::OK;
  };
  h.containerd_version = [&](auto*, const auto&, auto*) {
    ++later;
    return ::grpc::Status::OK;
  };
  auto runtime = Serve({.v1 = true, .v1alpha2 = true, .containerd = true}, h);
  ASSERT_TRUE(runtime);
  // Short, because the test waits for it in full.
  auto cli = Connect(*runtime, Duration(std::chrono::milliseconds(500)));
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().Text(),
            "failed to initialize CRI client: failed to initialize CRI API client: [rpc error: "
            "code = DeadlineExceeded desc = Deadline Exceeded rpc error: code = DeadlineExceeded "
            "desc = Deadline Exceeded] and containerd as well: rpc error: code = "
            "DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_EQ(later, 0) << "the later attempts reached the runtime";
}

TEST(CriNewConnTest, EndpointsAndTransport) {
  auto runtime = Serve({});
  ASSERT_TRUE(runtime);
  struct Case {
    std::string address;
    bool insecure;
    std::string error;  // empty: connects
  };
  // The fifth case pairs a valid address with `insecure` false, so only the transport can be at
  // fault. In the last one the path has no listener, so the connection never becomes ready and the
  // wait ends with the deadline.
  const std::vector<Case> cases = {
      {runtime->address(), true, ""},
      {runtime->socket(), true, ""},  // a bare path
      {"tcp://127.0.0.1:1", true, "only support unix socket endpoint"},
      {"http://127.0.0.1:1", true, R"(protocol "http" not supported)"},
      {runtime->address(), false, "grpc: no transport security set"},
      {"unix://" + runtime->socket() + ".gone", true, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Only the socket nobody serves waits out its time-out.
    const Duration timeout = c.error.empty() ? kTimeout : Duration(std::chrono::milliseconds(300));
    auto cli = New(c.address, timeout, c.insecure, NewConn);
    if (c.error.empty()) {
      ASSERT_TRUE(cli) << cli.error().Text();
      // A version call shows that the connection really carries requests, not merely that New
      // returned a client.
      EXPECT_TRUE((*cli)->Version());
    } else {
      ASSERT_FALSE(cli);
      EXPECT_EQ(cli.error().Text(), c.error);
    }
  }
}

// Puts a stand-alone connect function in place of NewConn. New must hand over address, time-out
// and `insecure` as given, without judging them: false is refused by NewConn, not by New. The
// error must come back without a prefix.
TEST(CriNewTest, ConnectFailureComesBackUnchanged) {
  Duration seen_timeout;
  bool had_deadline = false;
  auto cli = New("unix:///x", kTimeout, false,
                 [&](const pkg::sync::Context& ctx, const std::string& address, Duration timeout,
                     bool insecure) -> Result<std::shared_ptr<::grpc::Channel>> {
                   seen_timeout = timeout;
                   // Recorded here and checked afterwards, since the context is only at hand
                   // inside the callback.
                   had_deadline = ctx.Deadline().has_value();
                   EXPECT_EQ(address, "unix:///x");
                   EXPECT_FALSE(insecure);
                   return Fail("no way through");
                 });
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().Text(), "no way through");
  EXPECT_EQ(seen_timeout, kTimeout);
  EXPECT_TRUE(had_deadline);
}

// Each call after New has a deadline of its own: a call that runs out of time does not use up
// the next one's.
TEST(CriClientTest, EveryCallHasItsOwnDeadline) {
  std::atomic<bool> slow = true;
  fake::Handlers h;
  h.containers = [&](::grpc::ServerContext* ctx, const std::string&, const auto&,
                     rt::ListContainersResponse* r) {
    // The exchange makes just the first request hang; the next one finds false and is answered at
    // once.
    if (slow.exchange(false)) return fake::WaitForCancel(ctx);
    r->add_containers()->set_id("c1");
    r->add_containers()->set_id("c2");
    return ::grpc::Status::OK;
  };
  auto runtime = Serve({}, h);
  ASSERT_TRUE(runtime);
  // Long enough for connecting and detection, and also the time the first call spends waiting.
  auto cli = Connect(*runtime, Duration(std::chrono::seconds(2)));
  ASSERT_TRUE(cli) << cli.error().Text();
  auto first = (*cli)->Containers();
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().Text(), StartsWith("rpc error: code = DeadlineExceeded"));
  auto second = (*cli)->Containers();
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[1]->GetId(), "c2");
}

// Three containers for three outcomes: a reply without a status, a full status and a failed call.
TEST(CriClientTest, StatusReplies) {
  fake::Handlers h;
  h.status = [](auto*, const std::string&, const rt::ContainerStatusRequest& req,
                rt::ContainerStatusResponse* r) {
    // Holds for every request in this test: the client has to ask for the verbose form.
    EXPECT_TRUE(req.verbose());
    if (req.container_id() == "bare") return ::grpc::Status::OK;  // no status at all
    if (req.container_id() == "broken") {
      return ::grpc::Status(::grpc::StatusCode::INTERNAL, "status failed");
    }
    auto* s = r->mutable_status();
    s->set_id(req.container_id());
    s->set_state(rt::CONTAINER_EXITED);
    s->set_created_at(10);
    s->set_started_at(20);
    s->set_finished_at(30);
    s->set_exit_code(137);
    s->set_image_ref("sha256:abc");
    (*s->mutable_labels())["app"] = "web";
    (*s->mutable_annotations())["io.kubernetes.container.restartCount"] = "0";
    return ::grpc::Status::OK;
  };
  auto runtime = Serve({}, h);
  ASSERT_TRUE(runtime);
  auto cli = Connect(*runtime);
  ASSERT_TRUE(cli);

  auto bare = (*cli)->ContainerInfo("bare");
  ASSERT_TRUE(bare) << bare.error().Text();
  // An absent status message reads as its defaults. For the state that is the enum's zero value,
  // so the name is CONTAINER_CREATED and not an empty text.
  EXPECT_EQ((*bare)->GetState(), "CONTAINER_CREATED");
  EXPECT_EQ((*bare)->GetCreatedAt(), 0);
  EXPECT_EQ((*bare)->GetStartedAt(), 0);
  EXPECT_EQ((*bare)->GetFinishedAt(), 0);
  EXPECT_EQ((*bare)->GetExitCode(), 0);
  EXPECT_TRUE((*bare)->GetLabels().empty());

  auto full = (*cli)->ContainerInfo("c1");
  ASSERT_TRUE(full);
  // Each field was given a different value, so a getter that reads its neighbour's field would be
  // noticed.
  EXPECT_EQ((*full)->GetState(), "CONTAINER_EXITED");
  EXPECT_EQ((*full)->GetCreatedAt(), 10);
  EXPECT_EQ((*full)->GetStartedAt(), 20);
  EXPECT_EQ((*full)->GetFinishedAt(), 30);
  EXPECT_EQ((*full)->GetExitCode(), 137);
  EXPECT_EQ((*full)->GetImageRef(), "sha256:abc");
  EXPECT_EQ((*full)->GetLabels(), (std::map<std::string, std::string>{{"app", "web"}}));
  EXPECT_EQ((*full)->GetAnnotations().at("io.kubernetes.container.restartCount"), "0");

  auto broken = (*cli)->ContainerInfo("broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "rpc error: code = Internal desc = status failed");
}

// Pins the exact JSON text: proto field names, members sorted by name, 64-bit integers as plain
// numbers, and zero values left out.
TEST(CriClientTest, StatisticsAsJson) {
  fake::Handlers h;
  h.stats = [](auto*, const std::string&, const rt::ContainerStatsRequest& req,
               rt::ContainerStatsResponse* r) {
    // A reply without statistics is an error for the caller rather than an empty object.
    if (req.container_id() == "empty") return ::grpc::Status::OK;
    auto* s = r->mutable_stats();
    s->mutable_attributes()->set_id(req.container_id());
    s->mutable_attributes()->mutable_metadata()->set_name("web");
    (*s->mutable_attributes()->mutable_annotations())["restart"] = "0";
    // Too large for a double to hold exactly: near this size doubles lie 256 apart, so the final 1
    // would be lost if the number passed through one.
    s->mutable_cpu()->set_timestamp(1700000000000000001);
    // The largest uint64, which would turn negative if it were handled as a signed number.
    s->mutable_cpu()->mutable_usage_core_nano_seconds()->set_value(18446744073709551615u);
    // Touching the message makes it present while its value stays zero, so it is written as an
    // empty object instead of being dropped.
    s->mutable_memory()->mutable_working_set_bytes();  // set, at zero
    s->mutable_writable_layer()->mutable_fs_id()->set_mountpoint("/var/lib/x");
    return ::grpc::Status::OK;
  };
  auto runtime = Serve({}, h);
  ASSERT_TRUE(runtime);
  auto cli = Connect(*runtime);
  ASSERT_TRUE(cli);
  auto doc = (*cli)->ContainerStats("c1");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(*doc,
            R"({"attributes":{"annotations":{"restart":"0"},"id":"c1","metadata":{"name":"web"}},)"
            R"("cpu":{"timestamp":1700000000000000001,"usage_core_nano_seconds":)"
            R"({"value":18446744073709551615}},"memory":{"working_set_bytes":{}},)"
            R"("writable_layer":{"fs_id":{"mountpoint":"/var/lib/x"}}})");
  auto empty = (*cli)->ContainerStats("empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty container stats");
}

// Detection uses up the first, successful answer. The failure of the next call shows that Version
// asks the runtime again and does not repeat what New learned.
TEST(CriClientTest, FailingVersionAfterDetection) {
  std::atomic<int> calls = 0;
  fake::Handlers h;
  h.version = [&](auto*, const std::string&, const auto&, rt::VersionResponse* r) {
    // The increment comes before the comparison, so request 1 passes and request 2 is the first to
    // fail.
    if (++calls > 1) return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "runtime gone");
    r->set_runtime_api_version("v1");
    return ::grpc::Status::OK;
  };
  auto runtime = Serve({}, h);
  ASSERT_TRUE(runtime);
  auto cli = Connect(*runtime);
  ASSERT_TRUE(cli);
  auto v = (*cli)->Version();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "rpc error: code = Unavailable desc = runtime gone");
}

// The sockets of this process bound at or accepted on `path`: the fake's listener and one per
// connection it serves.
int SocketsAt(const std::string& path) {
  // The kernel's table of Unix sockets, where a bound socket's path is the last item on its line.
  std::ifstream table("/proc/net/unix");
  int n = 0;
  for (std::string line; std::getline(table, line);) {
    // The leading space makes the whole path match: "/tmp/a.sock" does not count a line ending in
    // "/x/tmp/a.sock".
    if (line.ends_with(" " + path)) ++n;
  }
  return n;
}

// Run once for each kind of wrapper, as both have to let go of the shared connection. The client
// object stays alive to the end of the round, so it is Close and not the destructor that ends the
// connection.
TEST(CriClientTest, CloseEndsTheConnectionAndLaterCallsFail) {
  for (bool containerd : {false, true}) {
    SCOPED_TRACE(containerd ? "containerd wrapper" : "CRI wrapper");
    auto runtime = Serve({.v1 = true, .v1alpha2 = true, .containerd = containerd});
    ASSERT_TRUE(runtime);
    auto cli = Connect(*runtime);
    ASSERT_TRUE(cli);
    ASSERT_TRUE((*cli)->Version());
    // More than the listener alone: this proves that the count sees the connection, without which
    // the check after Close would mean nothing.
    EXPECT_GT(SocketsAt(runtime->socket()), 1);
    EXPECT_TRUE((*cli)->Close());
    // The server drops its end some time after the client has closed, hence the polling until only
    // the listener is left.
    EXPECT_TRUE(zelk::testing::support::Eventually(
        [&] { return SocketsAt(runtime->socket()) == 1; }, std::chrono::seconds(10)))
        << "the connection outlived Close";
    auto v = (*cli)->Version();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(),
              "rpc error: code = Canceled desc = grpc: the client connection is closing");
    EXPECT_TRUE((*cli)->Close());  // again: nothing left to close
  }
}

// Built by hand because PackFrom would put "type.googleapis.com/" before the type name.
google::protobuf::Any Packed(const google::protobuf::Message& m) {
  google::protobuf::Any any;
  any.set_type_url(m.GetDescriptor()->full_name());  // a bare type name, as containerd writes it
  any.set_value(m.SerializeAsString());
  return any;
}

// containerd's task statistics: looked up namespace by namespace, decoded by their type name
// and merged under the CRI statistics.
class CriContainerdTest : public ::testing::Test {
 protected:
  // The handlers choose their answer by container id, so a test selects a situation just by the id
  // it asks for. Ids without a special meaning, such as "c1", succeed everywhere and get cgroup v1
  // metrics.
  void SetUp() override {
    // CRI's share of the result. The values 7 and 8 differ from containerd's, so the merged text
    // shows whose member was kept.
    h_.stats = [](auto*, const std::string&, const auto&, rt::ContainerStatsResponse* r) {
      r->mutable_stats()->mutable_cpu()->mutable_usage_core_nano_seconds()->set_value(7);
      r->mutable_stats()->mutable_memory()->mutable_working_set_bytes()->set_value(8);
      return ::grpc::Status::OK;
    };
    // The container lives in the second namespace, so a lookup that gave up after the first would
    // miss it.
    h_.namespaces = [](auto*, const auto&, ctd_ns::ListNamespacesResponse* r) {
      r->add_namespaces()->set_name("default");
      r->add_namespaces()->set_name("k8s.io");
      return ::grpc::Status::OK;
    };
    h_.container = [this](auto*, const std::string& ns, const auto& req, auto* r) {
      // Notes the namespace of each lookup, in order, before deciding on the answer.
      looked_in_.push_back(ns);
      if (ns != "k8s.io" || req.id() == "nowhere") {
        return ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "container: not found");
      }
      // An error other than not-found, which must end the lookup and reach the caller.
      if (req.id() == "locked") return ::grpc::Status(::grpc::StatusCode::INTERNAL, "locked");
      r->mutable_container()->set_id(req.id());
      return ::grpc::Status::OK;
    };
    // A container may exist without a running task. "created" is that normal state, while "stuck"
    // is a real failure that has to be reported.
    h_.task = [](auto*, const std::string&, const auto& req, auto*) {
      if (req.container_id() == "created") {
        return ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "no running task found: not found");
      }
      if (req.container_id() == "stuck") {
        return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "shim gone");
      }
      return ::grpc::Status::OK;
    };
    h_.metrics = [](auto*, const std::string&, const auto& req, auto* r) {
      // The metrics request must name exactly one container, in the form "id==<id>"; the branches
      // below rely on that text.
      EXPECT_EQ(req.filters_size(), 1);
      const std::string& filter = req.filters(0);
      auto* m = r->add_metrics();
      if (filter == "id==v2") {
        io::containerd::cgroups::v2::Metrics v2;
        v2.mutable_pids()->set_current(3);
        v2.mutable_io()->add_usage()->set_rbytes(4096);
        *m->mutable_data() = Packed(v2);
      } else if (filter == "id==odd") {
        // A type name the client has no message for; the value can stay empty, as the name alone
        // decides the failure.
        m->mutable_data()->set_type_url("example.Unknown");
      } else {
        io::containerd::cgroups::v1::Metrics v1;
        v1.mutable_pids()->set_current(2);
        // Clashes with CRI's cpu member and must not appear in the merged document.
        v1.mutable_cpu()->mutable_usage()->set_total(99);
        auto* e = v1.mutable_blkio()->add_io_service_bytes_recursive();
        e->set_device("/dev/sda");
        e->set_op("Read");
        e->set_major(8);
        e->set_value(10);
        *m->mutable_data() = Packed(v1);
      }
      return ::grpc::Status::OK;
    };
  }

  // Starts a runtime with the handlers as they stand, connects and asks for one container's
  // statistics. The client is local and the runtime a member, so the client is gone before its
  // server is. A second call replaces the runtime of the first.
  Result<std::string> Stats(const std::string& id) {
    runtime_ = Serve({.v1 = true, .v1alpha2 = false, .containerd = true}, h_);
    if (!runtime_) return Fail("no fake runtime");
    auto cli = Connect(*runtime_);
    if (!cli) return Unexpected(cli.error());
    return (*cli)->ContainerStats(id);
  }

  // Handed to Serve by copy, so one set of handlers can start several runtimes.
  fake::Handlers h_;
  std::vector<std::string> looked_in_;
  std::unique_ptr<fake::Runtime> runtime_;
};

// Merging works on whole top-level members: CRI's cpu replaces containerd's entirely, so the total
// of 99 is absent and not combined with CRI's value.
TEST_F(CriContainerdTest, MergesTheCgroupStatisticsUnderCri) {
  auto doc = Stats("c1");
  ASSERT_TRUE(doc) << doc.error().Text();
  // containerd's cpu gives way to CRI's; its pids and blkio stay.
  EXPECT_EQ(*doc,
            R"({"blkio":{"io_service_bytes_recursive":[{"device":"/dev/sda","major":8,"op":"Read",)"
            R"("value":10}]},"cpu":{"usage_core_nano_seconds":{"value":7}},)"
            R"("memory":{"working_set_bytes":{"value":8}},"pids":{"current":2}})");
  EXPECT_EQ(looked_in_, (std::vector<std::string>{"default", "k8s.io"}));
}

// The v2 message is told apart by its type name alone. Its `io` member has no counterpart in v1,
// so finding it shows that the right message was decoded.
TEST_F(CriContainerdTest, CgroupV2Statistics) {
  auto doc = Stats("v2");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_THAT(*doc, HasSubstr(R"("io":{"usage":[{"rbytes":4096}]})"));
  EXPECT_THAT(*doc, HasSubstr(R"("pids":{"current":3})"));
}

// "created" is found but has no task, and "nowhere" is in none of the namespaces. Both count as
// containerd having nothing to add, so the call succeeds with CRI's members only.
TEST_F(CriContainerdTest, WithoutATaskTheCriStatisticsStandAlone) {
  for (const std::string id : {"created", "nowhere"}) {
    auto doc = Stats(id);
    ASSERT_TRUE(doc) << id << ": " << doc.error().Text();
    EXPECT_EQ(*doc, R"({"cpu":{"usage_core_nano_seconds":{"value":7}},)"
                    R"("memory":{"working_set_bytes":{"value":8}}})")
        << id;
  }
}

// The counterpart of the test above: errors that are not not-found fail the whole call, although
// CRI's statistics were available. A failed lookup keeps the bare RPC text, while the task and
// decoding steps put their own words in front.
TEST_F(CriContainerdTest, OtherFailuresKeepTheirText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"locked", "rpc error: code = Internal desc = locked"},
      {"stuck", "failed to read container task: rpc error: code = Unavailable desc = shim gone"},
      {"odd",
       R"(failed to unmarshal container task metrics proto: unknown message type "example.Unknown")"},
  };
  for (const auto& [id, want] : cases) {
    auto doc = Stats(id);
    ASSERT_FALSE(doc) << id;
    EXPECT_EQ(doc.error().Text(), want);
  }
}

}  // namespace
}  // namespace zelk::plugins::cri::client
