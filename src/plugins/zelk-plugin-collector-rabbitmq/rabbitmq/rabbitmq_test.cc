/*
 * Exercises the collector against a fake manager, first one cycle at a time through
 * DoCollectMetrics and then as a stream on its own thread. Requested builds request lists from the
 * real catalogue, FakeManager supplies the documents and can block a cycle midway, and Stream
 * plays the daemon's side of the three channels. Timing is steered by the interval in the
 * configuration: short ones make ticks come quickly, and an hour keeps them out of the way. Log
 * lines are captured where the channels alone don't show what happened.
 */
#include "plugins/zelk-plugin-collector-rabbitmq/rabbitmq/rabbitmq.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "pkg/sync/select.h"

namespace zelk::plugins::rabbitmq {
namespace {

namespace sync = ::zelk::pkg::sync;
using pkg::value::Value;
using MetricList = std::vector<plugin::Metric>;
using namespace std::chrono_literals;

// An upper bound for things that should happen, so that a broken stream fails the test and doesn't
// hang it. Checks that nothing happens use short waits of their own.
constexpr auto kWait = 30s;

// A manager that answers canned documents, or fails, and can hold a cycle until released.
class FakeManager : public client::Manager {
 public:
  Result<client::PackedApiResponse> GatherInfo(const std::string& url, const std::string& user,
                                               const std::string& password,
                                               bool autorecover) override {
    std::unique_lock lock(mu_);
    // Counted on entry, before the hold, so WaitForCalls(1) returns while the first call is still
    // blocked inside.
    ++calls_;
    last_ = {url, user, password, autorecover ? "true" : "false"};
    changed_.notify_all();
    // The wait gives up the mutex, so Hold, FailWith and calls() work during a held call. The
    // failure is read afterwards, so one set during the hold applies to this call.
    changed_.wait(lock, [&] { return !hold_; });
    if (!fail_.empty()) return zelk::Fail(fail_);
    return docs_;
  }

