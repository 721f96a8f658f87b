#include "mgmt/holtc/module.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/events/topic_channel.h"
#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "testing/certs/certs.h"
#include "testing/holt/fake_holt.h"

namespace zelk::mgmt::holtc {
namespace {

using namespace std::chrono_literals;
namespace fake = ::zelk::testing::holt;
namespace events = ::zelk::core::events;

// Creates nothing; the module's tests push no records.
class NoTasks final : public ::zelk::core::task::TaskCreator {
 public:
  ::zelk::core::task::CreatedTask CreateTask(
      std::shared_ptr<pkg::schedule::Schedule>, scheduler::workflow::SchedulerWorkflow, bool,
      const std::vector<::zelk::core::task::TaskOption>&) override {
    return {};
  }
  Result<void> RemoveTask(const std::string&, bool) override { return {}; }
};

TEST(ModuleTest, NeedsTheScheduler) {
  auto m = NewModule(config::GetDefaultConfig(), nullptr);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "Could not set up HOLTC core module");
}

TEST(ModuleTest, StartConnectsOnceAndStopEndsTheLoopsAndClosesTheChannel) {
  auto sink = pkg::log::CaptureForTest();
  auto c =
      ::zelk::testing::certs::Certs::Make({.key_type = ::zelk::testing::certs::KeyType::kRsaPkcs1});
  ASSERT_TRUE(c) << c.error().Text();
  auto f = fake::FakeHolt::Start(*c);
  ASSERT_TRUE(f) << f.error().Text();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const std::string record = fake::CertificateDataJSON(*c, c->client);
  ASSERT_EQ(write(fds[1], record.data(), record.size()), static_cast<ssize_t>(record.size()));
  close(fds[1]);

  config::Config cfg = config::GetDefaultConfig();
  cfg.Port = (*f)->port();
  auto m = NewModule(cfg, std::make_shared<NoTasks>(), {.certs_fd = fds[0]});
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->Name(), "holtc-client");
  (*m)->Autoload();
  auto topics = std::make_shared<events::TopicChannel>();
  (*m)->BindEventsChannel(events::NewPubSubChannel(topics, pkg::log::Entry()));
  ASSERT_TRUE((*m)->Start());
  EXPECT_TRUE((*m)->Start());
  ASSERT_TRUE((*f)->WaitFor([&] { return !(*f)->SyncRevisions().empty(); }, 20s));
  (*m)->Stop();
  EXPECT_TRUE(topics->IsClosed());
  EXPECT_EQ(sink->WithMessage("Connected to HOLTC").size(), 1u);
  const auto connected = sink->WithMessage("Connected to HOLTC");
  EXPECT_EQ(pkg::value::Sprint(connected.at(0).fields.at("module")), "holtc-client");
  (*m)->Stop();  // again: nothing left to end
  close(fds[0]);
}

}  // namespace
}  // namespace zelk::mgmt::holtc
