// REST API v3 driven over a temporary Unix socket of the real REST server, with the real plugin
// control v1 and scheduler in the process, the test plugin programs, and a recording plugin
// manager where plugin control v2 goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mgmt/rest/server/api_v3.h"
#include "mgmt/rest/server/server.h"
#include "mgmt/rest/server/v3/api.h"
#include "pkg/log/log.h"
#include "pkg/netutil/url.h"
#include "scheduler/scheduler.h"
#include "testing/controlv1/control_fixture.h"
#include "testing/plugins/plugin_process.h"
#include "testing/process/process.h"
#include "testing/resthttp/resthttp.h"
#include "testing/restplugins/recording_plugins.h"
#include "testing/scheduler/fake_controller.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::mgmt::rest::server {
namespace {

using namespace std::chrono_literals;
using scheduler::workflow::TaskVersion;
using testing::controlv1::ControlFixture;
using testing::controlv1::MockEnv;
using testing::controlv1::PublisherEnv;
using testing::plugins::FilePublisherPath;
using testing::plugins::MockCollectorPath;
using testing::resthttp::Fetch;
using testing::resthttp::FetchOptions;
using testing::resthttp::FetchResult;
using testing::restplugins::RecordingPlugins;
using testing::support::Eventually;

// Multipart writes this text between the parts and Upload names it in the Content-Type header, so
// both must use the same constant. It must not occur inside a part's content, or the part would
// end there.
constexpr std::string_view kBoundary = "zelkTestBoundary7MA4YWxk";

struct FormPart {
  std::string field;
  std::optional<std::string> file_name;  // a file part when set
  std::string content;
};

// Builds a multipart body by hand, with CRLF line ends as the format asks. Field and file names
// are put between quotes unescaped, so they must not contain a quote or a line break.
std::string Multipart(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& p : parts) {
    // The header line is left open here so that a file part can add its file name to it. That file
    // name is what tells a file part from a plain value.
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", kBoundary, p.field);
    if (p.file_name) body += fmt::format("; filename=\"{}\"", *p.file_name);
    body += "\r\n";
    if (p.file_name) body += "Content-Type: application/octet-stream\r\n";
    // The first CRLF makes the blank line that ends the part's headers, and the last one belongs
    // to the next delimiter and not to the content.
    body += "\r\n" + p.content + "\r\n";
  }
  body += fmt::format("--{}--\r\n", kBoundary);
  return body;
}

// Reads in binary mode, so a program file arrives byte for byte. A file that cannot be opened
// gives an empty string and no error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A program that prints a version-2 handshake for "--plugin-api-v2", nothing without arguments,
// and is the mock collector (printing its version-1 handshake) for a JSON argument such as "{}".
std::string BothWaysScript() {
  // The shell's case picks the role: an empty first argument ends at once, "--plugin-api-v2"
  // prints the handshake and sleeps, and whatever else falls through to the mock collector with
  // its arguments unchanged. Each exec replaces the shell, so the process that was started is the
  // one that goes on running. The single quotes around the handshake keep its double quotes
  // intact.
  return "#!/bin/sh\n"
         "case \"$1\" in\n"
         "  '') exit 0 ;;\n"
         "  --plugin-api-v2)\n"
         "    echo '{\"Meta\":{\"RPCVersion\":\"2.0.0\"},\"Plugin\":{\"Name\":\"mock-v2\","
         "\"Version\":\"1.2.0\",\"Type\":0},\"GRPC\":{\"IP\":\"127.0.0.1\",\"Port\":1,"
         "\"TLSEnabled\":false}}'\n"
         "    exec sleep 30 ;;\n"
         "esac\n"
         "exec " +
         MockCollectorPath() + " \"$@\"\n";
}

// A one-shot HTTP peer on loopback that answers every request with `body` (the handshake a
// remote plugin serves). The port is the system's choice.
class HandshakePeer {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns, even if accept4 has not been reached yet.
  explicit HandshakePeer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // sin_port stays zero from the initializer, which asks the system for a free port. getsockname
    // then reads back the port that was given.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Connections are served one after the other on this thread. It reads body_ and fd_, which are
    // set before it starts and are not changed afterwards.
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failing accept4 is the way out of the loop, and the destructor brings it about.
        if (c < 0) return;
        char buf[4096];
        std::string req;
        // The blank line ends the request's headers, and the request itself is not looked at. It
        // may arrive in several pieces, so the search runs over all that has been gathered so far.
        // A client that closes early ends the wait too.
        while (req.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        // The length is stated exactly and the connection closed afterwards. MSG_NOSIGNAL matters
        // for the large body below: a client that hangs up midway would otherwise raise SIGPIPE
        // and end the test program.
        const std::string res =
            fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                        body_.size(), body_);
        (void)::send(c, res.data(), res.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // On Linux, shutting down a listening socket makes a blocked accept4 return with an error, and
  // that lets the thread finish. Without it the join could wait forever, and without the join the
  // destruction of a running std::thread would end the program.
  ~HandshakePeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}/handshake", port_); }

