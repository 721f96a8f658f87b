// The REST API's routes of every generation, driven in memory: the input is what a client sends on
// one connection (one request or several in a row). The server's connection code, the request
// log, recovery, origin headers and CORS filter and the router pass each request to the real
// handlers of API v1, v2 and v3, which read paths, queries, headers and JSON, multipart and
// URL-encoded bodies. They are bound as the daemon binds them: plugin control v1 (started, no
// plugin loaded) for plugins, the metric catalog and per-plugin configuration, the real scheduler
// for tasks, and a recording double as v3's plugin manager of task version 2.
//
// No plugin ever starts: both plugin managers require signed plugins and know no key, so every
// load fails at the signature check, after the body was read and the file copied. The process is
// offline (offline.cc): a remote plugin's address is refused at once. Uploads and copies go to
// the temporary folders of a sandbox; after each input the target checks that nothing else was
// written there or around it, that the one file the local-load folder holds is untouched, and that
// every answer has a status line and no request made the server recover from a fault. Tasks a
// request created are removed before the next input.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control/v1/control.h"
#include "core/control/config.h"
#include "mgmt/rest/api/api.h"
#include "mgmt/rest/server/config.h"
#include "mgmt/rest/server/http_conn.h"
#include "mgmt/rest/server/middleware.h"
#include "mgmt/rest/server/router.h"
#include "mgmt/rest/server/v1/api.h"
#include "mgmt/rest/server/v2/api.h"
#include "mgmt/rest/server/v3/api.h"
#include "scheduler/scheduler.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/fuzz/memory_conn.h"
#include "testing/restplugins/recording_plugins.h"

namespace fs = std::filesystem;
namespace server = zelk::mgmt::rest::server;
using zelk::scheduler::workflow::TaskVersion;

namespace {

// The bytes of the one file the local-load folder holds ("allowed/plugin" from the working
// folder). Not executable: nothing may run it anyway.
constexpr std::string_view kAllowedPlugin = "#!/bin/sh\nexit 3\n";
// Small limits, so that inputs of the fuzzer's sizes reach the 413 answers.
constexpr int64_t kUploadLimit = 4096;

struct Sandbox {
  fs::path root;      // root/1/2/box: a file written a few levels above box shows in the chain
  fs::path box;       // the working folder
  fs::path tmp;       // TMPDIR and the control's temporary folder
  fs::path uploaded;  // the control's upload folder
  fs::path v3tmp;     // v3's folder for uploaded files
  fs::path allowed;   // the local-load whitelist
};

const Sandbox& TheSandbox() {
  static const Sandbox box = [] {
    const char* env = std::getenv("TMPDIR");
    std::string tmpl = std::string(env && *env ? env : "/tmp") + "/zelk-fuzz-rest.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) zelk::testing::fuzz::CheckFailed("mkdtemp", __FILE__, 0);
    Sandbox b;
    b.root = tmpl;
    b.box = b.root / "1" / "2" / "box";
    b.tmp = b.box / "tmp";
    b.uploaded = b.box / "uploaded";
    b.v3tmp = b.box / "v3tmp";
    b.allowed = b.box / "allowed";
    for (const auto& d : {b.tmp, b.uploaded, b.allowed}) fs::create_directories(d);
    fs::create_directory(b.v3tmp);
    fs::permissions(b.v3tmp, fs::perms::owner_all);
    std::ofstream(b.allowed / "plugin", std::ios::binary) << kAllowedPlugin;
    fs::current_path(b.box);
    ::setenv("TMPDIR", b.tmp.c_str(), 1);
    std::atexit([] { fs::remove_all(TheSandbox().root); });
    return b;
  }();
  return box;
}

struct Daemon {
  std::shared_ptr<zelk::control::v1::pluginControl> control;
  std::shared_ptr<zelk::scheduler::scheduler> sched;
  // The routes hold their API objects weakly.
  std::vector<std::shared_ptr<zelk::mgmt::rest::api::API>> apis;
  std::shared_ptr<server::Chain> chain;
};

Daemon& TheDaemon() {
  static Daemon* d = [] {
    const Sandbox& box = TheSandbox();
    auto* out = new Daemon;
    auto cfg =
        std::make_shared<zelk::core::control::Config>(zelk::core::control::GetDefaultConfig());
    cfg->ListenAddr = "127.0.0.1";
    cfg->ListenPort = 0;
    cfg->TempDirPath = box.tmp.string();
    cfg->PluginUploadPath = box.uploaded.string();
    cfg->PluginTrust = 1;
    cfg->KeyringPaths = "";
    cfg->AutoDiscoverPath = "";
    cfg->PluginLoadTimeout = std::chrono::seconds(1);
    out->control = zelk::control::v1::New(cfg);
    auto started = out->control->Start();
    ZELK_FUZZ_CHECK(started.has_value(), "plugin control v1 starts");
    out->control->SetPluginTrustLevel(1);

    out->sched = zelk::scheduler::New(zelk::scheduler::GetDefaultConfig());
    out->sched->AddPluginsController(out->control, 1);
    ZELK_FUZZ_CHECK(out->sched->Start().has_value(), "the scheduler starts");

    auto v2plugins = std::make_shared<zelk::testing::restplugins::RecordingPlugins>();
    v2plugins->SetTrustLevel(1);

    server::v2::Settings s{.wg = std::make_shared<zelk::pkg::sync::WaitGroup>(),
                           .kill = {},
                           .protocol = "http",
                           .max_uploaded_file_size = kUploadLimit,
                           .local_whitelist = {box.allowed.string()}};
    server::v3::Config v3cfg{.UploadedFileSizeLimit = kUploadLimit,
                             .UploadedFileTempDir = box.v3tmp.string(),
                             .PluginLoadTimeout = std::chrono::milliseconds(200),
                             .PluginLoadLocalWhitelist = {box.allowed.string()}};
    out->apis = {server::v1::New(s), server::v2::New(s),
                 server::v3::New(s.wg, s.kill, v3cfg,
                                 {.watchFlushPeriod = std::chrono::milliseconds(1),
                                  .watchQueueBatches = 4,
                                  .watchDefaultTimeout = std::chrono::milliseconds(5)})};
    auto router = std::make_shared<server::Router>();
    for (const auto& a : out->apis) {
      a->BindConfigManager(out->control);
      a->BindMetricManager(out->control);
      a->BindPluginManager(TaskVersion::kPluginsV2, v2plugins);
      a->BindPluginManager(TaskVersion::kPluginsV1, out->control);
      a->BindTaskManager(out->sched);
      for (auto& r : a->GetRoutes()) {
        ZELK_FUZZ_CHECK(router->Add(std::move(r)).has_value(), "every route is taken");
      }
    }
    const zelk::pkg::log::Entry lg(zelk::pkg::log::Default());
    auto origins = server::getAllowedOrigins("http://a.example", lg);
    ZELK_FUZZ_CHECK(origins.has_value(), "the origins read");
    out->chain = std::make_shared<server::Chain>(
        server::ChainConfig{.auth = false, .password = "", .origins = std::move(*origins)}, router,
        lg);
    return out;
  }();
  return *d;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename());
  return out;
}

