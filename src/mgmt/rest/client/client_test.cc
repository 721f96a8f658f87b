#include "mgmt/rest/client/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fakehttp/fakehttp.h"
#include "testing/support/temp_dir.h"

namespace zelk::mgmt::rest::client {
namespace {

using testing::fakehttp::Request;
using testing::fakehttp::Response;
using testing::fakehttp::Server;

std::unique_ptr<Client> MustClient(const std::string& url,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto c = Client::New(url, "v3", {.timeout = timeout});
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

TEST(ParseURLTest, SocketsAndHosts) {
  struct Case {
    std::string url;
    std::string scheme, host, path, network, prefix;
  };
  const Case cases[] = {
      {"http+unix:///opt/Quorvel/Zelk/run/tolzelkd.sock", "http", "localhost",
       "/opt/Quorvel/Zelk/run/tolzelkd.sock", "unix", "/v3"},
      {"unix:///tmp/x.sock", "http", "localhost", "/tmp/x.sock", "unix", "/v3"},
      {"https+unix:///tmp/x.sock", "https", "localhost", "/tmp/x.sock", "unix", "/v3"},
      {"npipe:////./pipe/tolzelkd", "http", "localhost", "//./pipe/tolzelkd", "npipe", "/v3"},
      {"http://127.0.0.1:8181/api", "http", "127.0.0.1:8181", "/api", "tcp",
       "http://127.0.0.1:8181/v3"},
      {"https://user:secret@example.com:21413", "https", "example.com:21413", "", "tcp",
       "https://example.com:21413/v3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = Client::New(c.url, "v3");
    ASSERT_TRUE(client) << client.error().Text();
    EXPECT_EQ((*client)->URL().scheme, c.scheme);
    EXPECT_EQ((*client)->URL().host, c.host);
    EXPECT_EQ((*client)->URL().path, c.path);
    EXPECT_EQ((*client)->Network(), c.network);
    EXPECT_EQ((*client)->Prefix(), c.prefix);
    EXPECT_FALSE((*client)->URL().user.has_value());
  }
  auto bad = Client::New("localhost:8181", "v3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid url scheme, missing http(s)");
  auto v1 = Client::New("http://127.0.0.1:1", "");
  ASSERT_TRUE(v1);
  EXPECT_EQ((*v1)->Version(), "v1");
}

TEST(ClientTest, RequestsOverTheSocketShareOneConnection) {
  testing::support::TempDir dir;
  auto server = Server::StartUnix(dir.File("d.sock"), [](const Request& r) {
    if (r.path == "/v3/tasks") return Response{.body = "null"};
    return Response{.status = 200, .body = "[]"};
  });
  ASSERT_TRUE(server) << server.error().Text();
  auto c = MustClient("http+unix://" + dir.File("d.sock"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->GetTasks(true));
  ASSERT_TRUE(c->GetTasks(false));
  c->Password = "s3cret";
  ASSERT_TRUE(c->GetPlugins(true));
  c->Username = "other";
  ASSERT_TRUE(c->GetTask("id 1"));

  auto seen = (*server)->Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/v3/tasks?all=true");
  EXPECT_EQ(seen[0].Header("host"), "localhost");
  EXPECT_EQ(seen[0].Header("authorization"), "");
  EXPECT_EQ(seen[1].target, "/v3/tasks?all=false");
  EXPECT_EQ(seen[2].target, "/v3/plugins?running");
  EXPECT_EQ(seen[2].Header("authorization"), "Basic emVsazpzM2NyZXQ=");  // zelk:s3cret
  EXPECT_EQ(seen[3].target, "/v3/tasks/id%201");
  EXPECT_EQ(seen[3].Header("authorization"), "Basic b3RoZXI6czNjcmV0");  // other:s3cret
  EXPECT_EQ((*server)->Connections(), 1);
}

TEST(ClientTest, PathsAndQueriesAreEscaped) {
  auto server = Server::Start([](const Request&) { return Response{.body = "[]"}; });
  ASSERT_TRUE(server);
  auto c = MustClient((*server)->URL());
  auto version = pkg::semverutil::Parse("1.0.0+b7");
  ASSERT_TRUE(version);
  EXPECT_FALSE(c->UnloadPlugin("collector", "a+b c", *version).Err);
  ASSERT_TRUE(c->GetMetrics("/a b/*", -1));
  ASSERT_TRUE(c->GetMetrics("/*", 2));
  c->GetPluginConfig("collector", "x y", "1.0.0");
  ASSERT_TRUE(c->StartTask("t/1"));
  auto seen = (*server)->Requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].target, "/v3/plugins/collector/a%2Bb%20c/1.0.0%2Bb7");
  EXPECT_EQ(seen[1].target, "/v3/metrics?ns=%2Fa+b%2F%2A&ver=0.0.0-take-any-newer-version");
  EXPECT_EQ(seen[2].target, "/v3/metrics?ns=%2F%2A&ver=2");
  EXPECT_EQ(seen[3].target, "/v3/plugins/collector/x%20y/1.0.0/config");
  EXPECT_EQ(seen[4].method, "PUT");
  EXPECT_EQ(seen[4].target, "/v3/tasks/t%2F1?action=start");
}

TEST(ClientTest, VersionOneBecomesThreeAtThePathStartOnly) {
  auto server = Server::Start([](const Request&) { return Response{.body = "[]"}; });
  ASSERT_TRUE(server);
  auto c = Client::New((*server)->URL(), "");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Prefix(), (*server)->URL() + "/v1");
  ASSERT_TRUE((*c)->GetTasks(false));
  ASSERT_TRUE((*c)->GetTask("a/v1/b"));
  (*c)->GetPluginConfig("collector", "x", "1.0.0");
  auto seen = (*server)->Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/v3/tasks?all=false");
  EXPECT_EQ(seen[1].target, "/v3/tasks/a%2Fv1%2Fb");
  EXPECT_EQ(seen[2].target, "/v1/plugins/collector/x/1.0.0/config");
}

TEST(ClientTest, ReplyErrors) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {404, "", "request failed: HTTP 404/Not Found: <nil>"},
      {400, R"({"error":"task \"x\"\nnot found"})", "task \"x\"\nnot found"},
      {204, "", "request failed: HTTP 204/No Content: <nil>"},
      {401, R"({"code":401})", "request failed: HTTP 401/Unauthorized: <nil>"},
      {500, "oops", "invalid character 'o' looking for beginning of value"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    auto server = Server::Start(
        [&](const Request&) { return Response{.status = tc.status, .body = tc.body}; });
    ASSERT_TRUE(server);
    auto c = MustClient((*server)->URL());
    auto r = c->StopTask("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), tc.error);
  }
}