 private:
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Each test gets a fixture of its own, with its own folder, socket, scheduler and server.
// Version-1 loads go to the real control in control_, while version-2 loads are just noted down in
// v2_, so a test can ask what would have been loaded.
class V3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal log would otherwise end the whole test program. This hook turns it into a failure of
    // the current test.
    pkg::log::Default()->SetExitFunc([](int code) { ADD_FAILURE() << "exit " << code; });
    sched_ = scheduler::New(scheduler::GetDefaultConfig());
    sched_->AddPluginsController(control_.control, 1);
    // Task details come from the version-2 controller, here a double without plugins.
    sched_->AddPluginsController(v2ctl_, 2);
    ASSERT_TRUE(sched_->Start());
    // create_directories returns true only when it made something, so this also checks that the
    // folder was not there before.
    ASSERT_TRUE(std::filesystem::create_directories(allowed_));
    Config c = GetDefaultConfig();
    c.Addr = "unix://" + socket_;
    c.UploadedFileTempDir = control_.dir.File("v3tmp");
    c.PluginLoadTimeout = 20s;
    // Paths given to LoadPath must lie in this folder, which is where Script puts its files.
    // Uploaded files are not bound to it.
    c.PluginLoadLocalWhitelist = {allowed_};
    c.MaxUploadedFileSize = 512 << 20;  // the test programs are large in sanitizer builds
    StartServer(c);
  }
  // The server stops first because its handlers call the scheduler. The pointer may be null when a
  // test has already stopped the server and let go of it.
  void TearDown() override {
    if (server_) server_->Stop();
    sched_->Stop();
  }

  // A test may call this again to go on with another configuration. The earlier server is stopped
  // first, because the new one is normally given the same socket path.
  void StartServer(Config c) {
    if (server_) server_->Stop();
    auto s = Server::New(
        c,
        [this](const APIContext& ctx) {
          // The server gets just this one API. tuning_ is read when the server asks for its APIs,
          // so a changed value needs a new StartServer.
          return std::vector<std::shared_ptr<api::API>>{NewAPIv3(ctx, tuning_)};
        },
        limits_);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    // The managers are bound before Start, so that the first request already finds them. A handler
    // without its task manager would answer 500.
    server_->BindMetricManager(control_.control);
    server_->BindPluginManager(TaskVersion::kPluginsV2, v2_);
    server_->BindPluginManager(TaskVersion::kPluginsV1, control_.control);
    server_->BindConfigManager(control_.control);
    server_->BindTaskManager(sched_);
    ASSERT_TRUE(server_->Start());
  }

  // Sends one request over the fixture's socket. The host in the URL does not choose the peer, but
  // it shows up in links that the server builds from the request, as in the metric list.
  FetchResult Do(std::string method, std::string target, std::optional<std::string> body = {},
                 std::vector<std::string> headers = {}, std::chrono::milliseconds timeout = 120s) {
    auto res = Fetch({.method = std::move(method),
                      .url = "http://localhost" + target,
                      .unix_socket = socket_,
                      .headers = std::move(headers),
                      .body = std::move(body),
                      .timeout = timeout});
    // A transport error is recorded as a failure and an empty result is returned, so the caller's
    // own checks still run. An HTTP error status is not a transport error and comes back as a
    // normal result.
    EXPECT_TRUE(res) << target << ": " << (res ? "" : res.error().Text());
    return res ? *res : FetchResult{};
  }
  FetchResult Upload(const std::vector<FormPart>& parts) {
    return Do("POST", "/v3/plugins", Multipart(parts),
              {fmt::format("Content-Type: multipart/form-data; boundary={}", kBoundary)});
  }
  // The path goes into the form unescaped, so it must not contain characters that mean something
  // there, such as "&", "+" or "%".
  FetchResult LoadPath(const std::string& path) {
    return Do("POST", "/v3/plugins", "plugin_data=" + path,
              {"Content-Type: application/x-www-form-urlencoded"});
  }
  // The third argument turns off exceptions: an unreadable body yields a discarded value, and the
  // check reports the body's text instead of an exception without it.
  static nlohmann::json Json(const FetchResult& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }
  std::string Script(const std::string& name, const std::string& text) {
    const std::string path = allowed_ + "/" + name;
    // The stream is a temporary, closed at the end of this statement. The text is thus written out
    // before the mode is changed and before a test asks the server to load the file.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The temporary copies of loads: none once every request has ended.
  size_t TempEntries() const {
    // The folder may not exist yet, for example when no load has been tried. The error code then
    // ends the loop before its first turn and the count is zero.
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(control_.dir.File("v3tmp"), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }

  // Declared first because the paths below are initialized from its folder, and members are set up
  // in the order of declaration. Destruction runs the other way round, so the folder outlives the
  // server and scheduler.
  ControlFixture control_;
  // Hooks are set before SetUp, which shares the controller.
  std::shared_ptr<testing::scheduler::FakeController> v2ctl_ =
      std::make_shared<testing::scheduler::FakeController>("v2");
  // Handed to the server in StartServer, so a derived fixture must change the limits before it
  // calls the base SetUp.
  Limits limits_{.read = 120s, .write = 10s, .idle = 30s};
  std::string socket_ = control_.dir.File("rest.sock");
  std::string allowed_ = control_.dir.File("allowed");
  std::shared_ptr<RecordingPlugins> v2_ = std::make_shared<RecordingPlugins>();
  std::shared_ptr<scheduler::scheduler> sched_;
  // A short flush period lets the lines of a watch stream reach the client soon after they are
  // collected.
  v3::Tuning tuning_{.watchFlushPeriod = 200ms};
  std::shared_ptr<Server> server_;
};

TEST_F(V3Test, EveryAnswerIsVersion3AndPlaceholdersAnswer200) {
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    auto r = Do(method, "/v3/plugins/collector/any/1.0.0/config");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "----- IMPLEMENT ME -----");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.headers.Get("Version"), "3");
  }
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // An empty body in this table means that the error text is not compared; the status and the
  // presence of "error" still are. The first rows fix a difference that clients can see: with no
  // tasks the lists answer null, while the details of an unknown id answer an empty array.
  const std::vector<Case> cases = {
      {"GET", "/v3/tasks", 200, "null"},
      {"GET", "/v3/tasks?all=true", 200, "null"},
      {"GET", "/v3/tasks/none", 200, "[]"},
      {"PUT", "/v3/tasks/x?action=start&action=stop", 400,
       R"({"error":"only one action is allowed"})"},
      {"PUT", "/v3/tasks/x", 400, R"({"error":"only one action is allowed"})"},
      {"PUT", "/v3/tasks/x?action=enable", 400,
       R"({"error":"can't perform a given action: invalid action: enable"})"},
      {"PUT", "/v3/tasks/x?action=start", 400,
       R"({"error":"can't perform a given action: task(s) not found: x"})"},
      {"DELETE", "/v3/tasks/none", 400, R"({"error":"task(s) not found: none"})"},
      {"GET", "/v3/tasks/none/watch", 400, R"({"error":"invalid task id"})"},
      {"GET", "/v3/plugins", 200, "null"},
      {"GET", "/v3/plugins/collector/none", 200, "null"},
      {"DELETE", "/v3/plugins/collector/none/x.y", 400, ""},
      {"DELETE", "/v3/plugins/gadget/none/1.0.0", 400,
       R"({"error":"invalid plugin type name given gadget"})"},
      {"GET", "/v3/metrics", 200, "[]"},
      {"GET", "/v3/metrics?ns=/zelk&ver=x", 400, ""},
      {"POST", "/v3/tasks", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
    // Whatever the route, a refusal must be JSON with an "error" key, even where the table leaves
    // its exact text open.
    if (c.status >= 400) {
      EXPECT_TRUE(Json(r).contains("error")) << r.body;
    }
    EXPECT_EQ(r.headers.Get("Version"), "3") << c.target;
  }
}

TEST_F(V3Test, UploadedMockCollectorLoadsListsAndUnloads) {
  // The real program file is sent as the upload, so the server has to store it, start it and read
  // its handshake, just as for a client.
  auto r = Upload({{"plugin_data", "zelk-test-collector-mock", ReadAll(MockCollectorPath())}});
  ASSERT_EQ(r.status, 201) << r.body;
  auto j = Json(r);
  ASSERT_EQ(j.size(), 1u) << r.body;
  EXPECT_EQ(j[0]["plugin_api_version"], "PluginsV1");
  EXPECT_EQ(j[0]["loaded_plugin"]["name"], "mock");
  EXPECT_EQ(j[0]["loaded_plugin"]["type"], "collector");
  // The answer to a load leaves the link empty, whereas the list below gives it for the same
  // plugin.
  EXPECT_EQ(j[0]["loaded_plugin"]["href"], "");
  EXPECT_TRUE(j[0]["loaded_plugin"]["loaded_timestamp"].is_number_integer());
  // The mock collector speaks version 1 alone, so nothing may arrive at the version-2 manager.
  EXPECT_TRUE(v2_->Loads().empty());
  EXPECT_EQ(TempEntries(), 0u);  // the working copy went with the request

  auto list = Json(Do("GET", "/v3/plugins"));
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["href"], "/v3/plugins/collector/mock/1.0.0");
  EXPECT_EQ(list[0]["task_version"], "PluginsV1");
  EXPECT_EQ(Json(Do("GET", "/v3/plugins/collector/mock/1.0.0")).size(), 1u);

  r = Do("DELETE", "/v3/plugins/collector/mock/1.0.0");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  // The same request once more: the first unload must really have removed the plugin, so this one
  // finds nothing and gets a 404.
  r = Do("DELETE", "/v3/plugins/collector/mock/1.0.0");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(Json(r)["error"].get<std::string>().starts_with("plugin not found")) << r.body;
}

TEST_F(V3Test, AProgramSpeakingBothAPIsLoadsIntoBothManagers) {
  auto r = Upload({{"plugin_data", "both", BothWaysScript()}});
  ASSERT_EQ(r.status, 201) << r.body;
  auto j = Json(r);
  // One upload gives two entries, version 1 first. The names differ because the mock collector
  // names itself "mock" while the script's handshake says "mock-v2", which shows which program
  // each entry came from.
  ASSERT_EQ(j.size(), 2u) << r.body;
  EXPECT_EQ(j[0]["plugin_api_version"], "PluginsV1");
  EXPECT_EQ(j[0]["loaded_plugin"]["name"], "mock");
  EXPECT_EQ(j[1]["plugin_api_version"], "PluginsV2");
  EXPECT_EQ(j[1]["loaded_plugin"]["name"], "mock-v2");
  auto loads = v2_->Loads();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].name, "mock-v2");
  EXPECT_EQ(loads[0].version.String(), "1.2.0");
  // The manager is handed the handshake text along with the parsed fields.
  EXPECT_NE(loads[0].meta_response.find("mock-v2"), std::string::npos);
  // A version-2 plugin is shown in its own record form.
  EXPECT_EQ(j[1]["loaded_plugin"]["state"], "loaded");
  // The path has no version here, so the answer is a list of the plugins with this type and name.
  auto details = Json(Do("GET", "/v3/plugins/collector/mock-v2"));
  ASSERT_EQ(details.size(), 1u) << details.dump();
  EXPECT_EQ(details[0]["state"], "loaded");
  EXPECT_EQ(details[0]["version"], "1.2.0");

  // Both lists show them; the running filter keeps every version-2 plugin.
  auto list = Json(Do("GET", "/v3/plugins?running"));
  bool v2_listed = false;
  // The list holds the version-1 plugin too, so one match anywhere is enough and the position does
  // not matter.
  for (const auto& p : list) v2_listed |= p["task_version"] == "PluginsV2";
  EXPECT_TRUE(v2_listed) << list.dump();
  EXPECT_EQ(TempEntries(), 0u);
}

