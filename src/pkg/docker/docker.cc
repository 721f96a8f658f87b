/*
 * Talks to a Docker engine over its HTTP API, on a Unix socket or plain HTTP, and turns the JSON
 * answers into the package's types. Client::New resolves the endpoint and may negotiate an API
 * version, which sets the path prefix of all later requests and so has to come before them. Short
 * answers go through one shared HTTP client with a cap on the body. Logs, running statistics and
 * events each get a CurlStream, whose worker thread runs a transfer and fills a bounded buffer.
 * Events puts a second thread on top of such a stream, which splits it into lines and sends parsed
 * events to a channel. Both streaming classes shut down the same way: set a flag, wake whatever
 * waits, then join the thread.
 */
#include "pkg/docker/docker.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "pkg/duration/duration.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/netutil/url.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::pkg::docker {
namespace {

// The host part of the URLs; the socket decides where requests go, this is only the Host header.
constexpr const char* kBase = "http://docker";

// A missing key, a value of another type and a j that is no object all give an empty string. The
// is_string test matters because get throws on a mismatch such as null, and one odd field would
// then fail the whole answer.
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Integers only: 1.5, a string or a missing key gives 0, which the caller cannot tell from a real
// 0. Where that difference counts, as with the sizes in ReadInspect, the field is looked up
// directly instead.
int64_t Int(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

bool Bool(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The engine's filter JSON, sent URL-encoded as the "filters" parameter.
std::string FilterQuery(const FilterArgs& filters) {
  // The form is name to value to flag, for example {"status":{"running":true}}, which ParseFilters
  // also accepts. A name without values still goes out, with an empty object.
  nlohmann::json f = nlohmann::json::object();
  for (const auto& [name, values] : filters) {
    f[name] = nlohmann::json::object();
    for (const auto& [v, on] : values) f[name][v] = on;
  }
  return "filters=" + netutil::QueryEscape(f.dump());
}

// The engine's error answers carry {"message": "..."}.
Error EngineError(const httpclient::Response& r) {
  std::string message;
  try {
    message = Text(nlohmann::json::parse(r.body), "message");
  } catch (const nlohmann::json::exception&) {
  }
  // The body need not be JSON: when parsing fails or finds no message, the raw body is the
  // message, and an empty body falls back to the status number.
  if (message.empty()) message = r.body.empty() ? fmt::format("status {}", r.status) : r.body;
  return Errorf("Error response from daemon: {}", message);
}

// Where requests go: the base of their URLs and, for a Unix socket, its path.
struct Target {
  // Scheme and host without a trailing slash, since the paths appended to it begin with one.
  std::string base;
  // Empty for a TCP endpoint; CurlStream then leaves curl's socket option unset.
  std::string unix_socket;
};

// A given endpoint wins over the socket option, which is looked at only when the endpoint is
// empty. Nothing is contacted here, so an engine that is down shows up at the first request.
Result<Target> ResolveEndpoint(const Options& o) {
  if (o.endpoint.empty()) {
    if (o.socket.empty()) return Fail("docker: no engine socket given");
    return Target{kBase, o.socket};
  }
  auto u = netutil::Parse(o.endpoint);
  if (!u) return Fail(Wrapf(u.error(), "docker: bad engine endpoint: {}"));
  if (u->scheme == "unix") {
    // With two slashes after the scheme, the first path segment is parsed as the host. Host "run"
    // and path "/docker.sock" are joined again to "/run/docker.sock"; with three slashes the host
    // is empty and the path is already whole.
    const std::string path = u->host.empty() ? u->path : "/" + u->host + u->path;
    if (path.empty()) return Failf("docker: no socket path in endpoint {}", o.endpoint);
    return Target{kBase, path};
  }
  if (u->scheme == "tcp" || u->scheme == "http") {
    if (u->host.empty()) return Failf("docker: no host in endpoint {}", o.endpoint);
    // Both schemes become plain HTTP, and a path in the endpoint is dropped.
    return Target{"http://" + u->host, ""};
  }
  return Failf("docker: unsupported protocol scheme \"{}\" in endpoint {}", u->scheme, o.endpoint);
}

// The Unix seconds the engine reads for "since" and "until".
Result<std::string> EngineTime(const std::string& text, const char* what) {
  // An empty text means no bound, and ContainerLogs then leaves the parameter out.
  if (text.empty()) return std::string();
  if (auto t = timefmt::ParseRFC3339Nano(text); t) {
    const auto ns = t->time_since_epoch().count();
    // Splits nanoseconds into seconds and a remainder: 1500000000 gives 1 and 500000000, printed
    // as 1.500000000. The nine-digit padding matters, as a remainder of 5 has to read .000000005
    // and not .5.
    int64_t sec = ns / 1000000000, frac = ns % 1000000000;
    // Integer division rounds toward zero, so times before 1970 leave a negative remainder. For
    // -500000000 the pair 0 and -500000000 becomes -1 and 500000000: the fraction counts forward
    // from the second.
    if (frac < 0) {
      sec -= 1;
      frac += 1000000000;
    }
    return frac == 0 ? fmt::format("{}", sec) : fmt::format("{}.{:09d}", sec, frac);
  }
  bool numeric = true, dot = false;
  for (char ch : text) {
    if (ch == '.' && !dot) {
      dot = true;
    } else if (ch < '0' || ch > '9') {
      numeric = false;
    }
  }
  // Digits with at most one dot are taken as Unix seconds and passed on unchanged. This is tested
  // before durations, so a bare 10 means ten seconds after 1970, not ten seconds ago.
  if (numeric && text != ".") return text;
  if (auto d = duration::Parse(text); d) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A duration is an age counted back from this machine's clock: 600 seconds, asked at second
    // 1000000, gives 999400.000000000.
    const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() - *d;
    return fmt::format("{}.{:09d}", at / 1000000000, at % 1000000000);
  }
  return Failf("docker: cannot read the {} time {:?}", what, text);
}

// Rounds down but never below 1, so 500 microseconds gives 1. A 0 would make curl use its own
// default connect timeout instead of a very short one.
long Millis(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 1 ? 1 : static_cast<long>(ms);
}

// One streamed answer, carried by a transfer of its own on a thread of its own. The transfer
// hands bytes over through a small buffer and waits while it is full, so a reader that stops
// reading stops the engine's sending. Close shuts the connection's socket down, which wakes the
// transfer wherever it waits.
class CurlStream final : public Stream {
 public:
  // The worker holds a raw pointer to this object, so it has to be joined before the members go
  // away.
  ~CurlStream() override { Close(); }

  // Starts the transfer and waits (at most `timeout`) for the answer's status.
  static Result<std::unique_ptr<CurlStream>> Open(const Target& target, const std::string& path,
                                                  std::chrono::nanoseconds timeout) {
    std::unique_ptr<CurlStream> s(new CurlStream());
    // The worker reads these three fields without the lock, so they are set before the thread
    // starts and not changed afterwards.
    s->url_ = target.base + path;
    s->unix_socket_ = target.unix_socket;
    s->timeout_ = timeout;
    // The object stays at the same heap address when the unique_ptr is moved to the caller, so
    // this pointer is good until Close has joined the worker.
    CurlStream* raw = s.get();
    s->worker_ = std::thread([raw] { raw->Transfer(); });
    std::unique_lock lock(s->mu_);
    // Ends on the final status or on the end of the transfer, whichever comes first; the second
    // covers a failed connect, which never yields a status.
    if (!s->cv_.wait_for(lock, timeout, [&] { return s->status_ != 0 || s->done_; })) {
      // Close takes mu_ itself, and the worker needs it to finish, so the lock is given up first
      // here and on the other failure paths.
      lock.unlock();
      s->Close();
      return Failf("docker: no answer from the engine within {} ms", Millis(timeout));
    }
    // No status although the transfer is over: curl's error says why, if there is one.
    if (s->status_ == 0) {
      Error e = s->err_ ? *s->err_ : Error("docker: the engine closed the connection");
      lock.unlock();
      s->Close();
      return Fail(std::move(e));
    }
    if (s->status_ != 200) {
      // The error answer is short: wait for all of it.
      s->cv_.wait_for(lock, timeout, [&] { return s->done_; });
      httpclient::Response r{.status = s->status_, .headers = {}, .body = s->buf_};
      lock.unlock();
      s->Close();
      return Fail(EngineError(r));
    }
    return s;
  }

  // Blocks until there is something to report. Returns up to n bytes, or 0 at the end of the
  // stream and after Close. A failed transfer is reported only once the bytes received before it
  // have been read.
  Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !buf_.empty() || done_ || closed_; });
    // Tested first, so bytes still buffered are dropped once the stream is closed.
    if (closed_) return size_t{0};
    if (!buf_.empty()) {
      const size_t k = std::min(n, buf_.size() - off_);
      std::memcpy(buf, buf_.data() + off_, k);
      off_ += k;
      // Consumed bytes stay in the buffer until all of it has been read; only then is it emptied.
      // With 100 bytes buffered, a read of 60 moves off_ to 60, and the next one takes 40 and
      // clears both.
      if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
      }
      // OnBody may be waiting for room.
      cv_.notify_all();
      return k;
    }
    if (err_) return Fail(*err_);
    return size_t{0};
  }

  // Can be called repeatedly and from several threads, but not from the worker, which would then
  // wait for itself.
  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Shuts the socket down without closing it: the descriptor still belongs to curl, which
      // closes it through OnCloseSocket. Holding mu_ keeps that from happening in between, so the
      // number cannot already stand for another file.
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
      cv_.notify_all();
    }
    // A lock of its own, since the worker needs mu_ to get through its callbacks and Finish;
    // joining under mu_ would deadlock. It also makes a second Close wait until the first has
    // joined, after which joinable is false.
    std::lock_guard join(join_mu_);
    if (worker_.joinable()) worker_.join();
  }

 private:
  CurlStream() = default;

  // A threshold, not a hard limit: OnBody takes a whole chunk whenever fewer than 65536 bytes are
  // held, so the buffer can exceed this by one chunk.
  static constexpr size_t kBuffer = 64 << 10;

  // The worker's whole life: set up, run the transfer to its end, clean up. Each way out goes
  // through Finish, without which Open and Read could wait for done_ forever.
  void Transfer() {
    CURL* h = curl_easy_init();
    char errbuf[CURL_ERROR_SIZE] = {0};
    if (h == nullptr) {
      Finish(Error("docker: cannot start a transfer"));
      return;
    }
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps curl from using signals for its timeouts, which does not work with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    // Limits connecting only. There is no limit on the whole transfer, because an event stream or
    // followed logs may stay quiet for hours; Open itself limits the wait for the status.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(timeout_));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // An empty string turns proxies off, including those curl would take from environment
    // variables.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (!unix_socket_.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, unix_socket_.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlStream::OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlStream::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    // Curl calls the progress function only when this is 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlStream::OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &CurlStream::OnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &CurlStream::OnCloseSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // OnHeader asks this handle for the status, so it has to be set before the transfer runs.
    handle_ = h;
    const CURLcode rc = curl_easy_perform(h);
    handle_ = nullptr;
    std::optional<Error> err;
    // Cleanup comes later because errbuf, when curl filled it, has more detail than the general
    // text for the code.
    if (rc != CURLE_OK) {
      err = Errorf("docker: reading the engine's stream: {}",
                   errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    }
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    Finish(std::move(err));
  }

  void Finish(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    done_ = true;
    // Closing makes the transfer fail on purpose, by a shut socket or a refused chunk; such an
    // error is not recorded.
    if (err && !closed_) err_ = std::move(err);
    cv_.notify_all();
  }

  // Curl passes one header line per call. The blank line ends a header block, and only then is the
  // status published, which wakes Open.
  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<CurlStream*>(self);
    const std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(s->handle_, CURLINFO_RESPONSE_CODE, &status);
      // Interim 1xx answers have a header block of their own; the real status follows in a later
      // one.
      if (status >= 200) {
        std::lock_guard lock(s->mu_);
        s->status_ = status;
        s->cv_.notify_all();
      }
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<CurlStream*>(self);
    std::unique_lock lock(s->mu_);
    // Waiting here holds up curl's reading, the socket fills, and so the engine is slowed to the
    // reader's pace. Read and Close both wake it.
    s->cv_.wait(lock, [&] { return s->closed_ || s->buf_.size() < kBuffer; });
    if (s->closed_) return 0;  // ends the transfer
    s->buf_.append(data, size * n);
    s->cv_.notify_all();
    return size * n;
  }

  // Covers the phases in which no body arrives, such as connecting: a nonzero result makes curl
  // abort.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* s = static_cast<CurlStream*>(self);
    std::lock_guard lock(s->mu_);
    return s->closed_ ? 1 : 0;
  }

  static curl_socket_t OnOpenSocket(void* self, curlsocktype, curl_sockaddr* a) {
    auto* s = static_cast<CurlStream*>(self);
    std::lock_guard lock(s->mu_);
    // Together with the lock this leaves no gap: either Close sees the descriptor and shuts it
    // down, or this sees closed_ and opens nothing.
    if (s->closed_) return CURL_SOCKET_BAD;
    const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    s->fd_ = fd;
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  static int OnCloseSocket(void* self, curl_socket_t fd) {
    auto* s = static_cast<CurlStream*>(self);
    std::lock_guard lock(s->mu_);
    // Curl may try several addresses and so open more than one socket. fd_ holds the latest, and
    // closing an earlier one must not clear it.
    if (s->fd_ == fd) s->fd_ = -1;
    return ::close(fd);
  }

  std::string url_;
  std::string unix_socket_;
  std::chrono::nanoseconds timeout_{};
  CURL* handle_ = nullptr;  // the worker's own
  // Guards the buffer, the status, the flags, fd_ and err_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  // How much of buf_ has been read; below its size whenever buf_ is not empty.
  size_t off_ = 0;
  // 0 until the final header block is complete.
  long status_ = 0;
  // The transfer is over, for whatever reason; bytes may still be buffered.
  bool done_ = false;
  bool closed_ = false;
  int fd_ = -1;
  std::optional<Error> err_;
  std::mutex join_mu_;
  std::thread worker_;
};

}  // namespace