  void FailWith(std::string why) {
    std::lock_guard lock(mu_);
    fail_ = std::move(why);
  }
  void Hold(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    // The condition variable serves both held calls and WaitForCalls, so every waiter is woken to
    // test its own condition.
    changed_.notify_all();
  }
  bool WaitForCalls(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> last() {
    std::lock_guard lock(mu_);
    return last_;
  }

  // Exchanges, queues and vhosts are written compactly, because the renaming of the root virtual
  // host matches only that form. GatherInfo reads this member under mu_ but the tests assign it
  // without the lock, so change it only while no cycle can be running.
  client::PackedApiResponse docs_{
      .Exchanges = R"([{"name":"","vhost":"/","message_stats":{"publish_in":1}},)"
                   R"({"name":"amq.direct","vhost":"/","message_stats":{"publish_in":2}},)"
                   R"({"name":"orders-x","vhost":"shop","message_stats":{"publish_in":3}}])",
      .Nodes = R"([ {"name":"rabbit@box","fd_used":40} ])",
      .Queues = R"([{"name":"orders","vhost":"/","node":"rabbit@box","messages":5},)"
                R"({"name":"amq.gen-Xy","vhost":"/","node":"rabbit@box","messages":0}])",
      .Vhosts = R"([{"name":"/","messages":5},{"name":"shop","messages":0}])",
      .ClusterName = R"({"name":"rabbit@box"})",
  };

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool hold_ = false;
  std::string fail_;
  std::vector<std::string> last_;
};

plugin::Config Config(bool system_exchanges = false, std::string interval = "60s") {
  plugin::Config c;
  c["url"] = Value("http://127.0.0.1:1");
  c["user"] = Value("watcher");
  c["password"] = Value("pw");
  c["autorecover"] = Value(true);
  c["collect-system-exchanges"] = Value(system_exchanges);
  c["interval"] = Value(std::move(interval));
  return c;
}

// The catalogue metrics whose namespace text ends with one of `tails`, each with `cfg`.
MetricList Requested(const plugin::Config& cfg, const std::set<std::string>& tails) {
  // Has a manager of its own, so building a request leaves the call count of the manager under
  // test alone.
  RabbitMQ r(std::make_shared<FakeManager>());
  MetricList out;
  const MetricList types = *r.GetMetricTypes({});
  // Taken by value, so the configuration is set on a copy and the catalogue entry stays unchanged.
  // An entry that matched two tails would be added twice.
  for (plugin::Metric m : types) {
    std::string text;
    for (const auto& e : m.Namespace) text += "/" + (e.Name.empty() ? e.Value : e.Name);
    for (const std::string& tail : tails) {
      if (text.ends_with(tail)) {
        m.Config = cfg;
        out.push_back(m);
      }
    }
  }
  return out;
}

// A set drops order and duplicates, so tests that care how many metrics came also check the size
// of the list.
std::set<std::string> Names(const MetricList& list) {
  std::set<std::string> out;
  for (const auto& m : list) out.insert(m.Namespace.String());
  return out;
}

// The dynamic element is part of each tail to keep kinds apart: "<vhost_name>/messages" matches
// the vhost metric but not the queue one, whose path has <queue_name> before messages. Over the
// canned documents the four patterns give 3 exchange, 2 queue, 2 vhost and 1 node metrics, 8 in
// all, or 6 without amq.direct and amq.gen-Xy.
const std::set<std::string> kTails = {"<exchange_name>/message_stats/publish_in",
                                      "<queue_name>/messages", "<vhost_name>/messages",
                                      "<node_name>/fd_used"};

TEST(RabbitMQ, CatalogueOf102Metrics) {
  auto sink = pkg::log::CaptureForTest();
  RabbitMQ r(std::make_shared<FakeManager>());
  auto types = r.GetMetricTypes({});
  ASSERT_TRUE(types);
  EXPECT_EQ(types->size(), 102u);
  EXPECT_TRUE(sink->Contains("RabbitMq plugin is able to calculate 102 metrics."));
  EXPECT_EQ(r.GetConfigPolicy()->string_rules().at("rabbitmq").rules.size(), 4u);
}

TEST(RabbitMQ, ACycleRenamesTheRootVhostAndLeavesSystemExchangesOut) {
  auto manager = std::make_shared<FakeManager>();
  RabbitMQ r(manager);
  auto got = r.DoCollectMetrics(Requested(Config(false), kTails));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Names(*got), (std::set<std::string>{
                             "/rabbitmq/exchanges/default//message_stats/publish_in",
                             "/rabbitmq/exchanges/shop/orders_x/message_stats/publish_in",
                             "/rabbitmq/queues/default/orders/messages",
                             "/rabbitmq/vhosts/default/messages",
                             "/rabbitmq/vhosts/shop/messages",
                             "/rabbitmq/nodes/rabbit@box/fd_used",
                         }));
  EXPECT_EQ(manager->last(),
            (std::vector<std::string>{"http://127.0.0.1:1", "watcher", "pw", "true"}));
  for (const auto& m : *got) {
    EXPECT_EQ(m.Tags.at("cluster_name"), "rabbit@box") << m.Namespace.String();
    if (m.Namespace[1].Value == "queues") {
      EXPECT_EQ(m.Tags.at("master_node"), "rabbit@box");
    }
  }

  auto all = r.DoCollectMetrics(Requested(Config(true), kTails));
  ASSERT_TRUE(all);
  const auto names = Names(*all);
  EXPECT_TRUE(names.contains("/rabbitmq/exchanges/default/amq_direct/message_stats/publish_in"));
  // The queue amq.gen-Xy shows the whole renaming of a value: dot and hyphen become underscores
  // and capitals become small letters.
  EXPECT_TRUE(names.contains("/rabbitmq/queues/default/amq_gen_xy/messages"));
  EXPECT_EQ(names.size(), 8u);
}

TEST(RabbitMQ, ACycleFailsOnlyOnTheConfigurationOrTheManager) {
  auto manager = std::make_shared<FakeManager>();
  RabbitMQ r(manager);
  plugin::Config no_user = Config();
  no_user.erase("user");
  auto bad = r.DoCollectMetrics(Requested(no_user, kTails));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "can't obtain user configuration due to: config item not found");
  // No call was made, so the failure came from reading the configuration and not from the manager.
  EXPECT_EQ(manager->calls(), 0);