TEST_F(V3Test, LocalPathsMustLieInTheWhitelist) {
  const std::string inside = Script("both", BothWaysScript());
  // This file lies beside the allowed folder and not in it. It holds the same program as the
  // others, so a refusal can come only from where it lies.
  const std::string outside = control_.dir.Write("outside", BothWaysScript());
  // The link lies in the allowed folder but leads out of it, so a check of the path's text alone
  // would let it through.
  std::filesystem::create_symlink(outside, allowed_ + "/link-out");
  // The two dots are part of a file name here and do not climb a folder, and the file is inside
  // the whitelist. The server refuses it all the same.
  const std::string dotted = Script("a..b", BothWaysScript());
  struct Case {
    std::string path;
    int status;
  };
  // The last row separates two reasons: a missing file inside the allowed folder is a bad request
  // (400), not a forbidden place (403).
  for (const auto& c : std::vector<Case>{{outside, 403},
                                         {allowed_ + "/link-out", 403},
                                         {allowed_ + "/../outside", 403},
                                         {dotted, 403},
                                         {allowed_ + "/missing", 400}}) {
    auto r = LoadPath(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error":"cannot load plugin from a given location"})");
    }
  }
  // The counterpart to the refusals: the same script under a plain name in the allowed folder
  // loads, and into both managers.
  auto r = LoadPath(inside);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Json(r).size(), 2u);
}

