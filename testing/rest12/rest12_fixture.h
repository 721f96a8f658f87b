// A REST server serving API v1 and v2 on a temporary Unix socket over the real plugin control v1
// and the real scheduler, for the end-to-end tests of both generations, with helpers to send
// requests (libcurl), to build multipart bodies and to follow an event stream with the curl
// program.
//
//   Rest12Fixture f;                                   // control, scheduler and server started
//   auto res = f.Do("GET", "/v2/plugins");             // res.status, res.headers, res.body
//   auto up = f.Do("POST", "/v1/plugins", Multipart({{"", f.Launcher("mock"), bytes}}),
//                  {MultipartType()});
//   auto stream = f.Watch("/v2/tasks/" + id + "/watch");
//   stream->ReadLine(20s);                             // "data: {...}"
//
// For tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mgmt/rest/server/server.h"
#include "mgmt/rest/server/v1/api.h"
#include "mgmt/rest/server/v2/api.h"
#include "scheduler/scheduler.h"
#include "testing/controlv1/control_fixture.h"
#include "testing/plugins/plugin_process.h"
#include "testing/process/process.h"
#include "testing/resthttp/resthttp.h"

namespace zelk::testing::rest12 {

inline constexpr std::string_view kBoundary = "zelk-test-boundary";

inline std::string MultipartType() {
  return "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary);
}

struct Part {
  std::string form_name;  // empty: no "name" parameter
  std::string file_name;  // empty: no "filename" parameter
  std::string content;
};

inline std::string Multipart(const std::vector<Part>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data";
    out += "; name=\"" + (p.form_name.empty() ? std::string("file") : p.form_name) + "\"";
    if (!p.file_name.empty()) out += "; filename=\"" + p.file_name + "\"";
    out += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
  }
  out += "--" + std::string(kBoundary) + "--\r\n";
  return out;
}

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Rest12Fixture {
 public:
  explicit Rest12Fixture(const std::function<void(mgmt::rest::server::Config&)>& change = {}) {
    sched = scheduler::New(scheduler::GetDefaultConfig());
    sched->AddPluginsController(control.control, 1);
    EXPECT_TRUE(sched->Start());
    socket = control.dir.File("rest.sock");
    auto cfg = mgmt::rest::server::GetDefaultConfig();
    cfg.Addr = "unix://" + socket;
    cfg.PluginLoadLocalWhitelist = {control.dir.Mkdir("allowed")};
    if (change) change(cfg);
    auto made = mgmt::rest::server::Server::New(cfg, [](const mgmt::rest::server::APIContext& ctx) {
      mgmt::rest::server::v2::Settings s{.wg = ctx.wg,
                                         .kill = ctx.kill,
                                         .protocol = ctx.protocol,
                                         .max_uploaded_file_size = ctx.config.MaxUploadedFileSize,
                                         .local_whitelist = ctx.config.PluginLoadLocalWhitelist};
      return std::vector<std::shared_ptr<mgmt::rest::api::API>>{mgmt::rest::server::v1::New(s),
                                                                mgmt::rest::server::v2::New(s)};
    });
    if (!made) throw std::runtime_error(made.error().Text());
    server = *made;
    server->BindMetricManager(control.control);
    server->BindPluginManager(scheduler::workflow::TaskVersion::kPluginsV2, control.control);
    server->BindPluginManager(scheduler::workflow::TaskVersion::kPluginsV1, control.control);
    server->BindConfigManager(control.control);
    server->BindTaskManager(sched);
    errs_ = std::jthread([errs = server->Err()] {
      if (auto e = errs.Recv()) ADD_FAILURE() << "REST error: " << e->Text();
    });
    EXPECT_TRUE(server->Start());
  }
  ~Rest12Fixture() {
    server->Stop();
    server->Err().Close();
    sched->Stop();
  }
  Rest12Fixture(const Rest12Fixture&) = delete;
  Rest12Fixture& operator=(const Rest12Fixture&) = delete;

  resthttp::FetchResult Do(const std::string& method, const std::string& path,
                           std::optional<std::string> body = std::nullopt,
                           std::vector<std::string> headers = {}) {
    auto res = resthttp::Fetch({.method = method,
                                .url = "http://localhost" + path,
                                .unix_socket = socket,
                                .headers = std::move(headers),
                                .body = std::move(body)});
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << res.error().Text();
      return {};
    }
    return *res;
  }

  // A launcher script of the test plugin program `program` in the test's folder (or `folder`).
  std::string Launcher(const std::string& name, const std::string& program, const std::string& env,
                       const std::string& folder = "") const {
    const std::string dir = folder.empty() ? control.dir.path() : folder;
    controlv1::WriteLauncher(dir, name, program, env);
    return dir + "/" + name;
  }

  // `curl -N` on an event stream; read its lines with ReadLine.
  Result<process::Process> Watch(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-sN", "--unix-socket", socket};
    for (auto& e : extra) argv.push_back(std::move(e));
    argv.push_back("http://localhost" + path);
    return process::Process::Spawn(argv);
  }

  controlv1::ControlFixture control;
  std::shared_ptr<scheduler::scheduler> sched;
  std::string socket;
  std::shared_ptr<mgmt::rest::server::Server> server;

 private:
  std::jthread errs_;
};

}  // namespace zelk::testing::rest12