TEST(ClientTest, DecodingErrorsNameTheList) {
  auto server = Server::Start([](const Request&) { return Response{.body = R"({"a":1})"}; });
  ASSERT_TRUE(server);
  auto c = MustClient((*server)->URL());
  EXPECT_TRUE(c->GetMetrics("/*", 0).error().Text().starts_with("invalid format of metric list: "));
  EXPECT_TRUE(c->GetTasks(false).error().Text().starts_with("invalid format of task list: "));
  EXPECT_TRUE(c->GetPlugins(false).error().Text().starts_with("invalid format of plugin list: "));
  TaskCreation t;
  EXPECT_EQ(c->CreateTask(t).error().Text(), R"(invalid format of task reposnse: {"a":1})");
}

TEST(ClientTest, DaemonDown) {
  testing::support::TempDir dir;
  auto c = MustClient("http+unix://" + dir.File("missing.sock"));
  auto r = c->GetTasks(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("URL target is not available. ")) << r.error().Text();

  auto silent = Server::Start([](const Request&) { return Response{.silent = true}; });
  ASSERT_TRUE(silent);
  auto slow = MustClient((*silent)->URL(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto t = slow->GetTasks(false);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Text().starts_with("URL target is not available. ")) << t.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(ClientTest, CutReplyIsAReadError) {
  auto server =
      Server::Start([](const Request&) { return Response{.body = "[", .missing_bytes = 10}; });
  ASSERT_TRUE(server);
  auto c = MustClient((*server)->URL());
  auto r = c->GetTasks(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("can't read response: ")) << r.error().Text();
}

TEST(ClientTest, LoadPluginForm) {
  testing::support::TempDir dir;
  std::string plugin = dir.Write("my-plugin", "#!/bin/sh\necho hi\n");
  std::string asc = dir.Write("my-plugin.asc", "signature");
  auto server = Server::Start([](const Request&) {
    return Response{.status = 201,
                    .body = R"([{"plugin_api_version":"PluginsV1","loaded_plugin":{"name":"p"}}])"};
  });
  ASSERT_TRUE(server);
  auto c = MustClient((*server)->URL());

  auto bad = c->LoadPlugin(plugin, dir.File("p.sig"), "", "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Has to be an .asc file");
  EXPECT_TRUE((*server)->Requests().empty());

  auto loaded = c->LoadPlugin(plugin, asc, "/c.crt", "", "/ca");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].Plugin->Name, "p");
  ASSERT_TRUE(c->LoadPlugin("/not/here/plugin", "", "", "", ""));
  ASSERT_TRUE(c->LoadPlugin("http://10.0.0.1:8080/meta", "", "", "", ""));

  auto seen = (*server)->Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/v3/plugins");
  EXPECT_TRUE(seen[0].Header("content-type").starts_with("multipart/form-data; boundary="));
  const std::string& form = seen[0].body;
  EXPECT_NE(form.find("name=\"plugin_cert\"\r\n\r\n/c.crt"), std::string::npos) << form;
  EXPECT_NE(form.find("name=\"ca_certs\"\r\n\r\n/ca"), std::string::npos);
  EXPECT_EQ(form.find("plugin_key"), std::string::npos);
  EXPECT_NE(form.find("name=\"plugin_data\"; filename=\"my-plugin\""), std::string::npos);
  EXPECT_NE(form.find("echo hi"), std::string::npos);
  EXPECT_NE(form.find("name=\"plugin_gpg\"; filename=\"my-plugin.asc\""), std::string::npos);
  EXPECT_NE(seen[1].body.find("name=\"plugin_data\"\r\n\r\n/not/here/plugin"), std::string::npos);
  EXPECT_NE(seen[2].body.find("name=\"remote_plugin_uri\"\r\n\r\nhttp://10.0.0.1:8080/meta"),
            std::string::npos);
}