// Only text that is not JSON is an error; missing fields stay empty.
Result<Event> ParseEvent(std::string_view line) {
  Event e;
  try {
    const auto j = nlohmann::json::parse(line);
    e.Status = Text(j, "status");
    e.ID = Text(j, "id");
    e.Type = Text(j, "Type");
    e.Action = Text(j, "Action");
    // The id may be at the top level or inside Actor; the top-level one is preferred.
    if (e.ID.empty()) {
      if (auto a = j.find("Actor"); a != j.end() && a->is_object()) e.ID = Text(*a, "ID");
    }
  } catch (const nlohmann::json::exception& x) {
    return Failf("docker: reading an event of the engine: {}", x.what());
  }
  return e;
}

namespace {

// The engine's events: one JSON object per line of a streamed answer, read on a thread of its
// own and handed over one by one.
class EngineEvents final : public EventStream {
 public:
  explicit EngineEvents(std::unique_ptr<Stream> stream)
      : stream_(std::move(stream)), messages_(0), errors_(1) {
    // Started in the body, not in the initializer list, since the loop uses members declared after
    // stream_, which are constructed by now.
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~EngineEvents() override { Close(); }

  const sync::Channel<Event>& Messages() const override { return messages_; }
  const sync::Channel<Error>& Errors() const override { return errors_; }

  void Close() override {
    // The reader can wait in two places: the signal frees it from handing over an event, closing
    // the stream frees it from Read. Both have to happen before the join.
    stop_.Close();
    stream_->Close();
    std::lock_guard lock(join_mu_);
    if (reader_.joinable()) reader_.join();
  }

 private:
  void ReadLoop() {
    std::string pending;
    char buf[8192];
    std::optional<Error> end;
    while (!end) {
      auto n = stream_->Read(buf, sizeof buf);
      if (!n) {
        end = n.error();
        break;
      }
      if (*n == 0) {
        end = Error("docker: the engine ended the event stream");
        break;
      }
      // Reads do not respect line ends: one may carry half an object or several. Complete lines
      // are cut off the front, and the rest waits for the next read.
      pending.append(buf, *n);
      size_t at;
      while (!end && (at = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, at);
        pending.erase(0, at + 1);
        if (line.find_first_not_of(" \r\t") == std::string::npos) continue;
        auto e = ParseEvent(line);
        if (!e) {
          // One unreadable line ends the whole stream, with the parser's error as its reason.
          end = e.error();
          break;
        }
        bool sent = false;
        // Waits until the event is taken or the stream is stopped. The send is case 0, so another
        // index means stop.
        if (sync::Select().Send(messages_, *std::move(e), &sent).Closed(stop_).Run() != 0) {
          end.reset();
          messages_.Close();
          return;
        }
      }
    }
    // The channel closes on each way out, so a receiver does not wait forever. The reason follows
    // on the error channel, which has one slot and so needs no waiting receiver, and is left out
    // after a Close.
    messages_.Close();
    if (!stop_.IsClosed() && end) errors_.TrySend(std::move(*end));
  }

  std::unique_ptr<Stream> stream_;
  sync::Channel<Event> messages_;
  sync::Channel<Error> errors_;
  sync::Signal stop_;
  std::mutex join_mu_;
  std::thread reader_;
};

bool Blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Calls `each` with the key and the value's text of every member of the object `text`, without
// reading the values; stops at the first false. False also for a text that is not a plain object
// (keys with escapes included): the caller then reads it whole, which also gives the parser's
// error.
bool Members(std::string_view text,
             const std::function<bool(std::string_view key, std::string_view value)>& each) {
  size_t i = 0;
  auto blanks = [&] {
    while (i < text.size() && Blank(text[i])) ++i;
  };
  blanks();
  if (i >= text.size() || text[i] != '{') return false;
  ++i;
  for (bool first = true;; first = false) {
    blanks();
    // Allowed only before the first member, so {} passes while a comma followed by a closing brace
    // does not.
    if (first && i < text.size() && text[i] == '}') return true;
    if (i >= text.size() || text[i] != '"') return false;
    const size_t close = text.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view key = text.substr(i + 1, close - i - 1);
    // The raw key is compared with plain names, and an escaped spelling of the same name would not
    // match.
    if (key.find('\\') != std::string_view::npos) return false;
    i = close + 1;
    blanks();
    if (i >= text.size() || text[i] != ':') return false;
    ++i;
    blanks();
    // Finds the end by counting brackets, without judging the content; 0 means no end was found.
    const size_t n = JSONValueEnd(text.substr(i));
    if (n == 0 || !each(key, text.substr(i, n))) return false;
    i += n;
    blanks();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    return i < text.size() && text[i] == '}';
  }
}

// The parts of an inspection ContainerJSON keeps. An inspection is mostly mounts, network
// settings and host settings nobody here reads: they are stepped over, not parsed.
nlohmann::json InspectDocument(const std::string& body) {
  static constexpr std::string_view kTop[] = {"Id",     "Name",       "Created", "Image", "Driver",
                                              "SizeRw", "SizeRootFs", "State",   "Config"};
  static constexpr std::string_view kHost[] = {"LogConfig", "PortBindings"};
  auto in = [](auto& names, std::string_view key) {
    return std::find(std::begin(names), std::end(names), key) != std::end(names);
  };
  nlohmann::json j = nlohmann::json::object();
  const bool plain = Members(body, [&](std::string_view key, std::string_view value) {
    if (key == "HostConfig") {
      nlohmann::json host = nlohmann::json::object();
      // Same walk one level down. A HostConfig that is null is no object, so Members returns false
      // and the value is parsed whole, giving a null that ReadInspect passes over.
      if (!Members(value, [&](std::string_view k, std::string_view v) {
            if (in(kHost, k)) host[std::string(k)] = nlohmann::json::parse(v);
            return true;
          })) {
        host = nlohmann::json::parse(value);
      }
      j["HostConfig"] = std::move(host);
    } else if (in(kTop, key)) {
      j[std::string(key)] = nlohmann::json::parse(value);
    }
    return true;
  });
  // After a false, j may hold part of the members, so it is dropped and the body parsed in full.
  // Parser exceptions from here and from the callbacks reach the catch in ReadInspect.
  return plain ? j : nlohmann::json::parse(body);
}

Result<ContainerJSON> ReadInspect(const std::string& body) {
  ContainerJSON c;
  try {
    const auto j = InspectDocument(body);
    if (!j.is_object()) return Fail("inspecting container: the engine's answer is no object");
    c.ID = Text(j, "Id");
    c.Name = Text(j, "Name");
    c.Created = Text(j, "Created");
    c.Image = Text(j, "Image");
    c.Driver = Text(j, "Driver");
    // Set only when the engine sent a number, so a size that was not sent keeps its initial value
    // instead of becoming 0.
    if (auto sz = j.find("SizeRw"); sz != j.end() && sz->is_number_integer()) {
      c.SizeRw = sz->get<int64_t>();
    }
    if (auto sz = j.find("SizeRootFs"); sz != j.end() && sz->is_number_integer()) {
      c.SizeRootFs = sz->get<int64_t>();
    }
    if (auto st = j.find("State"); st != j.end() && st->is_object()) {
      c.State.Status = Text(*st, "Status");
      c.State.Running = Bool(*st, "Running");
      c.State.Paused = Bool(*st, "Paused");
      c.State.Pid = Int(*st, "Pid");
      if (auto ec = st->find("ExitCode"); ec != st->end() && ec->is_number_integer()) {
        c.State.ExitCode = ec->get<int>();
      }
    }
    if (auto cf = j.find("Config"); cf != j.end() && cf->is_object()) {
      ContainerConfig k;
      if (auto t = cf->find("Tty"); t != cf->end() && t->is_boolean()) k.Tty = t->get<bool>();
      if (auto env = cf->find("Env"); env != cf->end() && env->is_array()) {
        for (const auto& e : *env) {
          if (e.is_string()) k.Env.push_back(e.get<std::string>());
        }
      }
      if (auto l = cf->find("Labels"); l != cf->end() && l->is_object()) {
        for (const auto& [name, v] : l->items()) {
          // A label whose value is no string keeps its name, with an empty value.
          k.Labels[name] = v.is_string() ? v.get<std::string>() : std::string();
        }
      }
      k.Image = Text(*cf, "Image");
      if (auto p = cf->find("ExposedPorts"); p != cf->end() && p->is_object()) {
        // The ports are the keys, such as "80/tcp"; the values are not used.
        for (const auto& [port, _] : p->items()) k.ExposedPorts.push_back(port);
      }
      // Assigned only when the answer has a Config object; the same holds for HostConfig below.
      c.Config = std::move(k);
    }
    if (auto hc = j.find("HostConfig"); hc != j.end() && hc->is_object()) {
      ContainerHostConfig k;
      if (auto lc = hc->find("LogConfig"); lc != hc->end() && lc->is_object()) {
        k.LogType = Text(*lc, "Type");
      }
      if (auto p = hc->find("PortBindings"); p != hc->end() && p->is_object()) {
        for (const auto& [port, _] : p->items()) k.PortBindings.push_back(port);
      }
      c.HostConfig = std::move(k);
    }
  } catch (const nlohmann::json::exception& e) {
    return Failf("inspecting container: reading the engine's answer: {}", e.what());
  }
  return c;
}

class EngineClient : public Client {
 public:
  EngineClient(std::unique_ptr<httpclient::Client> http, Target target,
               std::chrono::nanoseconds timeout)
      : http_(std::move(http)), target_(std::move(target)), timeout_(timeout) {}

