// The REST server module driven over real sockets (a temporary Unix socket, loopback TCP, TLS)
// with a small API of test routes.
#include "mgmt/rest/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/log/log.h"
#include "pkg/sync/select.h"
#include "pkg/value/value.h"
#include "testing/certs/certs.h"
#include "testing/process/process.h"
#include "testing/resthttp/resthttp.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/temp_dir.h"

namespace zelk::mgmt::rest::server {
namespace {

using namespace std::chrono_literals;
using testing::resthttp::Fetch;
using testing::resthttp::FetchOptions;
using testing::resthttp::FetchResult;
using testing::support::Eventually;
using testing::support::FreePort;
using testing::support::TempDir;

// Short enough for tests to wait for a limit. A handler that works longer than 500 ms has to lift
// the write limit or its answer is cut.
constexpr Limits kShort{.read = 1s, .write = 500ms, .idle = 1s};

// What the test routes saw, shared with the test body.
struct Seen {
  // Set after the handler has joined the wait group, so a test that sees it may call Stop and
  // expect it to wait.
  std::atomic<bool> registered_in{false};
  // Set before the handler leaves the wait group, so it is true by the time Stop returns.
  std::atomic<bool> registered_done{false};
  std::atomic<bool> free_in{false};
  std::atomic<bool> free_done{false};
  // Holds "/stream/free?hold=1". TearDown closes it as well, so a handler left behind by a failed
  // test still ends; a second Close must be harmless.
  pkg::sync::Signal free_release;
  std::atomic<bool> gone{false};
  // Counts bind calls of the four kinds together, one for each call that reaches an API object.
  std::atomic<int> binds{0};
};

// An API whose routes each provoke one behaviour of the server. It copies what it needs from the
// context, which ends with Server::New.
class TestAPI : public api::API {
 public:
  TestAPI(const APIContext& ctx, std::shared_ptr<Seen> seen)
      : wg_(ctx.wg), kill_(ctx.kill), protocol_(ctx.protocol), seen_(std::move(seen)) {}

  void BindConfigManager(std::shared_ptr<api::Config>) override { seen_->binds++; }
  void BindMetricManager(std::shared_ptr<api::Metrics>) override { seen_->binds++; }
  void BindPluginManager(scheduler::workflow::TaskVersion, std::shared_ptr<api::Plugins>) override {
    seen_->binds++;
  }
  void BindTaskManager(std::shared_ptr<api::Tasks>) override { seen_->binds++; }

  std::vector<api::Route> GetRoutes() override {
    // Handlers capture these copies and not `this`: a detached connection thread may still run one
    // after the server and its API objects are gone.
    auto seen = seen_;
    auto wg = wg_;
    auto kill = kill_;
    // Answers "name=value;" for each parameter in order, so an empty value stays visible:
    // "type=collector;name=;version=1.0;".
    auto echo_params = [](api::ResponseWriter& w, api::Request&, const api::Params& ps) {
      std::string out;
      for (const auto& [k, v] : ps.All()) out += k + "=" + v + ";";
      w.Write(out);
    };
    // Answers the number of bytes read. Its 413 text has no line break at the end, which tells it
    // from the server's own 413.
    auto read_body = [](api::ResponseWriter& w, api::Request& r, const api::Params&) {
      auto body = r.ReadAllBody();
      if (!body) {
        w.WriteHeader(body.error().Is(api::BodyTooLarge()) ? 413 : 400);
        w.Write(body.error().Text());
        return;
      }
      w.Write(std::to_string(body->size()));
    };
    return {
        {.Method = "GET",
         .Path = "/hello",
         .Handle =
             [proto = protocol_](api::ResponseWriter& w, api::Request&, const api::Params&) {
               // The body names the protocol the API was built with; over plain HTTP it is 16
               // bytes long, which a test compares with Content-Length.
               w.Headers().Set("Content-Type", "application/json");
               w.Write(R"({"hello":")" + proto + R"("})");
             }},
        {.Method = "GET", .Path = "/items", .Handle = echo_params},
        {.Method = "POST", .Path = "/items", .Handle = echo_params},
        {.Method = "GET", .Path = "/items/:type/:name/:version/config", .Handle = echo_params},
        {.Method = "GET", .Path = "/files/*path", .Handle = echo_params},
        {.Method = "GET",
         .Path = "/panic",
         .Handle = [](api::ResponseWriter& w, api::Request&, const api::Params&) -> void {
           // A status and part of a body are written before the throw, to show that the client
           // receives neither.
           w.WriteHeader(202);
           w.Write("half an answer");
           throw std::runtime_error("boom");
         }},
        {.Method = "GET", .Path = "/silent", .Handle = [](auto&, auto&, const auto&) {}},
        {.Method = "POST", .Path = "/echo", .Handle = read_body},
        {.Method = "POST", .Path = "/upload", .Handle = read_body, .MaxBodyBytes = 1000},
        {.Method = "GET",
         .Path = "/stream/registered",
         .Handle =
             [seen, wg, kill](api::ResponseWriter& w, api::Request&, const api::Params&) {
               // Joining the group that Stop waits on is what sets this stream apart from
               // "/stream/free".
               wg->Add(1);
               // The stream stays open until Stop, which may come later than the write limit.
               w.LiftWriteLimit();
               w.Write("open\n");
               w.Flush();
               seen->registered_in = true;
               // Returns when Stop closes the signal.
               kill.Wait();
               std::this_thread::sleep_for(100ms);  // Stop must wait for this
               w.Write("bye\n");
               seen->registered_done = true;
               wg->Done();
             }},
        {.Method = "GET",
         .Path = "/stream/free",
         .Handle =
             [seen](api::ResponseWriter& w, api::Request& r, const api::Params&) {
               if (r.Query().Get("lift") == "1") w.LiftWriteLimit();
               seen->free_in = true;
               // `lines` has to be in the query, since std::stoi throws on an empty string.
               const int lines = std::stoi(std::string(r.Query().Get("lines")));
               for (int i = 0; i < lines; ++i) {
                 // A failed write or flush, as after a cut at the write limit, ends the loop;
                 // free_done is still set below.
                 if (!w.Write(fmt::format("line {}\n", i)) || !w.Flush()) break;
                 // A slow stream: one line every 200 ms.
                 if (i + 1 < lines) std::this_thread::sleep_for(200ms);
               }
               if (r.Query().Get("hold") == "1") seen->free_release.Wait();
               seen->free_done = true;
             }},
        {.Method = "GET",
         .Path = "/sized",
         .Handle =
             [](api::ResponseWriter& w, api::Request& r, const api::Params&) {
               // n bytes of the alphabet in writes of `piece` bytes; a header field set after
               // the status with late=1.
               const api::Values q = r.Query();
               const size_t n = std::stoul(std::string(q.Get("n")));
               // Without `piece` the body goes out in one write. For n=0 the step would be 0 too,
               // but the loop is not entered.
               const size_t piece = q.Has("piece") ? std::stoul(std::string(q.Get("piece"))) : n;
               w.Headers().Set("Early", "yes");
               w.WriteHeader(200);
               // Comes after WriteHeader on purpose: the header is settled by then and this field
               // must not reach the client.
               if (q.Get("late") == "1") w.Headers().Set("Late", "yes");
               for (size_t at = 0; at < n; at += piece) {
                 std::string part;
                 for (size_t i = at; i < std::min(n, at + piece); ++i) {
                   // The letter follows from the position in the whole body, so pieces join
                   // seamlessly: with piece=7000 the second one starts at 7000 % 26 = 6, the
                   // letter g.
                   part.push_back(static_cast<char>('a' + i % 26));
                 }
                 if (!w.Write(part)) return;
               }
             }},
        {.Method = "GET",
         .Path = "/wait-gone",
         .Handle =
             [seen](api::ResponseWriter& w, api::Request& r, const api::Params&) {
               // The wait below may last 10 s, far beyond the write limit.
               w.LiftWriteLimit();
               // True when the request's context ended within the time, which here means that the
               // client hung up.
               seen->gone = r.Context().WaitFor(10s);
               w.Write("done");
             }},
    };
  }

