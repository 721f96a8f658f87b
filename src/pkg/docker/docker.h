// The tree's one client of the Docker Engine API: over the engine's Unix socket or a tcp://
// endpoint (plain HTTP). It lists and inspects containers, reads a container's log stream and
// follows the engine's events, reports the engine's version and system information and reads a
// container's statistics (once, or as a stream).
//
//   auto c = docker::Client::New({.endpoint = "unix:///var/run/docker.sock",
//                                 .negotiate_version = true});
//   if (!c) return Fail(c.error());
//   Result<std::vector<docker::Container>> running = (*c)->ContainerList();
//   for (const auto& k : *running) use(k.ID, k.Names, k.Image);
//   auto logs = (*c)->ContainerLogs(id, {.ShowStdout = true, .Follow = true});
//   char buf[4096];
//   while (auto n = (*logs)->Read(buf, sizeof buf)) { if (!*n) break; use(buf, *n); }
//
// Guarantees a caller relies on:
// - Every call but the streams waits at most Options::timeout for the engine's whole answer (30 s
//   by default), so a hung engine never holds a caller for longer. A stream waits that long for
//   the engine's answer to begin, then as long as its owner reads.
// - A stream ends at once when its owner closes it, from any thread: a Read waiting on it
//   returns, the connection is closed and its thread joined before Close returns.
// - A Client may be used from any number of threads at once; it keeps its connection to the
//   engine open between calls.
// - An engine that answers with an error status fails the call with the engine's own message
//   ("Error response from daemon: <message>"); an engine nobody listens on fails with the
//   transport's text.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/sync/channel.h"

namespace zelk::pkg::docker {

inline constexpr const char* kDefaultSocket = "/var/run/docker.sock";

struct Options {
  // The engine's Unix socket; used when `endpoint` is empty.
  std::string socket = kDefaultSocket;
  // Longest wait for one call, answer included.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // The engine's address as a URL: "unix:///var/run/docker.sock", "tcp://host:2375" (spoken as
  // plain HTTP) or "http://host:2375". Empty: `socket`.
  std::string endpoint = {};
  // Agree on the API version with the engine once, when the client is made: the engine's own
  // version when it is older than kAPIVersion, else kAPIVersion. An engine that does not answer
  // is spoken to without a version in the path.
  bool negotiate_version = false;
};

// The newest API version this client speaks.
inline constexpr const char* kAPIVersion = "1.41";

// One container as the engine lists it.
struct Container {
  std::string ID{};                  // 64 lower-case hexadecimal characters
  std::vector<std::string> Names{};  // as the engine keeps them, each with a leading "/"
  std::string Image{};               // the image as the container was created from it
  std::string ImageID{};             // "sha256:..."
  std::string State{};               // "running", "exited", ...