  manager->FailWith("can't obtain node list due to: refused");
  auto failed = r.DoCollectMetrics(Requested(Config(), kTails));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "can't obtain node list due to: refused");

  // Documents in which nothing maps give an empty list, not a failure.
  manager->FailWith("");
  // Covers empty arrays, an object where a list is expected and text that is not JSON. The empty
  // result also passes through collectMetricsByMapping, which must not look at a first metric
  // then.
  manager->docs_ = {
      .Exchanges = "[]", .Nodes = "[ ]", .Queues = "{}", .Vhosts = "x", .ClusterName = "{}"};
  auto empty = r.DoCollectMetrics(Requested(Config(), kTails));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A stream as the plugin library runs one: the three queues and StreamMetrics on a thread.
class Stream {
 public:
  explicit Stream(std::shared_ptr<FakeManager> manager) : collector_(std::move(manager)) {
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    // Context and cancel function are stored before the thread starts, since the thread reads
    // ctx_.
    ctx_ = ctx;
    cancel_ = cancel;
    done_ = std::async(std::launch::async, [this] {
      return collector_.StreamMetrics(ctx_, requests_, metrics_, errors_);
    });
  }
  ~Stream() {
    // Cancelling lets a cycle blocked on its send give up, and closing the requests ends the loop.
    // The wait then keeps the channels and the collector alive until StreamMetrics has returned.
    cancel_();
    requests_.Close();
    // After End() the future has been consumed and is no longer valid, and waiting on it is not
    // allowed.
    if (done_.valid()) done_.wait();
  }

  void Request(MetricList list) {
    // ASSERT in a helper leaves only the helper, so after a timeout the calling test still goes on
    // to its next line.
    ASSERT_EQ(sync::Select().Send(requests_, std::move(list)).After(kWait).Run(), 0);
  }
  std::optional<MetricList> NextMetrics(std::chrono::nanoseconds wait = kWait) {
    std::optional<MetricList> got;
    // Case 0 is the receive; any other result means that nothing came within `wait`.
    if (sync::Select().Recv(metrics_, &got).After(wait).Run() != 0) return std::nullopt;
    return got;
  }
  std::optional<std::string> NextError() {
    std::optional<std::string> got;
    if (sync::Select().Recv(errors_, &got).After(kWait).Run() != 0) return std::nullopt;
    return got;
  }
  // Gives the result of StreamMetrics. Call it once at most, since get() consumes the future.
  Result<void> End() {
    requests_.Close();
    return done_.get();
  }

 private:
  RabbitMQ collector_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  sync::Channel<MetricList> requests_ = sync::MakeChannel<MetricList>();
  sync::Channel<MetricList> metrics_ = sync::MakeChannel<MetricList>();
  sync::Channel<std::string> errors_ = sync::MakeChannel<std::string>();
  std::future<Result<void>> done_;
};

TEST(StreamMetrics, CollectsAtOnceThenOnItsTickerUntilTheRequestsEnd) {
  auto sink = pkg::log::CaptureForTest();
  auto manager = std::make_shared<FakeManager>();
  Stream s(manager);
  // An empty first request collects nothing.
  s.Request({});
  ASSERT_TRUE(sink->WaitForMessage("There are no metrics to gather", kWait));
  EXPECT_EQ(manager->calls(), 0);

  s.Request(Requested(Config(false, "100ms"), kTails));
  auto first = s.NextMetrics();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 6u);
  // The ticker goes on, and an empty request leaves it and the list in force.
  s.Request({});
  // No request with metrics came in between, so this list comes from a tick, and its size shows
  // that the first request is still in force.
  auto second = s.NextMetrics();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 6u);
  EXPECT_TRUE(sink->WaitForMessage("Metrics collection has been triggered", kWait));
  // The log names what was requested and collected, never the configuration.
  for (const std::string& line : sink->Lines()) {
    EXPECT_EQ(line.find("pw"), std::string::npos) << line;
  }
  EXPECT_TRUE(sink->WaitForMessage("RabbitMq metrics has been collected", kWait));

  auto end = s.End();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "closed requested metrics channel");
}