 private:
  std::shared_ptr<pkg::sync::WaitGroup> wg_;
  pkg::sync::Signal kill_;
  std::string protocol_;
  std::shared_ptr<Seen> seen_;
};

// A bare client socket for what curl will not do (half requests, idle waits).
class RawClient {
 public:
  // A failed connect gives a client whose ok() is false, so a test can check it before sending.
  static RawClient Unix(const std::string& path) {
    RawClient c;
    c.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is left over, so the path is terminated even when a
    // long one is cut.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) c.Close();
    return c;
  }
  // The source is left with -1, so its destructor does not close the descriptor that moved.
  RawClient(RawClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~RawClient() { Close(); }
  bool ok() const { return fd_ >= 0; }
  // Without MSG_NOSIGNAL a send to a connection the server has closed would raise SIGPIPE and end
  // the test process. The result is dropped: tests judge by what they read.
  void Send(std::string_view s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Everything until the server closes or `timeout` passes; `closed` tells which.
  std::string ReadUntilClosed(std::chrono::milliseconds timeout, bool* closed) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + timeout;
    *closed = false;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      // Worked out anew each round, so that a server sending bit by bit cannot stretch the whole
      // timeout.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      // A negative timeout would make poll wait without end, hence the floor of 0.
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // An orderly end (0) and an error such as a reset both count as closed.
      if (n <= 0) {
        *closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void Close() {
    // May be called again: after the first call the descriptor is -1 and nothing happens.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  RawClient() = default;
  int fd_ = -1;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = pkg::log::CaptureForTest();
    // A fatal record would otherwise end the test process; here its exit code is kept for the test
    // to compare.
    pkg::log::Default()->SetExitFunc([this](int code) { exit_code_ = code; });
    seen_ = std::make_shared<Seen>();
    socket_ = dir_.File("rest.sock");
  }
  void TearDown() override {
    // For a server the test has stopped already this just logs.
    if (server_) server_->Stop();
    server_.reset();
    // Comes after Stop, which does not wait for free streams; a handler still held there now ends,
    // on its own share of Seen.
    seen_->free_release.Close();
    // The function set in SetUp captures the fixture, so it has to be replaced before the fixture
    // goes.
    pkg::log::Default()->SetExitFunc([](int code) { std::exit(code); });
  }

  Config UnixConfig() {
    Config c = GetDefaultConfig();
    c.Addr = "unix://" + socket_;
    return c;
  }

  Result<std::shared_ptr<Server>> Make(const Config& c, Limits limits = kShort) {
    // The factory captures a copy of the pointer, so it does not depend on the fixture.
    auto seen = seen_;
    return Server::New(
        c,
        [seen](const APIContext& ctx) {
          return std::vector<std::shared_ptr<api::API>>{std::make_shared<TestAPI>(ctx, seen)};
        },
        limits);
  }

  // Builds and starts; fails the test on an error.
  void StartWith(const Config& c, Limits limits = kShort) {
    // A failed assertion returns from this helper alone, not from the test that called it.
    auto s = Make(c, limits);
    ASSERT_TRUE(s) << s.error().Text();
    // Stored before Start, so that TearDown stops the server even when Start fails.
    server_ = *s;
    ASSERT_TRUE(server_->Start());
  }

  FetchResult Get(std::string path, FetchOptions o = {}) {
    if (o.url.empty()) o.url = "http://localhost" + path;
    if (o.unix_socket.empty() && o.url.starts_with("http://localhost")) o.unix_socket = socket_;
    auto r = Fetch(o);
    EXPECT_TRUE(r) << r.error().Text();
    // A failed fetch is recorded above and yields an empty result, so the caller's checks fail
    // without reading a missing value.
    return r ? *r : FetchResult{};
  }

  std::vector<pkg::log::Record> Logged(std::string_view message) {
    return sink_->WithMessage(message);
  }

  TempDir dir_;
  std::string socket_;
  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::shared_ptr<Seen> seen_;
  std::shared_ptr<Server> server_;
  // -1 means that no fatal record has asked for an exit.
  std::atomic<int> exit_code_{-1};
};

// One answer of a response stream: its status line and header, and its body, unchunked.
struct Answer {
  // Includes the blank line that ends the header, so a field can be searched for together with its
  // line break.
  std::string head;
  std::string body;
  bool chunked = false;
};

// Splits `stream` into answers as a client reads them; fails the test on broken framing.
std::vector<Answer> ReadAnswers(std::string_view stream) {
  std::vector<Answer> out;
  while (!stream.empty()) {
    // The header ends at the first blank line and tells how long the body is; what follows the
    // body is taken for the next answer. A surplus or missing byte therefore breaks the parsing of
    // a later answer.
    Answer a;
    const size_t end = stream.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "a header without its end: " << stream.substr(0, 200);
      return out;
    }
    a.head = std::string(stream.substr(0, end + 4));
    stream.remove_prefix(end + 4);
    if (a.head.find("Transfer-Encoding: chunked\r\n") != std::string::npos) {
      a.chunked = true;
      for (;;) {
        const size_t line = stream.find("\r\n");
        if (line == std::string_view::npos) {
          ADD_FAILURE() << "a chunk without its size line";
          return out;
        }
        // Chunk sizes are hexadecimal: "1b58" announces 7000 bytes.
        const size_t size = std::stoul(std::string(stream.substr(0, line)), nullptr, 16);
        stream.remove_prefix(line + 2);
        // A chunk needs its data and a line break after it. The closing chunk of size 0 passes the
        // same check and then ends the loop.
        if (stream.size() < size + 2 || stream.substr(size, 2) != "\r\n") {
          ADD_FAILURE() << "a chunk of " << size << " bytes cut or not ended";
          return out;
        }
        a.body.append(stream.substr(0, size));
        stream.remove_prefix(size + 2);
        if (size == 0) break;
      }
    } else if (const size_t cl = a.head.find("Content-Length: "); cl != std::string::npos) {
      // 16 is the length of "Content-Length: "; stoul stops at the line break after the digits.
      const size_t len = std::stoul(a.head.substr(cl + 16));
      if (stream.size() < len) {
        ADD_FAILURE() << "a body shorter than its length";
        return out;
      }
      a.body = std::string(stream.substr(0, len));
      stream.remove_prefix(len);
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The same sequence as "/sized" sends, so a lost, doubled or misplaced piece shows up in a
// comparison.
std::string Alphabet(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// "<absent>" tells a missing field from an empty one; the request log test expects a status that
// is there but empty.
std::string Field(const pkg::log::Record& r, const std::string& key) {
  auto it = r.fields.find(key);
  return it == r.fields.end() ? "<absent>" : pkg::value::Sprint(it->second);
}

TEST_F(ServerTest, UnixSocketReplacesAStaleFileWithMode0660AndServes) {
  { std::ofstream(socket_) << "left over"; }
  // The regular file written above lies where the socket belongs; the server has to replace it
  // instead of failing to bind.
  StartWith(UnixConfig());
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Read and write for the owner and the group, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(server_->Port(), -1);
  EXPECT_EQ(server_->Name(), "REST");

  FetchResult r = Get("/hello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"hello":"http"})");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.Get("Content-Length"), "16");

  EXPECT_TRUE(sink_->Contains("starting REST"));
  EXPECT_TRUE(sink_->Contains("Starting REST API on " + socket_));
  EXPECT_TRUE(sink_->Contains("REST started"));
  EXPECT_TRUE(sink_->Contains("Configuring REST API without TLS"));
  server_->Stop();
  EXPECT_TRUE(sink_->Contains("REST stopped"));
  // The socket file goes with the listener when the server stops.
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// A socket file nobody listens on, as a process that ended without cleaning up leaves it.
void MakeStaleSocket(const std::string& path) {
  // Binding creates the file, and closing the descriptor does not remove it. As nothing ever
  // listened, a connect to it is refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST_F(ServerTest, ASocketInUseIsNeverTakenOverAndAStaleOneIsReplaced) {
  StartWith(UnixConfig());
  // Both servers of this test live in one process, so the pid in the message is the test's own.
  const std::string in_use = "listen unix " + socket_ +
                             ": socket in use by a running process (pid " +
                             std::to_string(::getpid()) + ")";
  EXPECT_EQ(CheckListenerFree(UnixConfig()).error().Text(), in_use);
  Config off = UnixConfig();
  // A disabled API never listens, so the socket in use is no obstacle.
  off.Enable = false;
  EXPECT_TRUE(CheckListenerFree(off));
  Config tcp = GetDefaultConfig();
  tcp.Addr = "tcp://127.0.0.1:1";
  EXPECT_TRUE(CheckListenerFree(tcp));

  // A second server on the same socket fails and leaves the first serving.
  auto second = Make(UnixConfig());
  ASSERT_TRUE(second);
  // Fails in the listener. The exit function set by the fixture lets the process go on, so the
  // returned error can be read.
  auto failed = (*second)->Start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), in_use);
  EXPECT_EQ(exit_code_, 1);
  (*second)->Stop();
  // Destroying the failed server must not remove the socket file of the first one; the request on
  // the next line shows that it is still served.
  second->reset();
  EXPECT_EQ(Get("/hello").status, 200);
  server_->Stop();
  server_.reset();
  EXPECT_FALSE(std::filesystem::exists(socket_));

  // A stale socket is free and replaced.
  MakeStaleSocket(socket_);
  EXPECT_TRUE(CheckListenerFree(UnixConfig()));
  // Cleared, so that the -1 expected below speaks for the second start alone.
  exit_code_ = -1;
  StartWith(UnixConfig());
  EXPECT_EQ(Get("/hello").status, 200);
  EXPECT_EQ(exit_code_, -1);

  // A socket file put in this one's place belongs to someone else: stopping leaves it.
  ASSERT_EQ(::unlink(socket_.c_str()), 0);
  MakeStaleSocket(socket_);
  server_->Stop();
  server_.reset();
  // The path is the same but the file is another one, so removal cannot go by the name alone.
  EXPECT_TRUE(std::filesystem::exists(socket_));
}

TEST_F(ServerTest, TcpAddressesGetTheConfiguredPortOnlyWhenTheyHaveNone) {
  const int port = FreePort();
  const int own = FreePort();
  struct Case {
    std::string addr;
    int want;
  };
  for (const Case& c : {Case{"tcp://127.0.0.1", port}, Case{"127.0.0.1", port},
                        Case{fmt::format("tcp://127.0.0.1:{}", own), own}}) {
    Config cfg = GetDefaultConfig();
    cfg.Addr = c.addr;
    cfg.Port = port;
    StartWith(cfg);
    EXPECT_EQ(server_->Port(), c.want) << c.addr;
    EXPECT_EQ(server_->Address(), fmt::format("127.0.0.1:{}", c.want));
    // The explicit URL keeps Get from using the Unix socket.
    FetchResult r = Get("", {.url = fmt::format("http://127.0.0.1:{}/hello", c.want)});
    EXPECT_EQ(r.status, 200) << c.addr;
    // Plain TCP without a password is worth a warning.
    EXPECT_TRUE(sink_->WaitFor(
        [](const auto& rs) {
          return std::any_of(rs.begin(), rs.end(), [](const pkg::log::Record& x) {
            return x.level == pkg::log::Level::kWarning &&
                   x.message.find("without TLS and without a password") != std::string::npos;
          });
        },
        1s));
    server_->Stop();
    server_.reset();
  }
}

TEST_F(ServerTest, ListenerFailuresAreFatal) {
  Config cfg = GetDefaultConfig();
  // The text splits at the first "://": the network is "npipe" and the address "//./pipe/zelk".
  cfg.Addr = "npipe:////./pipe/zelk";
  auto s = Make(cfg);
  ASSERT_TRUE(s);
  auto started = (*s)->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "listen npipe //./pipe/zelk: unknown network npipe");
  // The code passed to the exit function when the fatal record was logged.
  EXPECT_EQ(exit_code_, 1);
  auto fatal = Logged(started.error().Text());
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].level, pkg::log::Level::kFatal);
  // The record is logged through a bare entry, so it lacks the module field that the server's
  // other records have.
  EXPECT_EQ(Field(fatal[0], "_module"), "<absent>");

  exit_code_ = -1;
  // The folder "missing" does not exist, so the bind itself fails, with a known network.
  cfg.Addr = "unix://" + dir_.File("missing/rest.sock");
  auto s2 = Make(cfg);
  ASSERT_TRUE(s2);
  auto failed = (*s2)->Start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "listen unix " + dir_.File("missing/rest.sock") + ": bind: no such file or directory");
  EXPECT_EQ(exit_code_, 1);
}

TEST_F(ServerTest, StartTwiceAndStopUnstartedOnlyLog) {
  auto s = Make(UnixConfig());
  ASSERT_TRUE(s);
  (*s)->Stop();
  auto stopped = Logged("REST already stoppped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, pkg::log::Level::kError);
  EXPECT_EQ(Field(stopped[0], "_block"), "stop");
  EXPECT_EQ(Field(stopped[0], "_module"), "_mgmt-rest");

  // The same object is started now: the early Stop returned before it closed the stop signal, so
  // it has spoiled nothing.
  server_ = *s;
  ASSERT_TRUE(server_->Start());
  // The second call reports success and leaves the running server as it is; the request at the end
  // shows it.
  ASSERT_TRUE(server_->Start());
  auto again = Logged("REST already started");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(Field(again[0], "_block"), "start");
  EXPECT_EQ(Get("/hello").status, 200);
}

TEST_F(ServerTest, BindingsReachEveryAPI) {
  auto s = Make(UnixConfig());
  ASSERT_TRUE(s);
  (*s)->BindConfigManager(nullptr);
  (*s)->BindMetricManager(nullptr);
  (*s)->BindPluginManager(scheduler::workflow::TaskVersion{2}, nullptr);
  (*s)->BindTaskManager(nullptr);
  // One API object and four bind calls. The null managers are enough, since TestAPI just counts.
  EXPECT_EQ(seen_->binds, 4);
}

TEST_F(ServerTest, PasswordCheckRefusesWithTheV2BodyAndNeverLogsThePassword) {
  Config cfg = UnixConfig();
  cfg.RestAuth = true;
  cfg.RestAuthPassword = "s3cr3t-pa55";
  StartWith(cfg);
  // The unknown path gets 401 and not 404: the password check comes before the router, so a caller
  // without the password cannot find out which routes exist.
  for (std::string path : {"/hello", "/no/such/route"}) {
    FetchResult r = Get(path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; version=2; charset=utf-8");
    EXPECT_EQ(r.headers.Get("Version"), "beta");
    // Without this field a browser does not ask its user for a password.
    EXPECT_FALSE(r.headers.Has("WWW-Authenticate"));
    EXPECT_EQ(r.body,
              "{\n  \"code\": 401,\n  \"message\": \"Not authorized. Please specify the same "
              "password that used to start service. E.g: [tolzelk -p plugin list] or [curl "
              "http://localhost:21413/v2/plugins -u zelk]\"\n}\n");
  }
  // The user name plays no part; the password decides.
  EXPECT_EQ(Get("/hello", {.userpwd = "anyone:s3cr3t-pa55"}).status, 200);
  EXPECT_EQ(Get("/hello", {.userpwd = "anyone:wrong"}).status, 401);
  // The right password under another scheme is refused: it has to come as Basic credentials.
  EXPECT_EQ(Get("/hello", {.headers = {"Authorization: Bearer s3cr3t-pa55"}}).status, 401);
  // Searches each captured line for the beginning of the password, so a shortened copy would be
  // found too.
  for (const std::string& line : sink_->Lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  }
  // A refused request is logged like any other.
  auto responses = Logged("API response");
  ASSERT_FALSE(responses.empty());
  // The first response record belongs to the first request above, sent without credentials.
  EXPECT_EQ(Field(responses[0], "status-code"), "401");
  EXPECT_EQ(Field(responses[0], "status"), "Unauthorized");
}

TEST_F(ServerTest, EmptyPasswordStillNeedsACredential) {
  Config cfg = UnixConfig();
  cfg.RestAuth = true;
  StartWith(cfg);
  // "someone:" carries an empty password, which equals the configured one. The request below has
  // no credentials at all and is refused.
  EXPECT_EQ(Get("/hello", {.userpwd = "someone:"}).status, 200);
  EXPECT_EQ(Get("/hello").status, 401);
}

TEST_F(ServerTest, OriginHeadersPreflightAndTheCorsFilter) {
  Config cfg = UnixConfig();
  // The space after the comma is allowed; the entry is used without it.
  cfg.AllowedOrigins = "http://localhost:3000, https://ui.example.com";
  cfg.RestAuth = true;
  cfg.RestAuthPassword = "pw";
  StartWith(cfg);
  const std::string local = "Origin: http://localhost:3000";
  // The preflight carries no credentials, so the password check refuses it first.
  FetchResult pre = Get(
      "/hello", {.method = "OPTIONS", .headers = {local, "Access-Control-Request-Method: GET"}});
  EXPECT_EQ(pre.status, 401);
  // "*" comes from the step that sets the origin headers ahead of the password check. The CORS
  // filter, which would name the origin, has not been reached.
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "GET, POST, DELETE, PUT, OPTIONS");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"),
            "Origin, X-Requested-With, Content-Type, Accept");
  EXPECT_EQ(pre.headers.Get("Access-Control-Max-Age"), "3600");
  // Served: the filter names the origin itself.
  FetchResult served = Get("/hello", {.headers = {local}, .userpwd = "u:pw"});
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.headers.Get("Access-Control-Allow-Origin"), "http://localhost:3000");
  // The answer depends on the Origin sent, and Vary tells caches so.
  EXPECT_EQ(served.headers.Get("Vary"), "Origin");
  // Not an allowed origin: no origin headers at all.
  FetchResult other = Get("/hello", {.headers = {"Origin: http://evil.test"}, .userpwd = "u:pw"});
  // An origin outside the list does not block the request; the answer just lacks the fields a
  // browser needs to hand it to the page.
  EXPECT_EQ(other.status, 200);
  EXPECT_FALSE(other.headers.Has("Access-Control-Allow-Origin"));
}

TEST_F(ServerTest, PreflightAnsweredByTheFilterWithoutPassword) {
  Config cfg = UnixConfig();
  cfg.AllowedOrigins = "https://ui.example.com";
  // No password is set, so the preflight reaches the CORS filter, which answers it without the
  // router.
  StartWith(cfg);
  const std::string origin = "Origin: https://ui.example.com";
  FetchResult ok = Get("/hello", {.method = "OPTIONS",
                                  .headers = {origin, "Access-Control-Request-Method: PUT",
                                              "Access-Control-Request-Headers: content-type"}});
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Origin"), "https://ui.example.com");
  // The filter grants the one method asked for, not the whole list.
  EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Methods"), "PUT");
  EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(ok.headers.Get("Access-Control-Max-Age"), "3600");
  // A method or header outside the allowed lists gets no permission.
  FetchResult patch = Get(
      "/hello", {.method = "OPTIONS", .headers = {origin, "Access-Control-Request-Method: PATCH"}});
  EXPECT_EQ(patch.status, 204);
  // This is the general list set before the filter ran. PATCH is not in it, so a browser refuses
  // the request although the status is 204.
  EXPECT_EQ(patch.headers.Get("Access-Control-Allow-Methods"), "GET, POST, DELETE, PUT, OPTIONS");
  FetchResult hdr = Get("/hello", {.method = "OPTIONS",
                                   .headers = {origin, "Access-Control-Request-Method: GET",
                                               "Access-Control-Request-Headers: x-secret"}});
  // Likewise the general list: the header asked for is missing from it.
  EXPECT_EQ(hdr.headers.Get("Access-Control-Allow-Headers"),
            "Origin, X-Requested-With, Content-Type, Accept");
  // A plain OPTIONS without a preflight goes to the router.
  FetchResult plain = Get("/items", {.method = "OPTIONS"});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.Get("Allow"), "GET, OPTIONS, POST");
}