  // Asks for the engine's API version and settles on the older of that and kAPIVersion. Runs while
  // prefix_ is still empty, so the ping itself carries no version. If it fails, version_ and
  // prefix_ stay empty and later requests go out without one.
  void Negotiate() {
    auto r = Get("/_ping");
    if (!r || r->status != 200) return;
    std::string v;
    for (const auto& [name, value] : r->headers) {
      // The length test is needed because strncasecmp looks at 11 characters only and would also
      // accept a longer name with this beginning.
      if (name.size() == 11 && strncasecmp(name.c_str(), "API-Version", 11) == 0) v = value;
    }
    version_ = v.empty() || Older(kAPIVersion, v) ? kAPIVersion : v;
    prefix_ = "/v" + version_;
  }

  std::string Version() const override { return version_; }

  Result<std::vector<Container>> ContainerList(const ListOptions& options) override {
    std::string query;
    if (options.all) query = "all=1";
    if (!options.filters.empty()) {
      query += (query.empty() ? "" : "&") + FilterQuery(options.filters);
    }
    auto r = Get("/containers/json" + (query.empty() ? "" : "?" + query));
    if (!r) return Fail(Wrapf(r.error(), "listing containers: {}"));
    if (r->status != 200) return Fail(EngineError(*r));
    // A cut-off list would fail to parse anyway; testing here gives the real reason.
    if (r->truncated) return Fail("listing containers: the engine's answer is too long");
    std::vector<Container> out;
    try {
      const auto list = nlohmann::json::parse(r->body);
      if (!list.is_array()) return Fail("listing containers: the engine's answer is no list");
      for (const auto& c : list) {
        if (!c.is_object()) continue;
        Container k{.ID = Text(c, "Id"),
                    .Names = {},
                    .Image = Text(c, "Image"),
                    .ImageID = Text(c, "ImageID"),
                    .State = Text(c, "State")};
        if (auto names = c.find("Names"); names != c.end() && names->is_array()) {
          for (const auto& n : *names) {
            if (n.is_string()) k.Names.push_back(n.get<std::string>());
          }
        }
        out.push_back(std::move(k));
      }
    } catch (const nlohmann::json::exception& e) {
      return Failf("listing containers: reading the engine's answer: {}", e.what());
    }
    return out;
  }