TEST_F(V3Test, RefusesWhatItCannotLoadWholeOrSafely) {
  // Nothing recognizable is no success.
  auto r = Upload({{"plugin_data", "silent", "#!/bin/sh\nexit 0\n"}});
  EXPECT_EQ(r.status, 400) << r.body;
  // Unknown fields.
  r = Upload({{"plugin_gpg", std::nullopt, "not a file"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json(r)["error"],
            "invalid parameter (proper parameters: remote_plugin_uri, plugin_data,plugin_cert, "
            "plugin_key, ca_cert)");
  r = Upload({{"readme", "readme.txt", "hello"}});
  EXPECT_EQ(Json(r)["error"], "invalid parameter (proper parameters: plugin_gpg, plugin_data)");
  // A certificate path that does not exist.
  r = Upload({{"plugin_cert", std::nullopt, "/nonexistent/cert.pem"}});
  EXPECT_EQ(r.status, 500);
  // A remote address that is not http(s).
  r = Do("POST", "/v3/plugins", "remote_plugin_uri=file%3A%2F%2F%2Fetc%2Fpasswd",
         {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(r.status, 400) << r.body;

  // TLS paths for a plugin whose handshake has no TLS.
  const std::string cert = control_.dir.Write("c.pem", "x");
  // The script's handshake says "TLSEnabled":false, so certificate paths contradict it. The file
  // at that path holds just "x", yet the answer is about the conflict and not about an unreadable
  // certificate.
  r = Upload({{"plugin_data", "both", BothWaysScript()},
              {"plugin_cert", std::nullopt, cert},
              {"plugin_key", std::nullopt, cert},
              {"ca_certs", std::nullopt, cert}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Json(r)["error"], "gRPC TLS setup failure");
  EXPECT_TRUE(v2_->Loads().empty());
  EXPECT_EQ(TempEntries(), 0u);
}

TEST_F(V3Test, UploadsPastTheLimitAreRefusedNotCut) {
  // This starts from the defaults and not from SetUp's configuration, so the folder and the
  // whitelist must be given again. Without the whitelist the local path below would be refused for
  // its place instead of its size.
  Config c = GetDefaultConfig();
  c.Addr = "unix://" + socket_;
  c.UploadedFileTempDir = control_.dir.File("v3tmp");
  c.MaxUploadedFileSize = 4096;
  c.PluginLoadLocalWhitelist = {allowed_};
  StartServer(c);
  // The script is 10 + 5000 + 1 = 5011 bytes, over the limit of 4096. Its long line is a shell
  // comment, so a copy cut at the limit would still run; only the 413 shows that nothing was cut.
  const std::string big = "#!/bin/sh\n" + std::string(5000, '#') + "\n";
  auto r = Upload({{"plugin_data", "big", big}});
  EXPECT_EQ(r.status, 413) << r.body;
  // The limit holds for a file the server copies from a local path as well as for one sent in the
  // request.
  r = LoadPath(Script("big", big));
  EXPECT_EQ(r.status, 413) << r.body;
  EXPECT_TRUE(v2_->Loads().empty());
  EXPECT_TRUE(control_.control->PluginCatalog().empty());
}

TEST_F(V3Test, AWorkingFolderOthersCanWriteIsRefused) {
  const std::string tmp = control_.dir.File("v3tmp");
  ASSERT_TRUE(std::filesystem::create_directories(tmp));
  // The mode is set in a step of its own because the umask may take bits away when a folder is
  // created. The write bit for others is the one this test needs.
  ASSERT_EQ(::chmod(tmp.c_str(), 0777), 0);
  auto r = Upload({{"plugin_data", "both", BothWaysScript()}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(Json(r)["error"].get<std::string>().find("writable by others"), std::string::npos);
  EXPECT_TRUE(v2_->Loads().empty());
}

TEST_F(V3Test, ARemotePluginIsLoadedFromItsHandshake) {
  HandshakePeer peer(
      R"({"Meta":{"RPCVersion":"2.0.0"},"Plugin":{"Name":"far","Version":"0.3.0","Type":2},)"
      R"("GRPC":{"TLSEnabled":false}})");
  // The address contains ":" and "/", so it is escaped before it goes into the form.
  const std::string form = "remote_plugin_uri=" + pkg::netutil::QueryEscape(peer.Url());
  auto r = Do("POST", "/v3/plugins", form, {"Content-Type: application/x-www-form-urlencoded"});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Json(r)[0]["plugin_api_version"], "PluginsV2");
  auto loads = v2_->Loads();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].name, "far");
  EXPECT_EQ(loads[0].type, core::plugin::PluginType::kPublisher);
  // There is no local file for a remote plugin, so the load's path is the address itself.
  EXPECT_EQ(loads[0].path, peer.Url());

  // A handshake document past 1 MiB is refused, not cut.
  HandshakePeer huge(std::string(2 << 20, ' '));
  r = Do("POST", "/v3/plugins", "remote_plugin_uri=" + pkg::netutil::QueryEscape(huge.Url()),
         {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(r.status, 400) << r.body;
  // The count is still one from the load above, so the refused handshake added nothing.
  EXPECT_EQ(v2_->Loads().size(), 1u);
}

TEST_F(V3Test, UnsignedFilesAreRefusedWhenTheVersion2ManagerTrustsOnlySignedOnes) {
  // The level is set on the version-2 manager alone, yet the upload must reach neither manager,
  // even though the script also speaks version 1.
  v2_->SetTrustLevel(1);
  auto r = Upload({{"plugin_data", "both", BothWaysScript()}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_TRUE(v2_->Loads().empty());
  EXPECT_TRUE(control_.control->PluginCatalog().empty());
  EXPECT_EQ(TempEntries(), 0u);
}

// A program that prints `handshake` for "--plugin-api-v2" and nothing otherwise.
std::string V2Script(const std::string& handshake) {
  // The handshake is placed between single quotes in the shell text, so it must not contain one
  // itself. Any other first argument, or none, ends the script without output, which keeps version
  // 1 out of these cases.
  return "#!/bin/sh\n[ \"$1\" = --plugin-api-v2 ] || exit 0\necho '" + handshake +
         "'\nexec sleep 30\n";
}

TEST_F(V3Test, HandshakesAreRecognizedByTheirRPCVersion) {
  struct Case {
    std::string handshake;
    int status;
    std::string name;  // of the version-2 load, when one is made
  };
  const std::vector<Case> cases = {
      {R"({"Meta":{"RPCVersion":"2.0.0"},"Plugin":{"Name":"p","Version":"1.0.0","Type":1}})", 201,
       "p"},
      // Keys are matched without regard to case.
      {R"({"meta":{"rpcversion":"2.1.0"},"plugin":{"name":"q","version":"2.0.0","type":0}})", 201,
       "q"},
      // No known plugin API: nothing is loaded, and nothing loaded is no success.
      {R"({"Meta":{"RPCVersion":"3"},"Plugin":{"Name":"r","Version":"1.0.0","Type":0}})", 400, ""},
      // A plugin version that is not a strict version text makes the line unreadable.
      {R"({"Meta":{"RPCVersion":"2.0.0"},"Plugin":{"Name":"s","Version":"1.0","Type":0}})", 400,
       ""},
  };
  for (const auto& c : cases) {
    // The recorded loads add up over the cases, so each case compares with the count taken just
    // before it.
    const size_t before = v2_->Loads().size();
    auto r = Upload({{"plugin_data", "p", V2Script(c.handshake)}});
    EXPECT_EQ(r.status, c.status) << c.handshake << ": " << r.body;
    auto loads = v2_->Loads();
    if (c.name.empty()) {
      EXPECT_EQ(loads.size(), before) << c.handshake;
    } else {
      // This must be an ASSERT: with no new load, back() would show an earlier case's entry or be
      // called on an empty list.
      ASSERT_EQ(loads.size(), before + 1) << c.handshake;
      EXPECT_EQ(loads.back().name, c.name);
      EXPECT_EQ(Json(r)[0]["plugin_api_version"], "PluginsV2");
    }
  }
  // The first case's handshake carries "Type":1, which maps to a processor. The remote plugin
  // above shows 2 as a publisher.
  EXPECT_EQ(v2_->Loads()[0].type, core::plugin::PluginType::kProcessor);
}

class V3TaskTest : public V3Test {
 protected:
  // The base comes first, since it starts the scheduler and server that the tests use. The two
  // programs give the manifest below its collector and its publisher; a task naming a plugin that
  // is not loaded could not run.
  void SetUp() override {
    V3Test::SetUp();
    ASSERT_TRUE(control_.LoadProgram("mock", MockCollectorPath(), MockEnv("{}")));
    ASSERT_TRUE(control_.LoadProgram("file", FilePublisherPath(), PublisherEnv("{}")));
  }
  // The raw string is broken where the interval and the file path go in. Both are inserted
  // unescaped, so they must not contain quotes or backslashes. The manifest has neither a name nor
  // a request to start, and the tests rely on both.
  std::string Manifest(const std::string& interval = "100ms") const {
    return R"({"version":1,"schedule":{"type":"simple","interval":")" + interval +
           R"("},"workflow":{"collect":{"metrics":{"/zelk/mock/foo":{}},"publish":[)"
           R"({"plugin_name":"mock-file","config":{"file":")" +
           control_.dir.File("out.jsonl") + R"(","task-id":"t"}}]}}})";
  }
};