TEST_F(ServerTest, InvalidOriginsRefuseTheModule) {
  // The third and fourth values contain an empty entry after a comma, which is refused like a
  // malformed one. A wildcard is not accepted either.
  for (std::string origins :
       {"*", "ui.example.com", "http://a.example,", "http://a.example,,x://b", "localhost:3000"}) {
    Config cfg = UnixConfig();
    cfg.AllowedOrigins = origins;
    auto s = Make(cfg);
    ASSERT_FALSE(s) << origins;
    EXPECT_TRUE(s.error().Text().starts_with("Invalid origin found: ")) << s.error().Text();
    EXPECT_TRUE(s.error().Text().ends_with(".")) << s.error().Text();
  }
  Config cfg = UnixConfig();
  cfg.AllowedOrigins = "*";
  EXPECT_EQ(Make(cfg).error().Text(), "Invalid origin found: *.");
}

TEST_F(ServerTest, RouterAnswersThroughTheServer) {
  StartWith(UnixConfig());
  FetchResult slash = Get("/items/?a=1");
  EXPECT_EQ(slash.status, 301);
  // The router's location is a path alone; the query is put back when the answer is written.
  EXPECT_EQ(slash.headers.Get("Location"), "/items?a=1");
  EXPECT_EQ(slash.body, "<a href=\"/items?a=1\">Moved Permanently</a>.\n\n");
  FetchResult post = Get("/items/", {.method = "POST", .body = "x"});
  // 307 instead of 301, so that the client repeats the POST with its body.
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.headers.Get("Location"), "/items");
  // path_as_is stops the client from resolving ".." itself. The server cleans the path to "/HELLO"
  // and then finds "/hello" without regard to case.
  FetchResult fixed = Get("/Files/../HELLO", {.path_as_is = true});
  EXPECT_EQ(fixed.status, 301);
  EXPECT_EQ(fixed.headers.Get("Location"), "/hello");

  FetchResult del = Get("/items", {.method = "DELETE"});
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.headers.Get("Allow"), "GET, OPTIONS, POST");
  EXPECT_EQ(del.body, "Method Not Allowed\n");
  EXPECT_EQ(del.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  FetchResult none = Get("/nothing");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");

  // The doubled slash is kept as an empty name and not cleaned away, because the path matches a
  // route as it is.
  EXPECT_EQ(Get("/items/collector//1.0/config").body, "type=collector;name=;version=1.0;");
  EXPECT_EQ(Get("/items/collector/a%20b+c/2/config").body, "type=collector;name=a b+c;version=2;");
  // The catch-all value begins with its slash, and "%2F" is decoded in it.
  EXPECT_EQ(Get("/files/a/b%2Fc").body, "path=/a/b/c;");
}