  Result<ContainerJSON> ContainerInspect(const std::string& id) override {
    // An empty id would give the path "/containers//json", which names no container.
    if (id.empty()) return Fail("inspecting container: no container given");
    auto r = Get("/containers/" + netutil::PathEscape(id) + "/json");
    if (!r) return Fail(Wrapf(r.error(), "inspecting container: {}"));
    if (r->status != 200) return Fail(EngineError(*r));
    if (r->truncated) return Fail("inspecting container: the engine's answer is too long");
    return ReadInspect(r->body);
  }

  Result<std::unique_ptr<Stream>> ContainerLogs(const std::string& id,
                                                const LogsOptions& o) override {
    if (id.empty()) return Fail("reading logs: no container given");
    // Both output flags are sent explicitly as 0 or 1, while the other options appear only when
    // set.
    std::string q = fmt::format("stdout={}&stderr={}", o.ShowStdout ? 1 : 0, o.ShowStderr ? 1 : 0);
    auto since = EngineTime(o.Since, "since");
    if (!since) return Fail(since.error());
    if (!since->empty()) q += "&since=" + *since;
    auto until = EngineTime(o.Until, "until");
    if (!until) return Fail(until.error());
    if (!until->empty()) q += "&until=" + *until;
    if (o.Timestamps) q += "&timestamps=1";
    if (o.Follow) q += "&follow=1";
    if (!o.Tail.empty()) q += "&tail=" + netutil::QueryEscape(o.Tail);
    if (o.Details) q += "&details=1";
    auto s = CurlStream::Open(
        target_, prefix_ + "/containers/" + netutil::PathEscape(id) + "/logs?" + q, timeout_);
    if (!s) return Fail(s.error());
    return std::unique_ptr<Stream>(std::move(*s));
  }