  // The container's own name without the leading "/" ("web-1", as `docker ps` shows it);
  // empty for a container the engine lists without a name.
  std::string Name() const;
};

// The engine's container-list filters: filter name to its set of values
// ({"name": {"web": true}}), sent as the URL-encoded JSON of the "filters" parameter.
using FilterArgs = std::map<std::string, std::map<std::string, bool>>;

// Reads filters written in either of the engine's forms: name to {value: true} or name to
// [values]. Empty text gives no filters; anything else fails with "invalid filter".
Result<FilterArgs> ParseFilters(std::string_view raw);

// The length of the first complete JSON value of `text` (leading blanks included), found by its
// brackets and quotes without reading it; 0 while it is incomplete. The engine streams documents
// one after another (statistics, events): this cuts them apart.
size_t JSONValueEnd(std::string_view text);

// Whether an endpoint is reached over plain TCP (tcp:// or http://) at a host beyond loopback:
// the engine then answers anyone on the network, unauthenticated and unencrypted.
bool PlainRemote(std::string_view endpoint);

struct ListOptions {
  // Stopped containers too; the running ones only by default.
  bool all = false;
  FilterArgs filters = {};
};

// One container as the engine describes it when asked about it alone.
struct ContainerState {
  std::string Status{};  // "running", "exited", ...
  bool Running = false;
  bool Paused = false;
  int64_t Pid = 0;  // the main process on the host; 0 while it does not run
  int ExitCode = 0;
};
struct ContainerConfig {
  bool Tty = false;
  std::vector<std::string> Env{};  // "NAME=value"
  std::map<std::string, std::string> Labels{};
  std::string Image{};
  std::vector<std::string> ExposedPorts{};  // "80/tcp"
};
struct ContainerHostConfig {
  std::string LogType{};                    // the log driver: "json-file", "journald", "none"
  std::vector<std::string> PortBindings{};  // container ports that have bindings ("80/tcp")
};
struct ContainerJSON {
  std::string ID{};
  std::string Name{};     // with its leading "/"
  std::string Created{};  // RFC 3339, as the engine gives it
  std::string Image{};    // the image's identifier ("sha256:...")
  std::string Driver{};   // the storage driver of the container's file system
  // Bytes written by the container, and the whole file system's; only when asked with size.
  std::optional<int64_t> SizeRw{};
  std::optional<int64_t> SizeRootFs{};
  ContainerState State{};
  std::optional<ContainerConfig> Config{};
  std::optional<ContainerHostConfig> HostConfig{};
};

// The options of a container's log stream.
struct LogsOptions {
  bool ShowStdout = false;
  bool ShowStderr = false;
  // From when (until when): RFC 3339, Unix seconds ("1700000000" or "1700000000.5") or a
  // duration before now ("10m"); empty for no bound. Sent as the Unix seconds the engine reads.
  std::string Since = {};
  std::string Until = {};
  bool Timestamps = false;
  bool Follow = false;
  std::string Tail = {};  // "all" or a number of lines; empty for the engine's default
  bool Details = false;
};

// The engine's own version.
struct VersionInfo {
  std::string Version{};
  std::string ApiVersion{};
  std::string MinAPIVersion{};
  std::string GitCommit{};
  std::string GoVersion{};
  std::string Os{};
  std::string Arch{};
  std::string KernelVersion{};
  std::string BuildTime{};
};

// What the engine reports of itself and its containers.
struct SystemInfo {
  int64_t Containers = 0;
  int64_t ContainersRunning = 0;
  int64_t ContainersPaused = 0;
  int64_t ContainersStopped = 0;
  std::string Driver{};         // the storage driver
  std::string DockerRootDir{};  // the engine's data root
};

// Bytes the engine sends until it ends them or the owner closes the stream.
class Stream {
 public:
  virtual ~Stream() = default;
  // Waits for at most `n` bytes: their number, 0 at the end of the stream (or once it is
  // closed), or the error that broke the transfer.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends the stream at once; any thread, any number of times.
  virtual void Close() = 0;
};

// One message of the engine's event stream.
struct Event {
  std::string Status{};  // "start", "die", "rename", ...; empty for events of other objects
  std::string ID{};      // the object's full identifier
  std::string Type{};    // "container", "network", ...
  std::string Action{};
};

// One line of the engine's event stream, a JSON object; the identifier is the actor's when the
// line names none of its own. Errors: "docker: reading an event of the engine: <why>".
Result<Event> ParseEvent(std::string_view line);

// The engine's events as they come. Messages closes when the stream ends; Errors then yields the
// one error that ended it (the engine closed the stream, or the transfer broke) and nothing more.
// Close gives the subscription up at once and yields no error.
class EventStream {
 public:
  virtual ~EventStream() = default;
  virtual const sync::Channel<Event>& Messages() const = 0;
  virtual const sync::Channel<Error>& Errors() const = 0;
  virtual void Close() = 0;
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> New(Options options = {});
  virtual ~Client() = default;

  // The containers, newest first as the engine orders them; only those the filters accept when
  // filters are given.
  virtual Result<std::vector<Container>> ContainerList(const ListOptions& options = {}) = 0;
  // One container, by its identifier (or a unique prefix of it) or its name.
  virtual Result<ContainerJSON> ContainerInspect(const std::string& id) {
    (void)id;
    return Fail("docker: inspecting containers is not supported by this client");
  }
  // A container's output: multiplexed frames (8-byte headers), or raw text for a container
  // with a terminal. Errors: the engine's answer, an option it cannot read.
  virtual Result<std::unique_ptr<Stream>> ContainerLogs(const std::string& id,
                                                        const LogsOptions& options) {
    (void)id;
    (void)options;
    return Fail("docker: reading logs is not supported by this client");
  }
  // Subscribes to the engine's events from now on, those the filters accept when filters are
  // given ({"type": {"container": true}}).
  virtual Result<std::unique_ptr<EventStream>> Events(const FilterArgs& filters = {}) {
    (void)filters;
    return Fail("docker: events are not supported by this client");
  }
  // The engine's version ("/version").
  virtual Result<VersionInfo> ServerVersion() {
    return Fail("docker: the version is not supported by this client");
  }
  // The engine's system information ("/info").
  virtual Result<SystemInfo> Info() {
    return Fail("docker: system information is not supported by this client");
  }
  // One statistics document of a running container, as the engine writes it (JSON).
  virtual Result<std::string> ContainerStatsOnce(const std::string& id) {
    (void)id;
    return Fail("docker: statistics are not supported by this client");
  }
  // A container's statistics as the engine streams them: one JSON document after another, about
  // one a second, until the container stops or the stream is closed.
  virtual Result<std::unique_ptr<Stream>> ContainerStats(const std::string& id) {
    (void)id;
    return Fail("docker: statistics are not supported by this client");
  }
  // The API version agreed on; empty when none was.
  virtual std::string Version() const { return ""; }
};

}  // namespace zelk::pkg::docker