TEST_F(ServerTest, DiagnosticRoutesOnlyWithPprof) {
  StartWith(UnixConfig());
  FetchResult off = Get("/debug/pprof/");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "404 page not found\n");
  // The first server has to release the socket before the next one listens on the same path.
  server_->Stop();
  server_.reset();

  Config cfg = UnixConfig();
  cfg.Pprof = true;
  StartWith(cfg);
  FetchResult index = Get("/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("cmdline"), std::string::npos);
  FetchResult cmdline = Get("/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  // The command line is that of the test process, so this depends on the name of the test program.
  EXPECT_NE(cmdline.body.find("zelk_mgmt_rest_server"), std::string::npos);
  EXPECT_EQ(Get("/debug/pprof/threads").status, 200);
  // The index is registered with a slash at the end; without it the router redirects.
  EXPECT_EQ(Get("/debug/pprof").status, 301);
}

TEST_F(ServerTest, AFaultIsAnsweredWithPanicAndServingGoesOn) {
  // Taking the stack for the log is slow under the sanitizers: leave the answer time for it.
  StartWith(UnixConfig(), Limits{.read = 1s, .write = 10s, .idle = 1s});
  FetchResult r = Get("/panic");
  // The handler had set 202 and written text before it threw. Neither was on its way to the client
  // yet, so the fault answer could replace both.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "PANIC: boom\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(sink_->Contains("PANIC: boom"));
  EXPECT_EQ(Get("/hello").status, 200);
}

TEST_F(ServerTest, RequestLogCountsAndShowsStatusZeroForSilentHandlers) {
  StartWith(UnixConfig());
  FetchResult r = Get("/silent");
  // The client gets 200 although the log shows status code 0: the handler never named a status,
  // and the log tells just what the handler did.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  auto requests = Logged("API request");
  auto responses = Logged("API response");
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(Field(requests[0], "index"), "1");
  EXPECT_EQ(Field(requests[0], "method"), "GET");
  EXPECT_EQ(Field(requests[0], "url"), "/silent");
  EXPECT_EQ(Field(responses[0], "index"), "1");
  EXPECT_EQ(Field(responses[0], "status-code"), "0");
  // Empty but present; Field would give "<absent>" for a missing one.
  EXPECT_EQ(Field(responses[0], "status"), "");
  EXPECT_EQ(Field(responses[0], "_module"), "_mgmt-rest");
}

TEST_F(ServerTest, BodiesStopAtTheRouteLimit) {
  StartWith(UnixConfig());
  EXPECT_EQ(Get("/echo", {.method = "POST", .body = std::string(1000, 'x')}).body, "1000");
  // Above 1 MiB the client waits for "100 Continue", which the first body read sends.
  EXPECT_EQ(Get("/echo", {.method = "POST", .body = std::string(2 << 20, 'x')}).body, "2097152");
  // One byte above 8 MiB, the limit that applies to a route without MaxBodyBytes. The length is
  // declared, so the server can refuse before the handler reads; its text ends in a line break.
  FetchResult big = Get("/echo", {.method = "POST", .body = std::string((8 << 20) + 1, 'x')});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "http: request body too large\n");
  // A chunked body has no declared length: the handler's read fails instead.
  FetchResult chunked = Get("/upload", {.method = "POST",
                                        .headers = {"Transfer-Encoding: chunked"},
                                        .body = std::string(1001, 'x')});
  EXPECT_EQ(chunked.status, 413);
  // No line break at the end: this text was written by the test handler after its read failed.
  EXPECT_EQ(chunked.body, "http: request body too large");
  // Exactly 1000 bytes still pass, so the limit is inclusive.
  EXPECT_EQ(Get("/upload", {.method = "POST", .body = std::string(1000, 'x')}).body, "1000");
  EXPECT_EQ(Get("/hello").status, 200);
}

