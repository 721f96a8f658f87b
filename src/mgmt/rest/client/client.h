// The command-line client's road to the daemon: an HTTP client of REST API v3 on libcurl, over the
// daemon's Unix socket (the default) or TCP, plain or TLS, with basic authentication. Every reply
// becomes either a decoded record (model/) or an error with a fixed text.
//
//   auto c = Client::New("http+unix:///opt/Quorvel/Zelk/run/tolzelkd.sock", "v3",
//                        {.timeout = std::chrono::seconds(10)});
//   if (!c) return c.error();              // "invalid url scheme, missing http(s)"
//   (*c)->Password = prompt_answer;        // empty: no Authorization header
//   auto tasks = (*c)->GetTasks(true);     // GET /v3/tasks?all=true
//   auto watch = (*c)->WatchTask(id);      // metrics until the daemon ends the stream
//   while (auto m = watch->metrics.Recv()) Print(*m);
//   if (auto err = watch->Err()) ...       // "can't read response: ..."
//
// Guarantees: all requests of one client share one connection (kept alive between them); TLS
// always verifies the daemon's certificate against the system's roots, or SSL_CERT_FILE and
// SSL_CERT_DIR when set; no proxy is used; user information in the URL is never sent; a reply body
// or a watch line larger than the fixed caps below fails naming the cap. A client is used by one
// thread at a time; a watch adds the reader thread of its streamed request (doRequestStream) and
// a decoder thread, which end when the stream ends or the client is destroyed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "pkg/errors/errors.h"
#include "pkg/netutil/url.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"

namespace zelk::mgmt::rest::client {

// The most bytes of one reply body, and of one line of a watch stream.
inline constexpr size_t kMaxReplyBytes = 64 << 20;
inline constexpr size_t kMaxLineBytes = 16 << 20;

struct Options {
  // The whole time of one request, from connecting until the reply is read; zero: none. A watch
  // bounds only its connecting by it.
  std::chrono::nanoseconds timeout{0};
};

// What parseURL makes of the server URL: the URL with scheme "http" or "https" and, for a socket,
// host "localhost" and the socket's path; the network "tcp", "unix" or "npipe".
struct ParsedURL {
  pkg::netutil::Url url;
  std::string network;
};
Result<ParsedURL> parseURL(std::string_view text);

// The request sent for a task: the task-creation request body.
struct TaskCreation {
  model::Schedule schedule;
  // The workflow map as JSON text; absent writes null.
  std::optional<std::string> workflow_json;
  std::string deadline;
  // The plugins list as JSON text; absent writes null.
  std::optional<std::string> plugins_json;
  bool start = true;
  int64_t max_failures = -1;
  std::string name;
  int64_t version = 0;
};
// The JSON body of a task-creation request (keys in the daemon's order).
Result<std::string> TaskCreationBody(const TaskCreation& task);

struct UnloadPluginResult {
  std::string Name;
  pkg::semverutil::Version Version;
  std::string Type;
  std::optional<Error> Err;
};

struct GetPluginConfigResult {
  // Key to typed value: an integral number is an integer, another number a float.
  std::optional<nlohmann::json> Config;
  std::optional<Error> Err;
};

// The reply of a streamed request as it comes: its lines, each with its line feed (a last line
// without one as it came), in a queue of 100 that is closed when the stream ends, the caller's
// stop context ends or the client goes.
struct LineStream {
  pkg::sync::Channel<std::string> lines;
  // The read error that ended the stream, once `lines` is closed; none for a clean end or a stop.
  std::function<std::optional<Error>()> Err;
};

// A running watch: the metrics in arrival order (capacity 100), closed when the stream ends, a
// line does not decode or the client goes.
struct Watch {
  pkg::sync::Channel<model::TaskWatchMetric> metrics;
  // The read error that ended the stream, once `metrics` is closed; none for a clean end.
  std::function<std::optional<Error>()> Err;
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> New(std::string_view url, std::string_view version,
                                             Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Basic authentication; an empty password sends none, an empty user name sends "zelk".
  std::string Username;
  std::string Password;

  const pkg::netutil::Url& URL() const { return url_; }
  const std::string& Network() const { return network_; }
  const std::string& Prefix() const { return prefix_; }
  const std::string& Version() const { return version_; }

  // GET /metrics?ns=<ns>&ver=<version>; a negative version asks for the newest of each metric.
  Result<std::vector<model::Metric>> GetMetrics(std::string_view ns, int64_t version);
  Result<model::LoadPluginResult> LoadPlugin(const std::string& plugin_path,
                                             const std::string& signature_path,
                                             const std::string& cert_path,
                                             const std::string& key_path,
                                             const std::string& ca_paths);
  UnloadPluginResult UnloadPlugin(std::string_view type, std::string_view name,
                                  const pkg::semverutil::Version& version);
  Result<std::vector<model::ShortPlugin>> GetPlugins(bool running);
  GetPluginConfigResult GetPluginConfig(std::string_view type, std::string_view name,
                                        std::string_view version);
  Result<std::vector<model::ScheduledTask>> CreateTask(const TaskCreation& task);
  Result<std::vector<model::TaskResponse>> GetTasks(bool all);
  Result<std::vector<model::TaskResponse>> GetTask(std::string_view id);
  Result<void> StartTask(std::string_view id);
  Result<void> StopTask(std::string_view id);
  Result<void> RemoveTask(std::string_view id);
  Result<Watch> WatchTask(std::string_view id);

  struct Reply {
    long status = 0;
    std::string body;
  };
  // One request: the path goes after the prefix ("/v1" at its start becomes "/v3" when
  // `rewrite_v1`). Fails on transport errors only.
  Result<Reply> Send(std::string_view method, std::string_view path, std::string_view content_type,
                     std::string_view body, bool rewrite_v1 = true);
  // Send, then a 200 or 201 gives the body and any other status the reply's error.
  Result<std::string> doRequest(std::string_view method, std::string_view path,
                                std::string_view content_type = {}, std::string_view body = {});
  // A request whose reply is read as it comes, on a handle and a reader thread of its own: a 200
  // or 201 gives the reply's lines (a full queue holds the reading back), any other status the
  // reply's error once the whole reply is in. Only connecting is bounded by the client's time
  // limit; the stream runs until the daemon ends it, `stop` ends or the client goes.
  Result<LineStream> doRequestStream(std::string_view method, std::string_view path,
                                     std::string_view content_type, std::string_view body,
                                     const pkg::sync::Context& stop);

  struct Impl;

 private:
  Client() = default;
  std::string RequestURL(std::string_view path, bool rewrite_v1) const;

  pkg::netutil::Url url_;
  std::string network_;
  std::string version_;
  std::string prefix_;
  Options options_;
  std::unique_ptr<Impl> impl_;
};

// The error of a reply other than 200 and 201: the body's "error" text, the decoder's error for a
// body that is no such JSON, or "request failed: HTTP <code>/<reason>: <nil>" for an empty body.
Error toDescriptiveError(std::string_view body, long status);

// A text escaped as one path segment: everything but letters, digits and "-._~" as %XX (so a
// blank is %20 and "+" is %2B).
std::string EscapeSegment(std::string_view s);

}  // namespace zelk::mgmt::rest::client
