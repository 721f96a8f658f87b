/*
 * Tests the endpoint search against real Unix sockets in a temporary folder. The fixture's Rooted
 * sends absolute paths below that folder and then calls StdLib, so stat and connect run for real
 * while the default addresses stay under the test's control. A test first creates the sockets it
 * wants as Socket objects, which must outlive the parse, then checks the chosen address, the
 * settings or the error. The last two tests leave Rooted out and use StdLib directly or through
 * the program's own Parse.
 */
#include "plugins/zelk-plugin-collector-cri/cri/client/config/config.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-cri/cri/config/config.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::cri::cri::client::config {
namespace {

using nvutils::time::Duration;
using namespace std::chrono_literals;
using TempDir = zelk::testing::support::TempDir;

// The operating system's seams with every absolute path moved below a test folder, so the
// default runtime sockets can be made live, dead or missing without touching the host.
class Rooted : public EndpointStater, public EndpointDialer {
 public:
  explicit Rooted(std::string root) : root_(std::move(root)) {}
  Result<FileInfo> Stat(const std::string& path) override { return sys_.Stat(Map(path)); }
  Result<std::unique_ptr<Conn>> Dial(const std::string& network, const std::string& address,
                                     std::chrono::nanoseconds timeout) override {
    // Recorded before the mapping, so tests compare against the paths the search asked for and not
    // the temporary ones.
    dialed.push_back(address);
    return sys_.Dial(network, Map(address), timeout);
  }
  std::vector<std::string> dialed;