TEST_F(ServerTest, ReadLimitCutsASlowBody) {
  // The write limit is far longer than the read limit, so the cut can be put down to the read
  // limit.
  StartWith(UnixConfig(), Limits{.read = 500ms, .write = 5s, .idle = 1s});
  RawClient c = RawClient::Unix(socket_);
  ASSERT_TRUE(c.ok());
  const auto start = std::chrono::steady_clock::now();
  // Announces 100 bytes and sends 10, so the handler's read waits for the rest until the limit
  // ends it.
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten..");
  bool closed = false;
  const std::string answer = c.ReadUntilClosed(5s, &closed);
  EXPECT_TRUE(closed);
  // 50 ms below the limit, to allow for timers that do not agree exactly.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  // The handler's own answer: a read that failed for a reason other than size gives 400 with the
  // error's text.
  EXPECT_NE(answer.find("HTTP/1.1 400 Bad Request"), std::string::npos) << answer;
  EXPECT_NE(answer.find("i/o timeout"), std::string::npos) << answer;
}

// Answers on one kept-alive connection, sent pipelined and in pieces: each is whole and framed
// as its size asks (a length, or chunks past the buffer), whatever the answer before it was; a
// field set after the status is not sent.
TEST_F(ServerTest, KeptAliveAnswersAreWholeWhateverCameBefore) {
  StartWith(UnixConfig());
  RawClient c = RawClient::Unix(socket_);
  ASSERT_TRUE(c.ok());
  // The last request asks for the connection to be closed, which ends the stream, so the read
  // below need not run into its 10 s timeout.
  const std::string requests =
      "GET /sized?n=100000&piece=7000 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /sized?n=5&late=1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /sized?n=40000 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /sized?n=0 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /sized?n=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Sent in uneven pieces, so that requests arrive whole, together and cut.
  for (size_t at = 0; at < requests.size(); at += 37) c.Send(requests.substr(at, 37));
  bool closed = false;
  const std::string stream = c.ReadUntilClosed(10s, &closed);
  EXPECT_TRUE(closed);
  const std::vector<Answer> got = ReadAnswers(stream);
  // Fatal, because the checks below index five answers.
  ASSERT_EQ(got.size(), 5u) << stream.substr(0, 400);
  for (const Answer& a : got) {
    EXPECT_TRUE(a.head.starts_with("HTTP/1.1 200 OK\r\n")) << a.head;
    EXPECT_NE(a.head.find("Early: yes\r\n"), std::string::npos) << a.head;
    EXPECT_EQ(a.head.find("Late"), std::string::npos) << a.head;
  }
  // 100000 bytes in writes of 7000 make 15 writes, the last of 2000.
  EXPECT_TRUE(got[0].chunked);
  EXPECT_EQ(got[0].body, Alphabet(100000));
  EXPECT_NE(got[1].head.find("Content-Length: 5\r\n"), std::string::npos) << got[1].head;
  EXPECT_EQ(got[1].body, "abcde");
  // A single write, yet larger than the buffer, so this body is chunked as well.
  EXPECT_TRUE(got[2].chunked);
  EXPECT_EQ(got[2].body, Alphabet(40000));
  // An empty body still states its length; otherwise a client on a kept connection could not tell
  // where the answer ends.
  EXPECT_NE(got[3].head.find("Content-Length: 0\r\n"), std::string::npos) << got[3].head;
  EXPECT_EQ(got[4].body, "abc");
  EXPECT_NE(got[4].head.find("Connection: close\r\n"), std::string::npos) << got[4].head;
}

