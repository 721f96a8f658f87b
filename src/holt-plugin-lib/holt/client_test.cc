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
#include "testing/support/eventually.h"

namespace zelk::holt_plugin_lib::holt {
namespace {

using namespace std::chrono_literals;
namespace certs = ::zelk::testing::certs;
namespace plugins = ::quorvel::holtclient::plugins;
namespace sync = ::zelk::pkg::sync;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the three token fields

// A PluginsService of our own with scripted answers, for the client's own tests.
class Service final : public plugins::PluginsService::Service {
 public:
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sync_metadata;
  std::vector<plugins::SyncConfigurationResponse> sync_records;
  std::vector<int64_t> sync_revisions;
  std::vector<plugins::GetSettingsResponse> settings;
  std::vector<plugins::GetMessagesResponse> messages;
  bool hold_messages = false;  // keep the stream open after the scripted messages
  std::vector<plugins::SendMessageRequest> sent;
  plugins::GetKetParamsResponse ket;
  std::atomic<int> settings_sent = 0;

  ::grpc::Status SyncConfiguration(
      ::grpc::ServerContext* ctx, const plugins::SyncConfigurationRequest* req,
      ::grpc::ServerWriter<plugins::SyncConfigurationResponse>* w) override {
    std::lock_guard lock(mu);
    sync_revisions.push_back(req->revision());
    for (const auto& [k, v] : sync_metadata) ctx->AddInitialMetadata(k, v);
    w->SendInitialMetadata();
    for (const auto& r : sync_records) w->Write(r);
    return ::grpc::Status::OK;
  }
  ::grpc::Status GetSettings(::grpc::ServerContext*, const plugins::GetSettingsRequest*,
                             ::grpc::ServerWriter<plugins::GetSettingsResponse>* w) override {
    std::vector<plugins::GetSettingsResponse> copy;
    {
      std::lock_guard lock(mu);
      copy = settings;
    }
    for (const auto& r : copy) {
      if (!w->Write(r)) break;
      settings_sent++;
    }
    return ::grpc::Status::OK;
  }
  ::grpc::Status GetMessages(::grpc::ServerContext* ctx, const plugins::GetMessagesRequest*,
                             ::grpc::ServerWriter<plugins::GetMessagesResponse>* w) override {
    std::vector<plugins::GetMessagesResponse> copy;
    bool hold;
    {
      std::lock_guard lock(mu);
      copy = messages;
      hold = hold_messages;
    }
    for (const auto& m : copy) {
      if (!w->Write(m)) return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "write failed");
    }
    while (hold && !ctx->IsCancelled()) std::this_thread::sleep_for(5ms);
    return ::grpc::Status::OK;
  }
  ::grpc::Status SendMessage(::grpc::ServerContext*, const plugins::SendMessageRequest* req,
                             plugins::SendMessageResponse*) override {
    std::lock_guard lock(mu);
    sent.push_back(*req);
    return ::grpc::Status::OK;
  }
  ::grpc::Status GetAccessToken(::grpc::ServerContext*, const plugins::GetAccessTokenRequest*,
                                plugins::GetAccessTokenResponse* resp) override {
    resp->set_access_token("access-1");
    return ::grpc::Status::OK;
  }
  ::grpc::Status GetIDToken(::grpc::ServerContext*, const plugins::GetIDTokenRequest*,
                            plugins::GetIDTokenResponse* resp) override {
    resp->set_id_token("id-1");
    return ::grpc::Status::OK;
  }
  ::grpc::Status GetHoltClientID(::grpc::ServerContext*, const plugins::GetHoltClientIDRequest*,
                                 plugins::GetHoltClientIDResponse* resp) override {
    resp->set_holt_client_id("client-1");
    return ::grpc::Status::OK;
  }
  ::grpc::Status GetKetParams(::grpc::ServerContext*, const plugins::GetKetParamsRequest*,
                              plugins::GetKetParamsResponse* resp) override {
    std::lock_guard lock(mu);
    *resp = ket;
    return ::grpc::Status::OK;
  }
};

#pragma GCC diagnostic pop

struct Material {
  certs::Certs certs;
  std::string ca, server_cert, server_key, client_cert, client_key, other_cert, other_key;
};

Material& Shared() {
  static Material* m = [] {
    auto c = certs::Certs::Make({.key_type = certs::KeyType::kRsaPkcs1});
    if (!c) throw std::runtime_error(c.error().Text());
    auto* out = new Material{std::move(*c), {}, {}, {}, {}, {}, {}, {}};
    out->ca = Read(out->certs.ca.cert);
    out->server_cert = Read(out->certs.server.cert);
    out->server_key = Read(out->certs.server.key);
    out->client_cert = Read(out->certs.client.cert);
    out->client_key = Read(out->certs.client.key);
    out->other_cert = Read(out->certs.other_client.cert);
    out->other_key = Read(out->certs.other_client.key);
    return out;
  }();
  return *m;
}

// The service on a loopback port with mutual TLS against the test CA.
class Server {
 public:
  explicit Server(Service* service, int max_receive = -1) {
    Material& m = Shared();
    ::grpc::SslServerCredentialsOptions opts(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    opts.pem_root_certs = m.ca;
    opts.pem_key_cert_pairs.push_back({m.server_key, m.server_cert});
    ::grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(opts), &port_);
    if (max_receive > 0) b.SetMaxReceiveMessageSize(max_receive);
    b.SetMaxSendMessageSize(64 << 20);
    b.RegisterService(service);
    server_ = b.BuildAndStart();
  }
  ~Server() { server_->Shutdown(std::chrono::system_clock::now()); }
  int port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
};

std::shared_ptr<::grpc::Channel> Dial(const std::string& target,
                                      std::vector<DialOption> options = {}) {
  Material& m = Shared();
  auto conn =
      DialContext(sync::Context(), target, std::move(options), m.ca, m.client_cert, m.client_key);
  EXPECT_TRUE(conn) << conn.error().Text();
  return conn ? *conn : nullptr;
}

plugins::SyncConfigurationResponse Record(std::string key, std::string payload, int64_t rev) {
  plugins::SyncConfigurationResponse r;
  r.set_key(std::move(key));
  r.set_type("task");
  r.set_payload(std::move(payload));
  r.set_revision(rev);
  return r;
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
  Service service;
  Server server(&service);
  auto client = NewClient(Dial(server.target()));
  for (const Case& c : cases) {
    {
      std::lock_guard lock(service.mu);
      service.sync_metadata = c.metadata;
      service.sync_records.clear();
      if (c.records) {
        service.sync_records = {Record("k1", "abc", 5), Record("k2", "", 6)};
      }
    }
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
  std::lock_guard lock(service.mu);
  EXPECT_EQ(service.sync_revisions, std::vector<int64_t>(std::size(cases), 4));
}

TEST(Client, GetSettingsConvertsTheFirstResponseOnly) {
  Service service;
  plugins::GetSettingsResponse first, second;
  auto* s = first.add_settings();
  s->set_key("a");
  s->set_value("1");
  auto* a = first.add_array_settings();
  a->set_key("list");
  a->add_value("x");
  a->add_value("y");
  second.add_settings()->set_key("second");
  service.settings = {first, second};
  Server server(&service);
  auto client = NewClient(Dial(server.target()));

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

  {
    std::lock_guard lock(service.mu);
    service.settings.clear();
  }
  r = client->GetSettings(sync::Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(grpchan::Eof())) << r.error().Text();
}

TEST(Client, TokensKETParamsAndSendMessage) {
  Service service;
  service.ket.set_entity_id("only-this");
  Server server(&service);
  auto client = NewClient(Dial(server.target()));
  sync::Context ctx;
  EXPECT_EQ(client->GetAccessToken(ctx).value_or("?"), "access-1");
  EXPECT_EQ(client->GetIDToken(ctx).value_or("?"), "id-1");
  EXPECT_EQ(client->GetHoltClientID(ctx).value_or("?"), "client-1");
  auto ket = client->GetKETParams(ctx);
  ASSERT_TRUE(ket) << ket.error().Text();
  EXPECT_EQ(MarshalJSON(**ket), "{}");  // entity_id is not kept
  {
    std::lock_guard lock(service.mu);
    service.ket.set_ket_base_url("https://b");
    service.ket.set_id_token("t");
  }
  ket = client->GetKETParams(ctx);
  ASSERT_TRUE(ket);
  EXPECT_EQ(MarshalJSON(**ket), R"({"ket_base_url":"https://b","id_token":"t"})");

  auto headers = jex::NewEmptyHeaders();
  headers->AppendValue("Qv-Jex-Content-Type", "one");
  headers->AppendValue("qv-jex-content-type", "two");
  headers->AppendValue("X-Other", "v");
  ASSERT_TRUE(client->SendMessage(ctx, jex::NewJexMessage(headers, "body")));
  std::lock_guard lock(service.mu);
  ASSERT_EQ(service.sent.size(), 1u);
  const auto& msg = service.sent[0].message();
  EXPECT_EQ(msg.payload(), "body");
  ASSERT_EQ(msg.headers().size(), 2u);
  const auto& ct = msg.headers().at("qv-jex-content-type").values();
  EXPECT_EQ(std::vector<std::string>(ct.begin(), ct.end()),
            (std::vector<std::string>{"two", "one"}));
}

TEST(Client, GetMessagesHandsEachMessageOverAndEndsWithTheStreamOrTheContext) {
  Service service;
  for (int i = 0; i < 3; i++) {
    plugins::GetMessagesResponse r;
    (*r.mutable_message()->mutable_headers())["Qv-Jex-Content-Type"].add_values("m" +
                                                                                std::to_string(i));
    r.mutable_message()->set_payload("p" + std::to_string(i));
    service.messages.push_back(r);
  }
  service.messages.emplace_back();  // a response without a message
  Server server(&service);
  auto client = NewClient(Dial(server.target()));

  std::vector<std::string> got;
  auto r = client->GetMessages(sync::Context(), [&](const sync::Context&, jex::JexMessage m) {
    auto v = m.Headers->GetValue("qv-jex-content-type");
    got.push_back(v.value_or("-") + "/" + m.Message);
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(got, (std::vector<std::string>{"m0/p0", "m1/p1", "m2/p2", "-/"}));

  {
    std::lock_guard lock(service.mu);
    service.hold_messages = true;
  }
  auto [ctx, cancel] = sync::WithCancel(sync::Context());
  std::atomic<int> n = 0;
  std::thread canceller([&] {
    testing::support::Eventually([&] { return n.load() == 4; });
    cancel();
  });
  r = client->GetMessages(ctx, [&](const sync::Context&, jex::JexMessage) { n++; });
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = Canceled desc = context canceled");
}

TEST(Client, CallsFailWithoutAServiceAndWithinTheirDeadline) {
  int port;
  {
    Service service;
    Server server(&service);
    port = server.port();
  }
  auto client = NewClient(Dial("127.0.0.1:" + std::to_string(port)));  // lazy: no error here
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

  Service service;
  Server server(&service);
  auto foreign = DialContext(sync::Context(), server.target(), {}, m.ca, m.other_cert, m.other_key);
  ASSERT_TRUE(foreign) << foreign.error().Text();
  auto [ctx, cancel] = sync::WithTimeout(sync::Context(), 10s);
  auto r = NewClient(*foreign)->GetAccessToken(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(grpchan::CodeOf(r.error()), grpchan::Code::kUnavailable) << r.error().Text();
  // The caller's own credentials do not replace the mutual TLS of the three texts.
  auto insecure = DialContext(sync::Context(), server.target(),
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
  Service service;
  Server server(&service, 64 << 20);
  CountingRelay relay(server.port());
  auto conn = Dial("127.0.0.1:" + std::to_string(relay.port()),
                   {WithMaxCallSendMsgSize(1 << 20), WithMaxCallRecvMsgSize(1 << 20)});
  auto client = NewClient(conn);
  auto [ctx, cancel] = sync::WithTimeout(sync::Context(), 30s);

  ASSERT_TRUE(client->GetAccessToken(ctx));  // the handshake, before counting
  const size_t before = relay.upstream_bytes();
  const std::string big(2 << 20, 'a');
  auto sent = client->SendMessage(ctx, jex::NewJexMessage(jex::NewEmptyHeaders(), big));
  ASSERT_TRUE(sent) << sent.error().Text();
  {
    std::lock_guard lock(service.mu);
    ASSERT_EQ(service.sent.size(), 1u);
    EXPECT_EQ(service.sent[0].message().payload(), big);
  }
  EXPECT_LT(relay.upstream_bytes() - before, 64u << 10);

  // A message above the caller's receive limit is refused.
  {
    std::lock_guard lock(service.mu);
    plugins::GetMessagesResponse r;
    r.mutable_message()->set_payload(std::string(2 << 20, 'b'));
    service.messages = {r};
  }
  int handled = 0;
  auto got = client->GetMessages(ctx, [&](const sync::Context&, jex::JexMessage) { handled++; });
  ASSERT_FALSE(got);
  EXPECT_EQ(grpchan::CodeOf(got.error()), grpchan::Code::kResourceExhausted) << got.error().Text();
  EXPECT_EQ(handled, 0);
  cancel();
}

}  // namespace
}  // namespace zelk::holt_plugin_lib::holt