  Result<std::unique_ptr<EventStream>> Events(const FilterArgs& filters) override {
    const std::string query = filters.empty() ? "" : "?" + FilterQuery(filters);
    auto s = CurlStream::Open(target_, prefix_ + "/events" + query, timeout_);
    if (!s) return Fail(s.error());
    // The reader thread starts at once and owns the stream from here on.
    return std::unique_ptr<EventStream>(std::make_unique<EngineEvents>(std::move(*s)));
  }

  Result<VersionInfo> ServerVersion() override {
    auto j = GetJSON("/version", "reading the engine's version");
    if (!j) return Fail(j.error());
    return VersionInfo{.Version = Text(*j, "Version"),
                       .ApiVersion = Text(*j, "ApiVersion"),
                       .MinAPIVersion = Text(*j, "MinAPIVersion"),
                       .GitCommit = Text(*j, "GitCommit"),
                       .GoVersion = Text(*j, "GoVersion"),
                       .Os = Text(*j, "Os"),
                       .Arch = Text(*j, "Arch"),
                       .KernelVersion = Text(*j, "KernelVersion"),
                       .BuildTime = Text(*j, "BuildTime")};
  }

  Result<SystemInfo> Info() override {
    auto j = GetJSON("/info", "reading the engine's system information");
    if (!j) return Fail(j.error());
    return SystemInfo{.Containers = Int(*j, "Containers"),
                      .ContainersRunning = Int(*j, "ContainersRunning"),
                      .ContainersPaused = Int(*j, "ContainersPaused"),
                      .ContainersStopped = Int(*j, "ContainersStopped"),
                      .Driver = Text(*j, "Driver"),
                      .DockerRootDir = Text(*j, "DockerRootDir")};
  }