TEST_F(ServerTest, IdleConnectionsCloseAfterTheIdleLimitAndOnStop) {
  StartWith(UnixConfig());
  RawClient c = RawClient::Unix(socket_);
  // HTTP/1.1 without "Connection: close" keeps the connection open, so the server now waits for a
  // second request.
  c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = c.ReadUntilClosed(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(answer.find(R"({"hello":"http"})"), std::string::npos);
  // The close must not come early: nearly the whole idle limit has to pass, less 50 ms of
  // tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kShort.idle - 50ms);

  // The first connection has to be gone, so that the count of 1 below means the second one.
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }, 5s));
  RawClient idle = RawClient::Unix(socket_);
  idle.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; }, 5s));
  const auto stop_start = std::chrono::steady_clock::now();
  server_->Stop();
  (void)idle.ReadUntilClosed(5s, &closed);
  EXPECT_TRUE(closed);
  // The connection closes sooner than its idle limit, so it was Stop that ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, kShort.idle);
}

TEST_F(ServerTest, StopWaitsForARegisteredStreamOnly) {
  StartWith(UnixConfig(), Limits{.read = 1s, .write = 300ms, .idle = 1s});
  std::thread registered([this] {
    FetchResult r = Get("/stream/registered");
    EXPECT_EQ(r.body, "open\nbye\n");
  });
  // Held by hold=1 after its single line and not in the wait group, so Stop has no reason to wait
  // for it.
  std::thread free_stream([this] { (void)Get("/stream/free?lift=1&lines=1&hold=1"); });
  // Both handlers must be running before Stop, or it might find no stream to wait for.
  ASSERT_TRUE(Eventually([&] { return seen_->registered_in && seen_->free_in; }, 10s));
  server_->Stop();
  EXPECT_TRUE(seen_->registered_done);
  // Still held when Stop has returned, which shows that Stop did not wait for it.
  EXPECT_FALSE(seen_->free_done);
  // Released before the join, since the client thread returns when its stream ends.
  seen_->free_release.Close();
  registered.join();
  free_stream.join();
  EXPECT_TRUE(Eventually([&] { return seen_->free_done.load(); }, 5s));
}