TEST(ClientTest, PluginConfigEnvelope) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: the configuration is returned
  };
  const Case cases[] = {
      {200, "----- IMPLEMENT ME -----",
       "Unknown API response: invalid character '-' in numeric literal\n\n Received: ----- "
       "IMPLEMENT ME -----"},
      {200, R"({"body":{}})",
       "Unknown API response: Unable to parse JSON response\n\n Received: {\"body\":{}}"},
      {200, R"({"meta":{"type":"plugins_list"},"body":{}})",
       "Unknown API response: Cannot unmarshal body: invalid type\n\n Received: "
       R"({"meta":{"type":"plugins_list"},"body":{}})"},
      {200, R"({"meta":{"type":"plugin_returned"},"body":{}})",
       "Received an invalid API response (META/TYPE)"},
      {404, R"({"meta":{"code":404,"type":"error"},"body":{"message":"no such plugin"}})",
       "no such plugin"},
      {401, "", "Invalid credentials"},
      {200, R"({"meta":{"type":"config_plugin_item_returned"},"body":{"a":1.5,"b":3}})", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto server = Server::Start(
        [&](const Request&) { return Response{.status = tc.status, .body = tc.body}; });
    ASSERT_TRUE(server);
    auto c = MustClient((*server)->URL());
    auto r = c->GetPluginConfig("collector", "mock", "1.0.0");
    if (tc.error.empty()) {
      ASSERT_FALSE(r.Err) << r.Err->Text();
      ASSERT_TRUE(r.Config);
      EXPECT_EQ(r.Config->size(), 2u);
    } else {
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Err->Text(), tc.error);
    }
  }
}

TEST(ClientTest, CreateTaskSendsTheRequestKeysInOrder) {
  auto server = Server::Start([](const Request&) {
    return Response{.status = 201,
                    .body = R"([{"id":"1","name":"n","task_state":"Running","deadline":"5s"}])"};
  });
  ASSERT_TRUE(server);
  auto c = MustClient((*server)->URL());
  TaskCreation t;
  t.schedule.Type = "simple";
  t.schedule.Interval = "1s";
  t.workflow_json = R"({"collect":{}})";
  t.name = "n";
  t.version = 1;
  t.max_failures = 3;
  auto created = c->CreateTask(t);
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->size(), 1u);
  EXPECT_EQ((*created)[0].State, "Running");
  auto seen = (*server)->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body,
            R"({"name":"n","version":"PluginsV1","deadline":"","workflow":{"collect":{}},)"
            R"("schedule":{"type":"simple","interval":"1s"},"start":true,"max-failures":3,)"
            R"("max-collect-duration":"","max-metrics-buffer":0,"plugins":null})");
}

