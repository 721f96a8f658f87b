#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "grpchan/status.h"
#include "holt-api-public/holt-client/grpc/plugins.grpc.pb.h"
#include "holt-plugin-lib/holt/holt.h"
#include "holt-plugin-lib/holt/translate.h"
#include "pkg/sync/context.h"
#include "testing/certs/certs.h"
#include "testing/holt/fake_holt.h"
#include "testing/support/eventually.h"

namespace zelk::holt_plugin_lib::holt {
namespace {

using namespace std::chrono_literals;
namespace certs = ::zelk::testing::certs;
namespace plugins = ::quorvel::holtclient::plugins;
namespace sync = ::zelk::pkg::sync;
namespace fake = ::zelk::testing::holt;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Material {
  certs::Certs certs;
  std::string ca, client_cert, client_key, other_cert, other_key;
};

Material& Shared() {
  static Material* m = [] {
    auto c = certs::Certs::Make({.key_type = certs::KeyType::kRsaPkcs1});
    if (!c) throw std::runtime_error(c.error().Text());
    auto* out = new Material{std::move(*c), {}, {}, {}, {}, {}};
    out->ca = Read(out->certs.ca.cert);
    out->client_cert = Read(out->certs.client.cert);
    out->client_key = Read(out->certs.client.key);
    out->other_cert = Read(out->certs.other_client.cert);
    out->other_key = Read(out->certs.other_client.key);
    return out;
  }();
  return *m;
}

std::unique_ptr<fake::FakeHolt> StartFake() {
  auto f = fake::FakeHolt::Start(Shared().certs);
  if (!f) throw std::runtime_error(f.error().Text());
  return std::move(*f);
}

std::shared_ptr<::grpc::Channel> Dial(const std::string& target,
                                      std::vector<DialOption> options = {}) {
  Material& m = Shared();
  auto conn =
      DialContext(sync::Context(), target, std::move(options), m.ca, m.client_cert, m.client_key);
  EXPECT_TRUE(conn) << conn.error().Text();
  return conn ? *conn : nullptr;
}

TEST(Client, SyncConfigurationReadsRecordsAndTheRevisionHeaders) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> metadata;
    bool records;
    std::string error;
    int64_t revision;
    std::string hash;
    bool full;
  } cases[] = {
      {"no records, full even when it says false",
       {{kHeaderConfigRevision, "12"},
        {kHeaderConfigRevisionHash, "h"},
        {kHeaderConfigFull, "false"}},
       false,
       "",
       12,
       "h",
       true},
      {"records, not full",
       {{kHeaderConfigRevision, "7"}, {kHeaderConfigRevisionHash, "abc"}},
       true,
       "",
       7,
       "abc",
       false},
      {"two revision values: the first counts",
       {{kHeaderConfigRevision, "-3"},
        {kHeaderConfigRevision, "9"},
        {kHeaderConfigRevisionHash, "x"}},
       false,
       "",
       -3,
       "x",
       false},
      {"revision not a number",
       {{kHeaderConfigRevision, "12a"}, {kHeaderConfigRevisionHash, "h"}},
       true,
       "invalid qv-vornclient-plugin-config-revision header",
       0,
       "",
       false},
      {"revision beyond 64 bits",
       {{kHeaderConfigRevision, "9223372036854775808"}, {kHeaderConfigRevisionHash, "h"}},
       false,
       "invalid qv-vornclient-plugin-config-revision header",
       0,
       "",
       false},
      {"no revision",
       {{kHeaderConfigRevisionHash, "h"}},
       false,
       "missing qv-vornclient-plugin-config-revision header",
       0,
       "",
       false},
      {"no hash, records arrived",
       {{kHeaderConfigRevision, "12"}},
       true,
       "missing qv-vornclient-plugin-config-revision-hash header",
       0,
       "",
       false},
  };
  auto holt = StartFake();
  auto client = NewClient(Dial(holt->target()));
  for (const Case& c : cases) {
    fake::SyncScript script;
    script.metadata = c.metadata;
    if (c.records) script.records = {{"k1", "task", "abc", 5}, {"k2", "task", "", 6}};
    holt->SetSync(script);
    auto r = client->SyncConfiguration(sync::Context(), 4);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Revision, c.revision) << c.name;
    EXPECT_EQ(r->RevisionHashSHA256, c.hash) << c.name;
    EXPECT_EQ(r->IsFull, c.full) << c.name;
    if (c.records) {
      ASSERT_EQ(r->Records.size(), 2u);
      EXPECT_EQ(MarshalJSON(*r),
                R"({"Revision":7,"RevisionHashSHA256":"abc","IsFull":false,"Records":[)"
                R"({"Key":"k1","Type":"task","Payload":"YWJj","Revision":5},)"
                R"({"Key":"k2","Type":"task","Payload":null,"Revision":6}]})");
    } else {
      EXPECT_TRUE(r->Records.empty());
    }
  }
  EXPECT_EQ(holt->SyncRevisions(), std::vector<int64_t>(std::size(cases), 4));

  // A failing stream: its status, no records.
  fake::SyncScript failing = fake::SyncScript::Full(7, "h", {{"k", "task", "abc", 7}});
  failing.status = ::grpc::Status(::grpc::StatusCode::INTERNAL, "broken");
  holt->SetSync(failing);
  auto r = client->SyncConfiguration(sync::Context(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = Internal desc = broken");
}

TEST(Client, GetSettingsConvertsTheFirstResponseOnly) {
  plugins::GetSettingsResponse first, second;
  auto* s = first.add_settings();
  s->set_key("a");
  s->set_value("1");
  auto* a = first.add_array_settings();
  a->set_key("list");
  a->add_value("x");
  a->add_value("y");
  second.add_settings()->set_key("second");
  auto holt = StartFake();
  holt->SetSettings({first, second});
  auto client = NewClient(Dial(holt->target()));

  auto r = client->GetSettings(sync::Context());
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ((*r)->SettingsList.size(), 1u);
  EXPECT_EQ((*r)->SettingsList[0]->Key, "a");
  EXPECT_EQ((*r)->SettingsList[0]->Value, "1");
  ASSERT_EQ((*r)->ArraySettings.size(), 1u);
  EXPECT_EQ((*r)->ArraySettings[0]->Value, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(
      MarshalJSON(**r),
      R"({"settings":[{"key":"a","value":"1"}],"array_settings":[{"key":"list","value":["x","y"]}]})");

  holt->SetSettings({});
  r = client->GetSettings(sync::Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(grpchan::Eof())) << r.error().Text();
  holt->SetSettings({}, ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, "no"));
  r = client->GetSettings(sync::Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = PermissionDenied desc = no");
  EXPECT_EQ(holt->SettingsCalls(), 3);
}

TEST(Client, TokensKETParamsAndSendMessage) {
  auto holt = StartFake();
  holt->SetTokens({"access-1", "id-1", "client-1"});
  plugins::GetKetParamsResponse ket;
  ket.set_entity_id("only-this");
  holt->SetKetParams(ket);
  auto client = NewClient(Dial(holt->target()));
  sync::Context ctx;
  EXPECT_EQ(client->GetAccessToken(ctx).value_or("?"), "access-1");
  EXPECT_EQ(client->GetIDToken(ctx).value_or("?"), "id-1");
  EXPECT_EQ(client->GetHoltClientID(ctx).value_or("?"), "client-1");
  auto params = client->GetKETParams(ctx);
  ASSERT_TRUE(params) << params.error().Text();
  EXPECT_EQ(MarshalJSON(**params), "{}");  // entity_id is not kept
  ket.set_ket_base_url("https://b");
  ket.set_id_token("t");
  holt->SetKetParams(ket);
  params = client->GetKETParams(ctx);
  ASSERT_TRUE(params);
  EXPECT_EQ(MarshalJSON(**params), R"({"ket_base_url":"https://b","id_token":"t"})");

  auto headers = jex::NewEmptyHeaders();
  headers->AppendValue("Qv-Jex-Content-Type", "one");
  headers->AppendValue("qv-jex-content-type", "two");
  headers->AppendValue("X-Other", "v");
  ASSERT_TRUE(client->SendMessage(ctx, jex::NewJexMessage(headers, "body")));
  auto sent = holt->Sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& msg = sent[0].message;
  EXPECT_EQ(msg.payload(), "body");
  ASSERT_EQ(msg.headers().size(), 2u);
  const auto& ct = msg.headers().at("qv-jex-content-type").values();
  EXPECT_EQ(std::vector<std::string>(ct.begin(), ct.end()),
            (std::vector<std::string>{"two", "one"}));

  holt->SetStatus("SendMessage", ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "later"));
  auto failed = client->SendMessage(ctx, jex::NewJexMessage(headers, "body"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "rpc error: code = Unavailable desc = later");
}

TEST(Client, GetMessagesHandsEachMessageOverAndEndsWithTheStreamOrTheContext) {
  auto holt = StartFake();
  auto client = NewClient(Dial(holt->target()));
  for (int i = 0; i < 3; i++) {
    holt->Deliver(fake::MakeMessage({{"Qv-Jex-Content-Type", {"m" + std::to_string(i)}}},
                                    "p" + std::to_string(i)));
  }
  std::vector<std::string> got;
  std::atomic<int> n = 0;
  std::thread ender([&] {
    testing::support::Eventually([&] { return n.load() == 3; });
    holt->EndMessageStreams();
  });
  auto r = client->GetMessages(sync::Context(), [&](const sync::Context&, jex::JexMessage m) {
    auto v = m.Headers->GetValue("qv-jex-content-type");
    got.push_back(v.value_or("-") + "/" + m.Message);
    n++;
  });
  ender.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(got, (std::vector<std::string>{"m0/p0", "m1/p1", "m2/p2"}));

  // The caller's context ends an open stream.
  auto [ctx, cancel] = sync::WithCancel(sync::Context());
  holt->Deliver(fake::MakeMessage({{"qv-jex-content-type", {"x"}}}));
  std::thread canceller([&] {
    testing::support::Eventually([&] { return n.load() == 4; });
    cancel();
  });
  r = client->GetMessages(ctx, [&](const sync::Context&, jex::JexMessage) { n++; });
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = Canceled desc = context canceled");

  // A stopped service ends the stream with an error: its status, or the cancellation of the
  // stream when the server's shutdown overtakes the handler.
  std::thread stopper([&] {
    testing::support::Eventually([&] { return holt->OpenStreams().size() == 1; });
    holt->Stop();
  });
  r = client->GetMessages(sync::Context(), [&](const sync::Context&, jex::JexMessage) {});
  stopper.join();
  ASSERT_FALSE(r);
  const auto code = grpchan::CodeOf(r.error());
  EXPECT_TRUE(code == grpchan::Code::kUnavailable || code == grpchan::Code::kCanceled)
      << r.error().Text();
}

TEST(Client, CallsFailWithoutAServiceAndWithinTheirDeadline) {
  auto holt = StartFake();
  const std::string target = holt->target();
  holt->Stop();
  auto client = NewClient(Dial(target));  // lazy: no error here
  auto [ctx, cancel] = sync::WithTimeout(sync::Context(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = client->GetAccessToken(ctx);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const auto code = grpchan::CodeOf(r.error());
  EXPECT_TRUE(code == grpchan::Code::kUnavailable || code == grpchan::Code::kDeadlineExceeded)
      << r.error().Text();
  cancel();
}

TEST(DialContext, RefusesABadKeyAndAForeignClientCertificate) {
  Material& m = Shared();
  auto bad = DialContext(sync::Context(), "127.0.0.1:1", {}, m.ca, m.client_cert, m.client_cert);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "failed to decode private key pem, expected RSA PRIVATE KEY block but got instead "
            "CERTIFICATE");

  auto holt = StartFake();
  holt->SetTokens({"access-1", "", ""});
  auto foreign = DialContext(sync::Context(), holt->target(), {}, m.ca, m.other_cert, m.other_key);
  ASSERT_TRUE(foreign) << foreign.error().Text();
  auto [ctx, cancel] = sync::WithTimeout(sync::Context(), 10s);
  auto r = NewClient(*foreign)->GetAccessToken(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(grpchan::CodeOf(r.error()), grpchan::Code::kUnavailable) << r.error().Text();
  // The caller's own credentials do not replace the mutual TLS of the three texts.
  auto insecure = DialContext(sync::Context(), holt->target(),
                              {WithTransportCredentials(::grpc::InsecureChannelCredentials())},
                              m.ca, m.client_cert, m.client_key);
  ASSERT_TRUE(insecure);
  EXPECT_EQ(NewClient(*insecure)->GetAccessToken(ctx).value_or("?"), "access-1");
  cancel();
}

// A loopback relay that counts the bytes it carries from the client to the server.
class CountingRelay {
 public:
  explicit CountingRelay(int target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { Loop(); });
  }
  ~CountingRelay() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(listen_);
  }
  int port() const { return port_; }
  size_t upstream_bytes() const { return up_.load(); }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  void Loop() {
    std::map<int, std::pair<int, bool>> peer;  // fd -> (other fd, whether fd is the client side)
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const auto& [fd, p] : peer) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        const int in = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = Loopback(target_);
        if (in >= 0 && ::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          peer[in] = {out, true};
          peer[out] = {in, false};
        } else {
          if (in >= 0) ::close(in);
          ::close(out);
        }
      }
      std::vector<int> ended;
      for (size_t i = 2; i < fds.size(); i++) {
        if (fds[i].revents == 0 || !peer.contains(fds[i].fd)) continue;
        char buf[65536];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        auto [other, client_side] = peer[fds[i].fd];
        if (n <= 0 || ::send(other, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          ended.push_back(fds[i].fd);
          ended.push_back(other);
          continue;
        }
        if (client_side) up_ += static_cast<size_t>(n);
      }
      for (int fd : ended) {
        if (peer.erase(fd) > 0) ::close(fd);
      }
    }
    for (const auto& [fd, p] : peer) ::close(fd);
  }

  const int target_;
  int listen_ = -1, port_ = 0, wake_[2] = {-1, -1};
  std::atomic<size_t> up_ = 0;
  std::thread thread_;
};

TEST(DialContext, SendsPastTheCallersSendLimitCompressedAndKeepsItsReceiveLimit) {
  auto holt = StartFake();
  CountingRelay relay(holt->port());
  auto conn = Dial("127.0.0.1:" + std::to_string(relay.port()),
                   {WithMaxCallSendMsgSize(1 << 20), WithMaxCallRecvMsgSize(1 << 20)});
  auto client = NewClient(conn);
  auto [ctx, cancel] = sync::WithTimeout(sync::Context(), 30s);

  ASSERT_TRUE(client->GetAccessToken(ctx));  // the handshake, before counting
  const size_t before = relay.upstream_bytes();
  const std::string big(2 << 20, 'a');
  auto sent = client->SendMessage(ctx, jex::NewJexMessage(jex::NewEmptyHeaders(), big));
  ASSERT_TRUE(sent) << sent.error().Text();
  auto recorded = holt->Sent();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].message.payload(), big);
  EXPECT_LT(relay.upstream_bytes() - before, 64u << 10);

  // A message above the caller's receive limit is refused.
  holt->Deliver(fake::MakeMessage({{"qv-jex-content-type", {"big"}}}, std::string(2 << 20, 'b')));
  int handled = 0;
  auto got = client->GetMessages(ctx, [&](const sync::Context&, jex::JexMessage) { handled++; });
  ASSERT_FALSE(got);
  EXPECT_EQ(grpchan::CodeOf(got.error()), grpchan::Code::kResourceExhausted) << got.error().Text();
  EXPECT_EQ(handled, 0);
  cancel();
}

}  // namespace
}  // namespace zelk::holt_plugin_lib::holt