TEST_F(ServerTest, AStreamThatLiftedTheWriteLimitOutlivesIt) {
  StartWith(UnixConfig(), Limits{.read = 1s, .write = 300ms, .idle = 1s});
  // Ten lines 200 ms apart take well beyond the 300 ms limit.
  FetchResult lifted = Get("/stream/free?lift=1&lines=10");
  EXPECT_EQ(lifted.status, 200);
  EXPECT_NE(lifted.body.find("line 9\n"), std::string::npos) << lifted.body;

  // Calls Fetch directly, because Get records a failed transfer as a test failure and here a
  // failure is one of the expected results.
  auto cut = Fetch({.url = "http://localhost/stream/free?lift=0&lines=10", .unix_socket = socket_});
  // The answer is cut at the limit: chunked framing ends early, so the client sees an error or
  // fewer lines.
  if (cut) {
    EXPECT_EQ(cut->body.find("line 9\n"), std::string::npos) << cut->body;
  }
}

TEST_F(ServerTest, ClientHangUpEndsTheRequestContext) {
  StartWith(UnixConfig());
  {
    RawClient c = RawClient::Unix(socket_);
    c.Send("GET /wait-gone HTTP/1.1\r\nHost: x\r\n\r\n");
    // Wait until the server has accepted the connection; leaving this block then closes the
    // client's end.
    ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; }, 5s));
  }
  // The handler waits up to 10 s for its context, so a true within 5 s comes from the hang-up and
  // not from the end of that wait.
  EXPECT_TRUE(Eventually([&] { return seen_->gone.load(); }, 5s));
}

// TLS: the generated pair and configured ones.
class TLSServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The generated pair goes to the temporary folder; pointing TMPDIR at the test's own one lets
    // the test inspect it and keeps the system's clean.
    const char* old = std::getenv("TMPDIR");
    // Copied, since setenv may invalidate the pointer. An unset variable is kept apart from an
    // empty one, so that TearDown can restore either.
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    // The server stops first, while TMPDIR still has the value it was started with.
    ServerTest::TearDown();
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Names no certificate or key, so the server generates a pair unless the test fills them in.
  Config TLSConfig(int port) {
    Config c = GetDefaultConfig();
    c.Addr = fmt::format("tcp://127.0.0.1:{}", port);
    c.HTTPS = true;
    return c;
  }
  std::optional<std::string> old_tmpdir_;
};