TEST(ClientTest, WatchDeliversLinesUntilTheStreamEnds) {
  const std::string line1 =
      R"({"namespace":"/a","data":7,"timestamp":"t1","tags":null,"source_task_id":"x"})";
  const std::string line2 =
      R"({"namespace":"/b","data":"s","timestamp":"t2","tags":{"k":"v"},"source_task_id":"x"})";
  struct Case {
    std::string name;
    Response response;
    size_t metrics;
    bool read_error;
  };
  const Case cases[] = {
      {"ended", Response{.body = line1 + "\n" + line2 + "\n", .close_after = true}, 2, false},
      {"last line without a line feed", Response{.body = line1 + "\n" + line2, .close_after = true},
       2, false},
      {"not json", Response{.body = line1 + "\nnot json\n" + line2 + "\n", .close_after = true}, 1,
       false},
      {"cut", Response{.body = line1 + "\n", .missing_bytes = 100}, 1, true},
      {"empty", Response{.body = ""}, 0, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server = Server::Start([&](const Request&) { return tc.response; });
    ASSERT_TRUE(server);
    auto c = MustClient((*server)->URL());
    auto watch = c->WatchTask("x");
    ASSERT_TRUE(watch) << watch.error().Text();
    std::vector<model::TaskWatchMetric> got;
    while (auto m = watch->metrics.Recv()) got.push_back(std::move(*m));
    ASSERT_EQ(got.size(), tc.metrics);
    if (!got.empty()) {
      EXPECT_EQ(got[0].Namespace, "/a");
    }
    if (tc.read_error) {
      auto err = watch->Err();
      ASSERT_TRUE(err);
      EXPECT_TRUE(err->Text().starts_with("can't read response: ")) << err->Text();
    } else if (tc.metrics != 1) {
      EXPECT_FALSE(watch->Err());
    }
    EXPECT_EQ((*server)->Requests()[0].target, "/v3/tasks/x/watch");
  }
}

TEST(ClientTest, WatchRefusedOrUnreachable) {
  auto server = Server::Start([](const Request&) {
    return Response{.status = 400, .body = R"({"error":"invalid task id"})"};
  });
  ASSERT_TRUE(server);
  auto c = MustClient((*server)->URL());
  auto w = c->WatchTask("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "invalid task id");

  testing::support::TempDir dir;
  auto down = MustClient("http+unix://" + dir.File("none.sock"));
  auto d = down->WatchTask("x");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Text().starts_with("URL target is not available. ")) << d.error().Text();
}

// A server of one streamed reply on a Unix socket: it takes one request, answers 200 with two
// lines in chunks and keeps the connection open until it is destroyed.
class OpenStreamServer {
 public:
  explicit OpenStreamServer(std::string path) : path_(std::move(path)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 1), 0);
    thread_ = std::thread([this] {
      conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn_fd_ < 0) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn_fd_, buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
      }
      // The body that the head announces.
      const size_t at = got.find("Content-Length: ");
      const size_t body_at = got.find("\r\n\r\n") + 4;
      const size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
      while (got.size() < body_at + length) {
        const ssize_t n = ::recv(conn_fd_, buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        request_ = got;
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\none\n\r\n4\r\ntwo\n\r\n";
      (void)::send(conn_fd_, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
  }
  ~OpenStreamServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    if (conn_fd_ >= 0) ::close(conn_fd_);
    ::close(listen_fd_);
  }
  std::string Request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  std::string path_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::string request_;
};

TEST(ClientTest, StreamedRequestHandsOverLinesAndEndsWithItsStop) {
  testing::support::TempDir dir;
  OpenStreamServer server(dir.File("s.sock"));
  auto c = MustClient("http+unix://" + dir.File("s.sock"));
  auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context::Background());
  auto s = c->doRequestStream("POST", "/tasks/x/watch", "application/json", R"({"a":1})", ctx);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->lines.Recv(), std::optional<std::string>("one\n"));
  EXPECT_EQ(s->lines.Recv(), std::optional<std::string>("two\n"));
  // The daemon keeps the stream open: only the stop ends it, and a stop is no read error.
  cancel();
  EXPECT_FALSE(s->lines.Recv());
  EXPECT_FALSE(s->Err()) << s->Err()->Text();
  const std::string request = server.Request();
  EXPECT_TRUE(request.starts_with("POST /v3/tasks/x/watch HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos) << request;
  EXPECT_TRUE(request.ends_with("\r\n\r\n{\"a\":1}")) << request;

  auto refused = Server::Start([](const Request&) { return Response{.status = 404}; });
  ASSERT_TRUE(refused);
  auto r = MustClient((*refused)->URL())
               ->doRequestStream("GET", "/tasks/x/watch", {}, {}, pkg::sync::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "request failed: HTTP 404/Not Found: <nil>");
}

TEST(ClientTest, AbandonedWatchEndsWithTheClient) {
  auto server = Server::Start([](const Request&) { return Response{.silent = true}; });
  ASSERT_TRUE(server);
  // The server accepts and never answers: the watch waits for the reply, and the client's end
  // must still stop its reader.
  auto open = Server::Start(
      [](const Request&) { return Response{.body = std::string(10, 'x'), .missing_bytes = 5}; });
  ASSERT_TRUE(open);
  auto c = MustClient((*open)->URL());
  auto w = c->WatchTask("x");
  ASSERT_TRUE(w);
  c.reset();
  EXPECT_FALSE(w->metrics.Recv());
}

}  // namespace
}  // namespace zelk::mgmt::rest::client