  Result<std::string> ContainerStatsOnce(const std::string& id) override {
    if (id.empty()) return Fail("reading statistics: no container given");
    auto r = Get("/containers/" + netutil::PathEscape(id) + "/stats?stream=0");
    if (!r) return Fail(Wrapf(r.error(), "reading statistics: {}"));
    if (r->status != 200) return Fail(EngineError(*r));
    if (r->truncated) return Fail("reading statistics: the engine's answer is too long");
    return std::move(r->body);
  }

  Result<std::unique_ptr<Stream>> ContainerStats(const std::string& id) override {
    if (id.empty()) return Fail("reading statistics: no container given");
    auto s = CurlStream::Open(
        target_, prefix_ + "/containers/" + netutil::PathEscape(id) + "/stats?stream=1", timeout_);
    if (!s) return Fail(s.error());
    return std::unique_ptr<Stream>(std::move(*s));
  }

 private:
  // Whether version a is older than b ("1.24" < "1.41").
  static bool Older(const std::string& a, const std::string& b) {
    // Compares the parts as numbers: "1.9" is older than "1.41", though it would sort after it as
    // text. A part that cannot be read counts as 0.
    auto parts = [](const std::string& v) {
      int major = 0, minor = 0;
      const size_t dot = v.find('.');
      std::from_chars(v.data(), v.data() + (dot == std::string::npos ? v.size() : dot), major);
      if (dot != std::string::npos) std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
      return std::pair(major, minor);
    };
    return parts(a) < parts(b);
  }