 private:
  // With the root "/tmp/t", "/run/crio/crio.sock" becomes "/tmp/t/run/crio/crio.sock". The empty
  // path of an unset address stays empty and so still fails the stat.
  std::string Map(const std::string& p) const { return p.starts_with("/") ? root_ + p : p; }
  std::string root_;
  StdLib sys_;
};

// A Unix stream socket bound at `path`; listening while the object lives unless `listen` is
// false, in which case the file stays but every connection is refused.
class Socket {
 public:
  explicit Socket(const std::string& path, bool listen = true) {
    // Binding creates the socket file but not its folders.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // One byte less than the buffer is copied, so the zeroed last byte ends the path.
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << path;
    if (listen) {
      EXPECT_EQ(::listen(fd_, 8), 0);
    } else {
      ::close(std::exchange(fd_, -1));
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// Gives each test a fresh folder and a Rooted that serves as both stater and dialer, so nothing a
// test creates or dials carries over to the next.
class CriConfigParseTest : public ::testing::Test {
 protected:
  // Joins by plain concatenation as Rooted's mapping does, so `p` must start with a slash to name
  // the file the search will look at.
  std::string Path(const std::string& p) const { return dir_.path() + p; }
  Result<Config> Run(const std::string& raw) { return Parse(raw, seams_, seams_); }

  TempDir dir_;
  // Declared after the folder because it is initialised from the folder's path.
  Rooted seams_{dir_.path()};
};

TEST_F(CriConfigParseTest, OnlyLiveDefaultIsContainerdsWithTheDefaults) {
  Socket containerd(Path("/run/containerd/containerd.sock"));
  auto cfg = Run("{}");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Address, "unix:///run/containerd/containerd.sock");
  EXPECT_EQ(cfg->Timeout, Duration(15s));
  EXPECT_TRUE(cfg->Insecure);
}

// Both sockets are live, so only the order of the default list can decide; the dockershim entry
// stands before containerd's.
TEST_F(CriConfigParseTest, DefaultsAreTriedInTheirOrder) {
  Socket dockershim(Path("/var/run/dockershim.sock"));
  Socket containerd(Path("/run/containerd/containerd.sock"));
  auto cfg = Run("{}");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Address, "unix:///var/run/dockershim.sock");
}

// The default socket is live as well, which shows that the configured address is tried first. The
// two spellings reach the same socket, and each comes back exactly as it was given.
TEST_F(CriConfigParseTest, ConfiguredLiveSocketWinsAndStaysAsWritten) {
  Socket containerd(Path("/run/containerd/containerd.sock"));
  Socket mine(Path("/tmp/rt.sock"));
  for (const std::string address : {"/tmp/rt.sock", "unix:///tmp/rt.sock"}) {
    auto cfg = Run(R"({"address": ")" + address + R"(", "insecure": false})");
    ASSERT_TRUE(cfg) << address;
    EXPECT_EQ(cfg->Address, address);
    EXPECT_FALSE(cfg->Insecure);
  }
}

// Each candidate before the last fails in its own way: the configured path is missing, the first
// default is a plain file, the second a folder and the third a socket without a listener. The
// search has to get past all four to reach the live one.
TEST_F(CriConfigParseTest, WhatIsNoLiveSocketIsSkipped) {
  std::filesystem::create_directories(Path("/var/run"));
  dir_.Write("var/run/dockershim.sock", "not a socket");
  std::filesystem::create_directories(Path("/run/containerd/containerd.sock"));
  Socket dead(Path("/run/crio/crio.sock"), /*listen=*/false);
  Socket frakti(Path("/var/run/frakti.sock"));
  auto cfg = Run(R"({"address": "/tmp/missing.sock"})");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Address, "unix:///var/run/frakti.sock");
  // Only sockets are dialled: the file, the folder and the missing path never get that far.
  EXPECT_EQ(seams_.dialed,
            (std::vector<std::string>{"/run/crio/crio.sock", "/var/run/frakti.sock"}));
}

TEST_F(CriConfigParseTest, ConfiguredAddressStaysWhenNothingAnswers) {
  auto cfg = Run(R"({"address": "unix:///tmp/gone.sock"})");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Address, "unix:///tmp/gone.sock");
}

// An empty object, a JSON null and an explicitly empty address all leave the address empty, so
// they must end in the same error.
TEST_F(CriConfigParseTest, NothingFoundAndNothingConfiguredFails) {
  for (const std::string raw : {"{}", "null", R"({"address": ""})"}) {
    auto cfg = Run(raw);
    ASSERT_FALSE(cfg) << raw;
    EXPECT_EQ(cfg.error().Text(), "address discovery failed");
  }
}

TEST_F(CriConfigParseTest, Timeouts) {
  Socket containerd(Path("/run/containerd/containerd.sock"));
  // A bare number counts seconds, fractions included: 1.5 is 1,500,000,000 ns. Zero and negative
  // values, as number or text, fall back to 15 s.
  const std::vector<std::pair<std::string, Duration>> cases = {
      {R"("2m")", Duration(2min)},
      {"30", Duration(30s)},
      {"0", Duration(15s)},
      {"-5", Duration(15s)},
      {"1.5", Duration(1'500'000'000)},
      {R"("-1s")", Duration(15s)},
  };
  for (const auto& [text, want] : cases) {
    auto cfg = Run(R"({"timeout": )" + text + "}");
    ASSERT_TRUE(cfg) << text << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Timeout, want) << text;
  }
}

TEST_F(CriConfigParseTest, ReadingErrorsComeBackAsTheReaderGivesThem) {
  // With a live default in place the search would succeed, so a failure here can only come from
  // the reading.
  Socket containerd(Path("/run/containerd/containerd.sock"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"timeout": true})", "invalid duration"},
      {R"({"timeout": "soon"})", R"(time: invalid duration "soon")"},
      {R"({"insecure": "yes"})",
       "json: cannot unmarshal string into Go struct field Config.insecure of type bool"},
  };
  for (const auto& [raw, want] : cases) {
    auto cfg = Run(raw);
    ASSERT_FALSE(cfg) << raw;
    EXPECT_EQ(cfg.error().Text(), want) << raw;
  }
  // For truncated JSON only the failure is checked, not its text.
  EXPECT_FALSE(Run("{"));
}

TEST_F(CriConfigParseTest, ChosenAddressIsLogged) {
  Socket containerd(Path("/run/containerd/containerd.sock"));
  // The capture has to be in place before the parse that writes the line.
  auto sink = pkg::log::CaptureForTest();
  ASSERT_TRUE(Run("{}"));
  auto lines = sink->WithMessage("CRI address configured");
  ASSERT_EQ(lines.size(), 1u);
}

// The operating system's seams: the stat follows links, the dial reaches only a listener.
TEST(CriStdLibTest, StatFollowsLinksAndDialNeedsAListener) {
  TempDir dir;
  Socket live(dir.File("live.sock"));
  Socket dead(dir.File("dead.sock"), /*listen=*/false);
  // The link's own path is no socket; only following it to the live one makes the checks below
  // pass.
  std::filesystem::create_symlink(dir.File("live.sock"), dir.File("link.sock"));
  StdLib sys;
  auto link = sys.Stat(dir.File("link.sock"));
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_TRUE(link->IsSocket());
  auto file = sys.Stat(dir.Write("plain", "x"));
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->IsSocket());
  EXPECT_FALSE(sys.Stat(dir.File("missing")));

  auto conn = sys.Dial("unix", dir.File("link.sock"), std::chrono::seconds(1));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_TRUE((*conn)->Close());
  // The file exists and is a socket, yet nobody listens, so the connect is refused.
  EXPECT_FALSE(sys.Dial("unix", dir.File("dead.sock"), std::chrono::seconds(1)));
  // Any network but "unix" is refused before a socket is opened, so this never touches the
  // network.
  EXPECT_FALSE(sys.Dial("tcp", "127.0.0.1:1", std::chrono::seconds(1)));
}

// The program's own reading goes through the operating system: a bare path to a live socket in
// the test's folder is taken as configured.
TEST(CriProgramParseTest, UsesTheOperatingSystem) {
  TempDir dir;
  Socket live(dir.File("rt.sock"));
  auto cfg = cri::config::Parse(R"({"address": ")" + dir.File("rt.sock") + R"(", "timeout": 3})");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Address, dir.File("rt.sock"));
  EXPECT_EQ(cfg->Timeout, Duration(3s));
}

}  // namespace
}  // namespace zelk::plugins::cri::cri::client::config