// Checks what the requests left on disk and empties the temporary folders for the next input.
void CheckAndClearSandbox(const Sandbox& box) {
  ZELK_FUZZ_CHECK(Names(box.root) == std::set<std::string>{"1"} &&
                      Names(box.root / "1") == std::set<std::string>{"2"} &&
                      Names(box.root / "1" / "2") == std::set<std::string>{"box"},
                  "nothing is written above the sandbox");
  ZELK_FUZZ_CHECK(Names(box.box) == (std::set<std::string>{"allowed", "tmp", "uploaded", "v3tmp"}),
                  "nothing is written beside the temporary folders");
  ZELK_FUZZ_CHECK(Names(box.allowed) == std::set<std::string>{"plugin"} &&
                      ReadAll(box.allowed / "plugin") == kAllowedPlugin,
                  "the local-load folder is untouched");
  struct stat st {};
  ZELK_FUZZ_CHECK(
      ::lstat(box.v3tmp.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0,
      "v3's upload folder stays private");
  for (const auto& d : {box.tmp, box.uploaded, box.v3tmp}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d, ec)) fs::remove_all(e.path(), ec);
  }
}

void RemoveTasks(zelk::scheduler::scheduler& sched) {
  for (const auto& [id, task] : sched.GetTasks()) {
    (void)sched.StopTask(id);
    (void)sched.RemoveTask(id, /*running_allowed=*/true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);
  const Sandbox& box = TheSandbox();
  Daemon& d = TheDaemon();

  std::string out;
  const server::ServeSettings settings{
      .read_limit = std::chrono::seconds(60),
      .write_limit = std::chrono::seconds(60),
      .idle_limit = std::chrono::nanoseconds(0),
      .handle = [&d](server::Response& w, server::ServerRequest& r) { d.chain->Serve(w, r); },
  };
  server::ServeConn(std::make_unique<zelk::testing::fuzz::MemoryConn>(text, 1 + size % 61, out),
                    settings);
  ZELK_FUZZ_CHECK(out.empty() || out.starts_with("HTTP/1."), "every answer has a status line");
  ZELK_FUZZ_CHECK(out.find("\r\n\r\nPANIC: ") == std::string::npos,
                  "no request makes the server recover from a fault");
  RemoveTasks(*d.sched);
  CheckAndClearSandbox(box);
  return 0;
}