  // A short answer that is one JSON object.
  Result<nlohmann::json> GetJSON(const std::string& path, const char* what) {
    auto r = Get(path);
    if (!r) return Fail(Wrapf(r.error(), "{}: {}", what));
    if (r->status != 200) return Fail(EngineError(*r));
    try {
      auto j = nlohmann::json::parse(r->body);
      if (!j.is_object()) return Failf("{}: the engine's answer is no object", what);
      return j;
    } catch (const nlohmann::json::exception& e) {
      return Failf("{}: reading the engine's answer: {}", what, e.what());
    }
  }

  // Only a transport failure is an error here. Any HTTP status comes back as a response, so
  // callers test it themselves.
  Result<httpclient::Response> Get(const std::string& path) {
    return http_->Do({.method = "GET",
                      .url = target_.base + prefix_ + path,
                      .headers = {{"Accept", "application/json"}},
                      .body = {},
                      .basic_auth = std::nullopt});
  }

  std::unique_ptr<httpclient::Client> http_;
  Target target_;
  std::chrono::nanoseconds timeout_;
  std::string version_;
  // Empty, or "/v" and the version; written by Negotiate before New hands the client out, and only
  // read after that.
  std::string prefix_;
};

}  // namespace

// Returns the offset just past the first JSON value, leading blanks included, or 0 when its end is
// not in the text. For {"a":"}"},1 that is 9: the brace inside the string is not counted.
size_t JSONValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && Blank(text[i])) ++i;
  if (i == text.size()) return 0;
  const char first = text[i];
  if (first != '{' && first != '[' && first != '"') {
    // A number, true, false or null ends where the next token or a blank begins.
    const size_t end = text.find_first_of(",:]} \n\r\t", i);
    // A number at the very end of the text might go on, as 12 could be the start of 123, so
    // without a delimiter its end is unknown.
    return end == std::string_view::npos ? 0 : end;
  }
  int depth = 0;
  bool in_text = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_text) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_text = false;
        // At depth 0 the value is itself a string; deeper down it is only a key or a member of the
        // value.
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_text = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return 0;
}