TEST_F(V3TaskTest, VersionOneManifestTaskLifecycle) {
  auto r = Do("POST", "/v3/tasks", Manifest());
  ASSERT_EQ(r.status, 201) << r.body;
  auto created = Json(r);
  ASSERT_TRUE(created.is_array()) << r.body;
  ASSERT_EQ(created.size(), 1u);
  const std::string id = created[0]["id"];
  EXPECT_TRUE(created[0]["name"].get<std::string>().starts_with("REST-")) << r.body;
  EXPECT_EQ(created[0]["href"], "/v3/tasks/" + id);
  // The task waits for a separate start, so the list of running tasks below is still null.
  EXPECT_EQ(created[0]["task_state"], "Stopped");
  EXPECT_EQ(created[0]["last_run_timestamp"], -62135596800);

  EXPECT_EQ(Do("GET", "/v3/tasks").body, "null");  // only running tasks
  EXPECT_EQ(Json(Do("GET", "/v3/tasks?all=true")).size(), 1u);
  // "all=1" does not equal "true", so it counts as not given and the stopped task stays hidden.
  EXPECT_EQ(Json(Do("GET", "/v3/tasks?all=1")).is_null(), true);

  r = Do("PUT", "/v3/tasks/" + id + "?action=start");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Json(Do("GET", "/v3/tasks")).size(), 1u);
  // Starting a running task is an error and changes nothing for it. The expected text also shows
  // the brackets around the list of failures.
  r = Do("PUT", "/v3/tasks/" + id + "?action=start");
  EXPECT_EQ(Json(r)["error"],
            "can't perform a given action: errors while starting tasks: [Task is already "
            "running.]");

  auto details = Json(Do("GET", "/v3/tasks/" + id));
  ASSERT_EQ(details.size(), 1u);
  // The manifest said "simple". The answer names the class of the schedule that the task really
  // holds.
  EXPECT_EQ(details[0]["schedule"]["type"], "windowed");
  EXPECT_EQ(details[0]["schedule"]["interval"], "100ms");
  EXPECT_TRUE(details[0]["workflow"].contains("collect")) << details.dump();

  // The watch stream: lines of the collected metrics until its time-out.
  const auto began = std::chrono::steady_clock::now();
  r = Do("GET", "/v3/tasks/" + id + "/watch?timeout=2s");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/x-json-stream");
  EXPECT_EQ(r.headers.Get("Version"), "3");
  // The stream must stay open for about the whole two seconds asked for; 100 ms are left for
  // differences in timing.
  EXPECT_GE(took, 1900ms);
  std::istringstream lines(r.body);
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    auto m = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(m.is_object()) << line;
    // The order of the keys is checked on the raw line.
    EXPECT_EQ(line.find("{\"namespace\":"), 0u) << line;
    EXPECT_LT(line.find("\"data\":"), line.find("\"timestamp\":"));
    EXPECT_LT(line.find("\"tags\":"), line.find("\"source_task_id\":"));
    EXPECT_EQ(m["namespace"], "/zelk/mock/foo");
    EXPECT_EQ(m["source_task_id"], id);
  }
  // At one run each 100 ms, two seconds allow about 20 lines. Asking for more than 2 leaves room
  // for a slow machine and still shows that the stream kept going.
  EXPECT_GT(n, 2) << r.body;

  r = Do("PUT", "/v3/tasks/" + id + "?action=stop");
  EXPECT_EQ(r.status, 200) << r.body;
  r = Do("DELETE", "/v3/tasks/" + id);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "null");
  // After the removal the id is unknown, which for the details is an empty list and not an error.
  EXPECT_EQ(Do("GET", "/v3/tasks/" + id).body, "[]");
}