TEST_F(TLSServerTest, SelfSignedPairServesOneTLSLayerFromTLS12) {
  // Files another daemon left in the shared temporary folder, even links, are not touched.
  const std::string target = dir_.Write("elsewhere", "keep me");
  std::filesystem::create_symlink(target, dir_.File("cert.pem"));
  std::filesystem::create_symlink(target, dir_.File("key.pem"));
  const int port = FreePort();
  StartWith(TLSConfig(port));
  EXPECT_TRUE(sink_->Contains("Configuring REST API with TLS enabled"));
  const std::string cert = server_->GeneratedCertificate();
  ASSERT_FALSE(cert.empty());
  // The pair has a folder of its own in the temporary folder.
  const std::filesystem::path folder = std::filesystem::path(cert).parent_path();
  EXPECT_EQ(folder.parent_path(), std::filesystem::path(dir_.path()));
  EXPECT_TRUE(folder.filename().string().starts_with("tolzelkd-rest-")) << folder;
  EXPECT_EQ(std::filesystem::path(cert).filename(), "cert.pem");
  auto generated = sink_->WithMessage(
      "Generated a self-signed certificate for the REST API; clients can trust it from this file "
      "until the API stops");
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(generated[0].fields.at("certificate")), cert);
  auto mode = [](const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a link in place of a file would fail the type check below.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) << path;
    return st.st_mode & 0777;
  };
  // Others may enter the folder and read the certificate, which clients need in order to trust it;
  // the key is for its owner alone.
  EXPECT_EQ(mode(folder.string()), 0755u);
  EXPECT_EQ(mode(cert), 0644u);
  EXPECT_EQ(mode((folder / "key.pem").string()), 0600u);
  // Has OpenSSL check the key. The error stream is merged in, so the verdict is found whichever
  // stream carries it.
  auto key = testing::process::Run(
      {"openssl", "rsa", "-in", (folder / "key.pem").string(), "-noout", "-check"},
      {.stderr_mode = testing::process::StderrMode::kMerge});
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_NE(key->out.find("RSA key ok"), std::string::npos) << key->out;
  std::ifstream kept(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");

  auto text = testing::process::Run({"openssl", "x509", "-in", cert, "-noout", "-text"});
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->out.find("Subject: O = Local zelk Agent"), std::string::npos) << text->out;
  EXPECT_NE(text->out.find("DNS:localhost"), std::string::npos);
  EXPECT_NE(text->out.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(text->out.find("TLS Web Server Authentication"), std::string::npos);
  // -checkend takes seconds and exits with 0 when the certificate is still valid after them; 364
  // days are 31449600 seconds.
  auto days = testing::process::Run(
      {"openssl", "x509", "-in", cert, "-noout", "-checkend", std::to_string(364 * 24 * 3600)});
  ASSERT_TRUE(days);
  EXPECT_EQ(days->status, 0);  // still valid in 364 days

  // A self-signed certificate is its own authority, so it is given as the CA file. The URL says
  // "localhost" because that is the name the certificate holds.
  FetchResult r =
      Get("", {.url = fmt::format("https://localhost:{}/hello", port), .ca_file = cert});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"hello":"https"})");

  // Security level 0 lets the client offer TLS 1.1 at all, so that the refusal can come from the
  // server.
  auto tls11 =
      testing::process::Run({"openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", port),
                             "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
                            {.stderr_mode = testing::process::StderrMode::kMerge}, 20s);
  ASSERT_TRUE(tls11);
  // Either the server refuses the version or the client's own library has it switched off; both
  // leave the connection without a cipher.
  EXPECT_NE(tls11->status, 0);
  EXPECT_TRUE(tls11->out.find("alert protocol version") != std::string::npos ||
              tls11->out.find("no protocols available") != std::string::npos)
      << tls11->out;
  EXPECT_NE(tls11->out.find("Cipher is (NONE)"), std::string::npos) << tls11->out;
  auto tls12 = testing::process::Run(
      {"openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", port), "-tls1_2"},
      {.stderr_mode = testing::process::StderrMode::kMerge}, 20s);
  ASSERT_TRUE(tls12);
  EXPECT_NE(tls12->out.find("O = Local zelk Agent"), std::string::npos) << tls12->out;
  EXPECT_NE(tls12->out.find("TLSv1.2"), std::string::npos) << tls12->out;

  // TLS 1.2 takes forward-secret AEAD suites only.
  for (const char* suite : {"AES128-SHA", "AES256-GCM-SHA384", "ECDHE-RSA-AES256-SHA384",
                            "ECDHE-RSA-AES256-GCM-SHA384"}) {
    // One of the four may connect. The first two lack an ephemeral key exchange, and the third has
    // one but uses CBC with a separate MAC instead of an AEAD cipher.
    const bool good = std::string_view(suite).starts_with("ECDHE-RSA-AES256-GCM");
    auto r = testing::process::Run({"openssl", "s_client", "-connect",
                                    fmt::format("127.0.0.1:{}", port), "-tls1_2", "-cipher", suite},
                                   {.stderr_mode = testing::process::StderrMode::kMerge}, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status == 0, good) << suite << "\n" << r->out;
    EXPECT_NE(r->out.find(good ? fmt::format("Cipher is {}", suite) : "Cipher is (NONE)"),
              std::string::npos)
        << suite << "\n"
        << r->out;
  }

  // The pair goes with the module; a second server gets a folder of its own meanwhile.
  auto other = Make(TLSConfig(FreePort()));
  ASSERT_TRUE(other) << other.error().Text();
  const std::string other_cert = (*other)->GeneratedCertificate();
  EXPECT_NE(std::filesystem::path(other_cert).parent_path(), folder);
  // This server was never started, so its pair is removed as the object goes and not by a full
  // Stop.
  other->reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(other_cert).parent_path()));
  // Removing the second pair must leave the first server's files alone.
  EXPECT_TRUE(std::filesystem::exists(cert));
  server_->Stop();
  server_.reset();
  EXPECT_FALSE(std::filesystem::exists(folder));
  // The links planted at the start are still links, so neither start nor cleanup has replaced
  // them.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.File("cert.pem")));
}

TEST_F(TLSServerTest, ConfiguredPairsAreChecked) {
  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The server's certificate followed by its authority's, in the order a TLS server sends them.
  const std::string two = dir_.Write("two.pem", read(certs->server.cert) + read(certs->ca.cert));
  // One certificate and an empty line after it; the server refuses this file as invalid.
  const std::string blank = dir_.Write("blank.pem", read(certs->server.cert) + "\n");
  // Well framed as PEM, but the content is no certificate, so the failure comes from parsing it.
  const std::string junk = dir_.Write("junk.pem",
                                      "-----BEGIN CERTIFICATE-----\naGVsbG8=\n"
                                      "-----END CERTIFICATE-----\n");
  const int port = FreePort();
  Config cfg = TLSConfig(port);
  cfg.RestCertificate = blank;
  cfg.RestKey = certs->server.key;
  EXPECT_EQ(Make(cfg).error().Text(), "Invalid certificate given");
  cfg.RestCertificate = junk;
  EXPECT_TRUE(Make(cfg).error().Text().starts_with("x509: ")) << Make(cfg).error().Text();
  cfg.RestCertificate = two;
  // The certificate file is good now, so the error names the key.
  cfg.RestKey = dir_.File("missing.key");
  EXPECT_EQ(Make(cfg).error().Text(),
            "open " + dir_.File("missing.key") + ": no such file or directory");

  // A key of another pair is found out when listening starts, and reported on Err().
  cfg.RestKey = certs->client.key;
  // New accepts the pair: both files open, and that they do not belong together is noticed when
  // Start loads them.
  auto mismatched = Make(cfg);
  ASSERT_TRUE(mismatched) << mismatched.error().Text();
  std::optional<Error> reported;
  // The reader has to run before Start, which waits until someone takes the error from the
  // unbuffered channel.
  std::thread reader([errs = (*mismatched)->Err(), &reported] { reported = errs.Recv(); });
  // Success in spite of the error: a pair that does not load is reported on the channel, not by
  // the result.
  EXPECT_TRUE((*mismatched)->Start());
  // After the join `reported` can be read without a race.
  reader.join();
  ASSERT_TRUE(reported.has_value());
  EXPECT_NE(reported->Text().find("mismatch"), std::string::npos) << reported->Text();
  (*mismatched)->Stop();

  cfg.RestKey = certs->server.key;
  StartWith(cfg);
  // The client trusts just the authority, so the certificate has to be accepted through it and not
  // by itself.
  FetchResult r =
      Get("", {.url = fmt::format("https://localhost:{}/hello", port), .ca_file = certs->ca.cert});
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace zelk::mgmt::rest::server