// Accepts {"status":{"running":true}} and the list form {"status":["running"]}, which gives the
// same result. The two cannot be mixed: the first pass picks the form for the whole text, and one
// list makes any object an error.
Result<FilterArgs> ParseFilters(std::string_view raw) {
  FilterArgs out;
  if (raw.empty()) return out;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception&) {
    return Fail("invalid filter");
  }
  if (!j.is_object()) return Fail("invalid filter");
  bool object_form = true;
  for (const auto& [name, v] : j.items()) {
    if (v.is_null()) continue;
    if (!v.is_object() ||
        !std::all_of(v.begin(), v.end(), [](const auto& b) { return b.is_boolean(); })) {
      object_form = false;
      break;
    }
  }
  if (object_form) {
    for (const auto& [name, v] : j.items()) {
      // Creates the entry even for null, so the name is kept with no values.
      auto& set = out[name];
      if (v.is_null()) continue;
      for (const auto& [value, on] : v.items()) set[value] = on.get<bool>();
    }
    return out;
  }
  for (const auto& [name, v] : j.items()) {
    auto& set = out[name];
    if (v.is_null()) continue;
    if (!v.is_array()) return Fail("invalid filter");
    for (const auto& value : v) {
      if (!value.is_string()) return Fail("invalid filter");
      // A value listed twice gives one entry.
      set[value.get<std::string>()] = true;
    }
  }
  return out;
}

// True for a tcp or http endpoint on another machine. Loopback names, other schemes such as unix
// and text that cannot be parsed all give false.
bool PlainRemote(std::string_view endpoint) {
  auto u = netutil::Parse(std::string(endpoint));
  if (!u || (u->scheme != "tcp" && u->scheme != "http")) return false;
  const std::string host = u->Hostname();
  return host != "localhost" && host != "::1" && !host.starts_with("127.");
}

std::string Container::Name() const {
  if (Names.empty()) return "";
  // Names of linked containers ("/other/alias") come after the container's own.
  for (const auto& n : Names) {
    // The last slash being at position 0 means there is no other: "/web" gives "web", while
    // "/other/alias" is passed over.
    if (n.rfind('/') == 0) return n.substr(1);
  }
  const std::string& n = Names.front();
  // Only names of another shape are left, so the first is used; "/other/alias" alone gives
  // "other/alias".
  return n.starts_with('/') ? n.substr(1) : n;
}

Result<std::unique_ptr<Client>> Client::New(Options options) {
  auto target = ResolveEndpoint(options);
  if (!target) return Fail(target.error());
  httpclient::Options o;
  o.timeout = options.timeout;
  // Short requests and streams go to the same place: this client and each CurlStream take the
  // socket from the same target.
  o.unix_socket = target->unix_socket;
  // An answer of many containers stays far below this; a longer one is no list of ours.
  o.max_body = 64 << 20;
  auto http = httpclient::Client::New(o);
  if (!http) return Fail(http.error());
  auto c = std::make_unique<EngineClient>(std::move(*http), std::move(*target), options.timeout);
  // The result is not checked: an engine that does not answer the ping still gets a client, one
  // without a version prefix.
  if (options.negotiate_version) c->Negotiate();
  return std::unique_ptr<Client>(std::move(c));
}

}  // namespace zelk::pkg::docker