TEST_F(V3TaskTest, StoppingTheServerEndsAnOpenWatchStream) {
  auto r = Do("POST", "/v3/tasks", Manifest("1s"));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = Json(r)[0]["id"];
  // The request blocks until the stream ends, so it runs on another thread. The stream's 60 s and
  // the client's 90 s are both well above the 20 s checked below, so an end within that time must
  // come from the server's stop.
  auto watch = std::async(std::launch::async, [&] {
    return Do("GET", "/v3/tasks/" + id + "/watch?timeout=60s", {}, {}, 90s);
  });
  // The stream has registered its watcher with the scheduler.
  ASSERT_TRUE(control_.sink->WaitForMessage("Added to task watcher collection", 30s));
  const auto began = std::chrono::steady_clock::now();
  server_->Stop();
  ASSERT_EQ(watch.wait_for(20s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  // The status was sent before the stream was ended, so the client sees a 200 with a shorter body.
  EXPECT_EQ(watch.get().status, 200);
  // Letting go of the server keeps TearDown from stopping it a second time.
  server_.reset();
}

TEST_F(V3TaskTest, MetricListOrderHrefsAndVersions) {
  // Namespaces may be written with another separator: "|zelk|mock" here finds the same three
  // metrics as "/zelk/mock" does below.
  auto r = Do("GET", "/v3/metrics?ns=|zelk|mock");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = Json(r);
  ASSERT_EQ(list.size(), 3u) << r.body;
  std::vector<std::string> names;
  for (const auto& m : list)
    names.push_back(m["namespace"].get<std::string>() + ":" + m["version"].get<std::string>());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << r.body;
  bool saw_dynamic = false;
  for (const auto& m : list) {
    if (m["namespace"] == "/zelk/mock/foo") {
      // The namespace is escaped, so each "/" becomes "%2F" and the link can be followed as it
      // stands.
      EXPECT_EQ(m["href"], "http://localhost/v3/metrics?ns=%2Fzelk%2Fmock%2Ffoo&ver=1.0.0");
      EXPECT_FALSE(m["dynamic"].get<bool>());
    }
    if (m["dynamic"].get<bool>()) {
      saw_dynamic = true;
      ASSERT_EQ(m["dynamic_elements"].size(), 1u) << m.dump();
      // Elements are counted from zero: "zelk" is 0, "mock" is 1, and the dynamic "host" is 2.
      EXPECT_EQ(m["dynamic_elements"][0]["index"], 2);
      EXPECT_EQ(m["dynamic_elements"][0]["name"], "host");
    }
  }
  EXPECT_TRUE(saw_dynamic) << r.body;

  EXPECT_EQ(Json(Do("GET", "/v3/metrics?ns=/zelk/mock/*")).size(), 3u);
  // "ver=1" finds the metrics of version 1.0.0, so a version need not be written out in full.
  EXPECT_EQ(Json(Do("GET", "/v3/metrics?ns=/zelk/mock&ver=1")).size(), 3u);
  // A known namespace without the asked version gives an empty list, while an unknown namespace,
  // in the last line, gives a 404.
  EXPECT_EQ(Json(Do("GET", "/v3/metrics?ns=/zelk/mock&ver=2")).size(), 0u);
  // Without a namespace the version does not filter: "ver=2" still lists all three metrics.
  EXPECT_EQ(Json(Do("GET", "/v3/metrics?ver=2")).size(), 3u);
  EXPECT_EQ(Do("GET", "/v3/metrics?ns=/zelk/mock&ver=x").status, 400);
  EXPECT_EQ(Do("GET", "/v3/metrics?ns=/nothing/here").status, 404);
}

}  // namespace
}  // namespace zelk::mgmt::rest::server