TEST(StreamMetrics, ANewRequestCollectsAtOnceAndReplacesTheSchedule) {
  auto manager = std::make_shared<FakeManager>();
  Stream s(manager);
  s.Request(Requested(Config(false, "100ms"), kTails));
  ASSERT_TRUE(s.NextMetrics());
  // An hour's interval: only the request itself collects, with its own list, and the first
  // ticker triggers nothing more.
  s.Request(Requested(Config(false, "1h"), {"<queue_name>/messages"}));
  std::optional<MetricList> got;
  // A tick of the first schedule may have been under way when the request came.
  for (int i = 0; i < 3 && (!got || got->size() != 1); ++i) got = s.NextMetrics();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().Namespace.String(), "/rabbitmq/queues/default/orders/messages");
  // Five periods of the old 100ms schedule fit into this wait, so silence shows that it is gone.
  EXPECT_FALSE(s.NextMetrics(500ms));
}

TEST(StreamMetrics, AFailedCycleSendsTheFixedTextAndLogsTheCause) {
  auto sink = pkg::log::CaptureForTest();
  auto manager = std::make_shared<FakeManager>();
  manager->FailWith("can't obtain node list due to: 401");
  Stream s(manager);
  s.Request(Requested(Config(false, "100ms"), kTails));
  // The first text comes from the request's own cycle and the second from a tick, so a failed
  // cycle does not stop the schedule.
  for (int i = 0; i < 2; ++i) {
    auto e = s.NextError();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, "RabbitMq plugin was unable to gather metrics");
  }
  // The worker logs the cause after sending the text, so the record may not be there yet when the
  // error is received.
  ASSERT_TRUE(sink->WaitFor(
      [](const std::vector<pkg::log::Record>& records) {
        for (const auto& r : records) {
          if (r.message == kCycleFailed && r.fields.contains("error") &&
              r.fields.at("error").AsString() == "can't obtain node list due to: 401") {
            return true;
          }
        }
        return false;
      },
      kWait));
}

TEST(StreamMetrics, OneCycleAtATime) {
  auto sink = pkg::log::CaptureForTest();
  auto manager = std::make_shared<FakeManager>();
  manager->Hold(true);
  auto s = std::make_unique<Stream>(manager);
  s->Request(Requested(Config(false, "20ms"), kTails));
  ASSERT_TRUE(manager->WaitForCalls(1));
  // Ticks during the held cycle start none.
  ASSERT_TRUE(sink->WaitForMessage("a collection is still running: this tick is skipped", kWait));
  EXPECT_EQ(manager->calls(), 1);
  // A new request waits for the cycle and runs right after it.
  s->Request(Requested(Config(false, "1h"), kTails));
  manager->Hold(false);
  ASSERT_TRUE(s->NextMetrics());
  ASSERT_TRUE(s->NextMetrics());
  EXPECT_EQ(manager->calls(), 2);

  // A cycle that ends after its stream drops its result, and the stream still ends.
  manager->Hold(true);
  s->Request(Requested(Config(false, "1h"), kTails));
  ASSERT_TRUE(manager->WaitForCalls(3));
  // The release needs a thread of its own: s.reset() blocks until the worker has ended, and the
  // worker is held inside the manager.
  std::thread release([&] {
    manager->WaitForCalls(3);
    std::this_thread::yield();
    manager->Hold(false);
  });
  s.reset();
  release.join();
  // No waiting is needed, since reset() returned only after StreamMetrics had joined its worker,
  // and the worker writes this line before it ends.
  EXPECT_TRUE(sink->Contains("the stream has ended: the cycle's result is dropped"));
}

TEST(StreamMetrics, AnIntervalOfZeroCollectsEveryMinute) {
  auto sink = pkg::log::CaptureForTest();
  auto manager = std::make_shared<FakeManager>();
  Stream s(manager);
  s.Request(Requested(Config(false, "0s"), kTails));
  ASSERT_TRUE(s.NextMetrics());
  // The warning is logged before the cycle is started, so once its metrics have arrived the line
  // is already there.
  EXPECT_TRUE(sink->Contains("'interval' must be above 0s: collecting every 60s"));
  EXPECT_FALSE(s.NextMetrics(300ms));
  EXPECT_EQ(manager->calls(), 1);
}

}  // namespace
}  // namespace zelk::plugins::rabbitmq