namespace zelk::mgmt::rest::server {
namespace {

// A task whose plugins take longer to attach than the server's write limit still gets its
// answer, through curl and through the command-line client, which shows the reason.
class V3SlowAttachTest : public V3Test {
 protected:
  void SetUp() override {
    // This must come before the base SetUp, which starts the server with these limits. An attach
    // of 1500 ms is three times the limit of 500 ms, so the answer is ready long after the limit
    // would have run out.
    limits_.write = 500ms;
    v2ctl_->on_attach = [](const std::string&) {
      std::this_thread::sleep_for(1500ms);
      // The attach fails as well as being slow, so the late answer carries a reason that the test
      // can look for in the output of both programs.
      return core::serror::ZelkErrors{
          core::serror::New(Error("could not create client: the collector did not answer"))};
    };
    V3Test::SetUp();
  }
  // Version 2 sends the task's plugins to the version-2 controller, where on_attach waits. The
  // manifest does not ask for a start, but creating the task already attaches its plugins.
  static constexpr std::string_view kManifest =
      R"({"version":2,"schedule":{"type":"simple","interval":"1s"},)"
      R"("plugins":[{"plugin_name":"mock-v2","publish":[{"plugin_name":"holt"}]}]})";
};

TEST_F(V3SlowAttachTest, CurlAndTheClientGetTheAnswerOfASlowTaskStart) {
  const std::string manifest = control_.dir.Write("task.json", std::string(kManifest));
  // The "-w" text puts the status on a line of its own after the body, so one output holds both.
  // The merged error output helps to explain a failed run.
  auto curl = testing::process::Run(
      {"curl", "-sS", "--unix-socket", socket_, "-o", "-", "-w", "\n%{http_code}", "-X", "POST",
       "--data-binary", "@" + manifest, "http://localhost/v3/tasks"},
      {.stderr_mode = testing::process::StderrMode::kMerge}, 60s);
  ASSERT_TRUE(curl) << curl.error().Text();
  // Without "--fail", curl ends with 0 for a 400 as long as it got an answer. A connection dropped
  // at the write limit would give another exit status.
  EXPECT_EQ(curl->status, 0) << curl->out;
  EXPECT_TRUE(curl->out.ends_with("\n400")) << curl->out;
  EXPECT_NE(curl->out.find(R"({"error":")"), std::string::npos) << curl->out;
  EXPECT_NE(curl->out.find("could not create client: the collector did not answer"),
            std::string::npos)
      << curl->out;

  auto client = testing::process::Run({ZELK_TOLZELK_PATH, "-u", "http+unix://" + socket_,
                                       "--timeout", "60s", "task", "create", "-t", manifest},
                                      {.env = {"ZELK_URL", "ZELK_REST_PASSWORD"},
                                       .stderr_mode = testing::process::StderrMode::kMerge},
                                      60s);
  ASSERT_TRUE(client) << client.error().Text();
  // Unlike curl, the client must report the refused task through its exit status and also print
  // the server's reason.
  EXPECT_NE(client->status, 0) << client->out;
  EXPECT_NE(client->out.find("could not create client: the collector did not answer"),
            std::string::npos)
      << client->out;
  EXPECT_EQ(client->out.find("mismatch"), std::string::npos) << client->out;
}

}  // namespace
}  // namespace zelk::mgmt::rest::server
