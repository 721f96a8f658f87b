#include "mgmt/rest/client/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "pkg/json/json.h"
#include "pkg/json/writer.h"
#include "pkg/log/log.h"
#include "pkg/netutil/url.h"
#include "pkg/paths/paths.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::mgmt::rest::client {
namespace json = pkg::json;
namespace {

constexpr char kDefaultUser[] = "zelk";

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string_view ReasonPhrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Whether a transport failure looks like TLS spoken to a plain server or the reverse.
bool IsHTTPSMismatch(CURLcode code, std::string_view detail, std::string_view scheme) {
  switch (code) {
    case CURLE_GOT_NOTHING:
      // A TLS server drops a plain request without a word.
      return scheme == "http";
    case CURLE_SSL_CONNECT_ERROR:
      return Contains(detail, "wrong version number") || Contains(detail, "packet length") ||
             Contains(detail, "record layer failure") || Contains(detail, "unexpected eof");
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Contains(detail, "HTTP/0.9");
    case CURLE_WEIRD_SERVER_REPLY:
      return true;
    default:
      return false;
  }
}

// The URL as error texts show it: never with user information.
std::string ShownURL(const pkg::netutil::Url& url) {
  pkg::netutil::Url shown = url;
  shown.user.reset();
  return shown.String();
}

struct Body {
  std::string data;
  bool too_large = false;
};

size_t WriteBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* body = static_cast<Body*>(userdata);
  const size_t n = size * nmemb;
  if (body->data.size() + n > kMaxReplyBytes) {
    body->too_large = true;
    return 0;
  }
  body->data.append(ptr, n);
  return n;
}

// Runs the request prepared on `h` within `timeout` (none when zero), its reply read into `reply`.
CURLcode Perform(CURL* h, std::chrono::nanoseconds timeout, Body* reply) {
  if (timeout.count() > 0) {
    curl_easy_setopt(
        h, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, reply);
  return curl_easy_perform(h);
}

struct CurlHeaders {
  curl_slist* list = nullptr;
  ~CurlHeaders() { curl_slist_free_all(list); }
  void Add(const std::string& h) { list = curl_slist_append(list, h.c_str()); }
};

struct CurlMime {
  curl_mime* mime = nullptr;
  ~CurlMime() { curl_mime_free(mime); }
};

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Error TransportError(const pkg::netutil::Url& url, CURLcode code, const char* errbuf,
                     std::string_view network = "tcp", long os_errno = 0) {
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
  if (network == "unix" && code == CURLE_COULDNT_CONNECT && os_errno != 0) {
    // Name the socket rather than the port of a host that is not dialled.
    std::string reason = std::strerror(static_cast<int>(os_errno));
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    detail = fmt::format("dial unix {}: connect: {}", url.path, reason);
  }
  if (IsHTTPSMismatch(code, detail, url.scheme)) {
    return Errorf("error connecting to API URI: {}. Can be an http/https mismatch.", ShownURL(url));
  }
  return Errorf("URL target is not available. {}", detail);
}

// The streamed reply of a watch: lines handed from the reader thread to the caller.
struct Stream {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;  // the status is known (or the request failed before it was)
  long status = 0;
  std::optional<Error> failure;  // the request failed before any reply
  std::optional<Error> read_error;
  std::string error_body;
  std::string partial;
  pkg::sync::Channel<std::string> lines{100};
  std::atomic<bool> stop{false};
  // The caller's stop: once it ends, the reader stops reading and closes `lines`.
  pkg::sync::Context stop_ctx;
  CURL* handle = nullptr;
  // What the request sends; the handle refers to both until the transfer ends.
  std::string request_body;
  CurlHeaders headers;

  bool Stopped() const { return stop || stop_ctx.IsDone(); }

  void Start(long code) {
    std::lock_guard lock(mu);
    if (started) return;
    started = true;
    status = code;
    cv.notify_all();
  }
};

size_t WriteStream(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* s = static_cast<Stream*>(userdata);
  const size_t n = size * nmemb;
  if (s->Stopped()) return 0;
  long code = 0;
  curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200 && code != 201) {
    if (s->error_body.size() + n > kMaxReplyBytes) return 0;
    s->error_body.append(ptr, n);
    return n;
  }
  s->Start(code);
  std::string_view data(ptr, n);
  while (!data.empty()) {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      if (s->partial.size() + data.size() > kMaxLineBytes) {
        s->read_error = Errorf("a line of the stream is longer than {} bytes", kMaxLineBytes);
        return 0;
      }
      s->partial.append(data);
      break;
    }
    if (s->partial.size() + nl + 1 > kMaxLineBytes) {
      s->read_error = Errorf("a line of the stream is longer than {} bytes", kMaxLineBytes);
      return 0;
    }
    s->partial.append(data.substr(0, nl + 1));
    data.remove_prefix(nl + 1);
    // A full queue holds the reading back until the caller takes a line or stops.
    bool sent = false;
    if (pkg::sync::Select().Send(s->lines, std::move(s->partial), &sent).Done(s->stop_ctx).Run() !=
            0 ||
        !sent) {
      return 0;  // stopped, or the stream was given up
    }
    s->partial.clear();
  }
  return n;
}

size_t StreamHeader(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* s = static_cast<Stream*>(userdata);
  const size_t n = size * nmemb;
  std::string_view line(ptr, n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &code);
    // The stream starts with the end of a final header block; a 1xx block is followed by another.
    if (code == 200 || code == 201) s->Start(code);
  }
  return n;
}

int StreamProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Stream*>(userdata)->Stopped() ? 1 : 0;
}

}  // namespace

struct Client::Impl {
  CURL* handle = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The watches of this client: their readers run until the stream ends or the client goes.
  std::vector<std::shared_ptr<Stream>> streams;
  std::vector<std::jthread> threads;

  ~Impl() {
    for (auto& s : streams) {
      s->stop = true;
      s->lines.Close();
    }
    threads.clear();  // joins
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

Result<ParsedURL> parseURL(std::string_view text) {
  auto url = pkg::netutil::Parse(text);
  if (!url) return Unexpected(url.error());
  ParsedURL out{std::move(*url), "tcp"};
  if (Contains(out.url.scheme, "unix") || Contains(out.url.scheme, "npipe")) {
    out.url.host = "localhost";
    const std::string scheme = out.url.scheme;
    if (size_t plus = scheme.find('+'); plus != std::string::npos) {
      out.url.scheme = scheme.substr(0, plus);
      out.network = scheme.substr(plus + 1);
    } else {
      out.url.scheme = "http";
      out.network = scheme;
    }
  }
  if (!out.url.scheme.starts_with("http")) return Fail("invalid url scheme, missing http(s)");
  // User information in the URL is never sent nor shown: the password comes from the prompt.
  out.url.user.reset();
  return out;
}

Result<std::unique_ptr<Client>> Client::New(std::string_view url, std::string_view version,
                                            Options options) {
  auto parsed = parseURL(url);
  if (!parsed) return Unexpected(parsed.error());
  GlobalInit();
  std::unique_ptr<Client> c(new Client());
  c->url_ = std::move(parsed->url);
  c->network_ = std::move(parsed->network);
  c->version_ = version.empty() ? "v1" : std::string(version);
  c->options_ = options;
  c->prefix_ = c->network_ == "tcp" ? c->url_.scheme + "://" + c->url_.host + "/" + c->version_
                                    : "/" + c->version_;
  c->impl_ = std::make_unique<Impl>();
  c->impl_->handle = curl_easy_init();
  if (c->impl_->handle == nullptr) return Fail("cannot create an HTTP client");
  return c;
}

Client::~Client() = default;

std::string Client::RequestURL(std::string_view path, bool rewrite_v1) const {
  std::string url = prefix_ + std::string(path);
  if (network_ != "tcp") url = url_.scheme + "://" + url_.host + url;
  if (rewrite_v1) {
    // Only the path's first segment names the API version; a host never changes.
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : url.find('/', start + 3);
    if (start != std::string::npos && url.compare(start, 3, "/v1") == 0) url[start + 2] = '3';
  }
  return url;
}

namespace {

// The options every request of a client sets on its one handle.
void SetCommon(CURL* h, const Client& c, char* errbuf, const std::string& url) {
  curl_easy_reset(h);
  errbuf[0] = '\0';
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
  if (c.Network() == "unix") {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, c.URL().path.c_str());
  }
  if (!c.Password.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, c.Username.empty() ? kDefaultUser : c.Username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, c.Password.c_str());
  }
}

// The method and, for POST and PUT, the body, which must outlive the transfer.
void SetMethod(CURL* h, std::string_view method, std::string_view body) {
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    const std::string text(method);  // copied by libcurl
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, text.c_str());
  }
  if (method == "POST" || method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }
}

// The request's header fields, kept in `headers` for as long as the transfer runs.
void SetHeaders(CURL* h, CurlHeaders& headers, std::string_view content_type) {
  headers.Add("Expect:");
  if (!content_type.empty()) headers.Add("Content-Type: " + std::string(content_type));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
}

}  // namespace

Result<Client::Reply> Client::Send(std::string_view method, std::string_view path,
                                   std::string_view content_type, std::string_view body,
                                   bool rewrite_v1) {
  CURL* h = impl_->handle;
  const std::string url = RequestURL(path, rewrite_v1);
  SetCommon(h, *this, impl_->errbuf, url);
  SetMethod(h, method, body);
  CurlHeaders headers;
  SetHeaders(h, headers, content_type);
  Body reply;
  CURLcode code = Perform(h, options_.timeout, &reply);
  if (reply.too_large) {
    return Failf("can't read response: the reply is larger than {} bytes", kMaxReplyBytes);
  }
  if (code != CURLE_OK) {
    // A transfer cut after the status line arrived is a failed read, anything before a failed
    // request.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0 && code != CURLE_OPERATION_TIMEDOUT) {
      return Failf("can't read response: {}",
                   impl_->errbuf[0] != '\0' ? impl_->errbuf : curl_easy_strerror(code));
    }
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    return Unexpected(TransportError(url_, code, impl_->errbuf, network_, os_errno));
  }
  Reply out;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(reply.data);
  return out;
}

Error toDescriptiveError(std::string_view body, long status) {
  if (body.empty()) {
    return Errorf("request failed: HTTP {}/{}: <nil>", status, ReasonPhrase(status));
  }
  model::ErrorResp resp;
  if (auto r = model::DecodeErrorResp(body, resp); !r) return r.error();
  if (resp.Error_.empty()) {
    // A refusal without a text of its own (the daemon's 401) still says what happened.
    return Errorf("request failed: HTTP {}/{}: <nil>", status, ReasonPhrase(status));
  }
  return Error(resp.Error_);
}

Result<std::string> Client::doRequest(std::string_view method, std::string_view path,
                                      std::string_view content_type, std::string_view body) {
  auto reply = Send(method, path, content_type, body);
  if (!reply) return Unexpected(reply.error());
  if (reply->status != 200 && reply->status != 201) {
    return Unexpected(toDescriptiveError(reply->body, reply->status));
  }
  return std::move(reply->body);
}

std::string EscapeSegment(std::string_view s) {
  std::string escaped = pkg::netutil::QueryEscape(s);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '+') {
      out += "%20";  // QueryEscape wrote a blank as "+" and a plus as "%2B"
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::vector<model::Metric>> Client::GetMetrics(std::string_view ns, int64_t version) {
  // The daemon reads "ver" as a version text: the newest of each metric is the marker version.
  std::string ver =
      version < 0 ? std::string(pkg::semverutil::kAnyNewerVersionText) : std::to_string(version);
  auto body = doRequest("GET", fmt::format("/metrics?ns={}&ver={}", pkg::netutil::QueryEscape(ns),
                                           pkg::netutil::QueryEscape(ver)));
  if (!body) return Unexpected(body.error());
  std::vector<model::Metric> out;
  if (auto r = model::DecodeMetrics(*body, out); !r) {
    return Unexpected(Wrapf(r.error(), "invalid format of metric list: {}"));
  }
  return out;
}

Result<model::LoadPluginResult> Client::LoadPlugin(const std::string& plugin_path,
                                                   const std::string& signature_path,
                                                   const std::string& cert_path,
                                                   const std::string& key_path,
                                                   const std::string& ca_paths) {
  std::vector<std::string> paths = {plugin_path};
  if (!signature_path.empty()) {
    if (!signature_path.ends_with(".asc")) return Fail("Has to be an .asc file");
    paths.push_back(signature_path);
  }
  CURL* h = impl_->handle;
  const std::string url = RequestURL("/plugins", true);
  SetCommon(h, *this, impl_->errbuf, url);
  CurlMime form;
  form.mime = curl_mime_init(h);
  auto add_text = [&](const char* name, const std::string& value) {
    curl_mimepart* part = curl_mime_addpart(form.mime);
    curl_mime_name(part, name);
    curl_mime_data(part, value.c_str(), CURL_ZERO_TERMINATED);
  };
  if (!cert_path.empty()) add_text("plugin_cert", cert_path);
  if (!key_path.empty()) add_text("plugin_key", key_path);
  if (!ca_paths.empty()) add_text("ca_certs", ca_paths);
  for (const std::string& path : paths) {
    if (auto u = pkg::netutil::Parse(path); u && !u->host.empty()) {
      add_text("remote_plugin_uri", path);
      continue;
    }
    const char* field = path.ends_with(".asc") ? "plugin_gpg" : "plugin_data";
    if (!FileExists(path)) {
      // The daemon reads a path that is not here on its own side.
      add_text(field, path);
      continue;
    }
    if (FILE* f = std::fopen(path.c_str(), "rb"); f == nullptr) {
      return Failf("open {}: {}", path, std::strerror(errno));
    } else {
      std::fclose(f);
    }
    curl_mimepart* part = curl_mime_addpart(form.mime);
    curl_mime_name(part, field);
    // The file is streamed from disk while the request is sent.
    if (curl_mime_filedata(part, path.c_str()) != CURLE_OK) {
      return Failf("open {}: cannot read the file", path);
    }
    curl_mime_filename(part, pkg::paths::Base(path).c_str());
  }
  curl_easy_setopt(h, CURLOPT_MIMEPOST, form.mime);
  CurlHeaders headers;
  headers.Add("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  Body reply;
  CURLcode code = Perform(h, options_.timeout, &reply);
  if (reply.too_large) {
    return Failf("can't read response: the reply is larger than {} bytes", kMaxReplyBytes);
  }
  if (code == CURLE_READ_ERROR) {
    return Failf("can't read {}: {}", plugin_path,
                 impl_->errbuf[0] != '\0' ? impl_->errbuf : curl_easy_strerror(code));
  }
  if (code != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    return Unexpected(TransportError(url_, code, impl_->errbuf, network_, os_errno));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200 && status != 201) return Unexpected(toDescriptiveError(reply.data, status));
  model::LoadPluginResult out;
  if (auto r = model::DecodeLoadResult(reply.data, out); !r) {
    return Unexpected(Wrapf(r.error(), "invalid format of load plugin response: {}"));
  }
  return out;
}

UnloadPluginResult Client::UnloadPlugin(std::string_view type, std::string_view name,
                                        const pkg::semverutil::Version& version) {
  UnloadPluginResult out{std::string(name), version, std::string(type), std::nullopt};
  auto r = doRequest("DELETE", fmt::format("/plugins/{}/{}/{}", EscapeSegment(type),
                                           EscapeSegment(name), EscapeSegment(version.String())));
  if (!r) out.Err = r.error();
  return out;
}

Result<std::vector<model::ShortPlugin>> Client::GetPlugins(bool running) {
  auto body = doRequest("GET", running ? "/plugins?running" : "/plugins");
  if (!body) return Unexpected(body.error());
  std::vector<model::ShortPlugin> out;
  if (auto r = model::DecodePlugins(*body, out); !r) {
    return Unexpected(Wrapf(r.error(), "invalid format of plugin list: {}"));
  }
  return out;
}

GetPluginConfigResult Client::GetPluginConfig(std::string_view type, std::string_view name,
                                              std::string_view version) {
  GetPluginConfigResult out;
  auto reply = Send("GET",
                    fmt::format("/plugins/{}/{}/{}/config", EscapeSegment(type),
                                EscapeSegment(name), EscapeSegment(version)),
                    {}, {}, false);
  if (!reply) {
    out.Err = reply.error();
    return out;
  }
  if (reply->status == 401) {
    out.Err = Error("Invalid credentials");
    return out;
  }
  auto unknown = [&](const Error& e) {
    return Errorf("Unknown API response: {}\n\n Received: {}", e.Text(),
                  std::string_view(reply->body).substr(0, 1000));
  };
  auto envelope = json::Parse(reply->body);
  if (!envelope) {
    out.Err = unknown(envelope.error());
    return out;
  }
  if (!envelope->is_object() || !envelope->contains("meta")) {
    out.Err = unknown(Error("Unable to parse JSON response"));
    return out;
  }
  const nlohmann::json& meta = (*envelope)["meta"];
  if (!meta.is_object() || (meta.contains("type") && !meta["type"].is_string())) {
    out.Err = unknown(Error("json: cannot unmarshal into Go value of type APIResponseMeta"));
    return out;
  }
  const std::string type_word = meta.value("type", "");
  static constexpr std::string_view kBodyTypes[] = {
      "error",
      "plugins_loaded",
      "plugin_unloaded",
      "plugin_list_returned",
      "plugin_returned",
      "metric_returned",
      "metrics_returned",
      "config_plugin_item_returned",
      "config_plugin_item_created",
      "config_plugin_item_deleted",
      "scheduled_task_created",
      "scheduled_task",
      "scheduled_task_returned",
      "scheduled_task_enabled",
      "scheduled_task_list_returned",
      "scheduled_task_started",
      "scheduled_task_stopped",
      "scheduled_task_removed",
      "schedule_task_watch_ended",
  };
  if (std::find(std::begin(kBodyTypes), std::end(kBodyTypes), type_word) == std::end(kBodyTypes)) {
    out.Err = unknown(Error("Cannot unmarshal body: invalid type"));
    return out;
  }
  const nlohmann::json body = envelope->contains("body") ? (*envelope)["body"] : nlohmann::json();
  if (type_word == "error") {
    if (!body.is_null() && !body.is_object()) {
      out.Err = unknown(
          Errorf("json: cannot unmarshal {} into Go value of type Error", json::KindName(body)));
      return out;
    }
    std::string message;
    if (body.is_object() && body.contains("message") && body["message"].is_string()) {
      message = body["message"].get<std::string>();
    }
    out.Err = Error(message);
    return out;
  }
  if (type_word == "config_plugin_item_returned") {
    if (!body.is_null() && !body.is_object()) {
      out.Err =
          unknown(Errorf("json: cannot unmarshal {} into Go value of type map[string]"
                         "interface {{}}",
                         json::KindName(body)));
      return out;
    }
    out.Config = body.is_null() ? nlohmann::json::object() : body;
    return out;
  }
  out.Err = Error("Received an invalid API response (META/TYPE)");
  return out;
}

Result<std::string> TaskCreationBody(const TaskCreation& t) {
  json::Writer w;
  w.BeginObject()
      .Field("name", t.name)
      .Field("version", model::TaskVersionWord(t.version))
      .Field("deadline", t.deadline)
      .Key("workflow");
  if (t.workflow_json) {
    w.RawJson(*t.workflow_json);
  } else {
    w.Null();
  }
  w.Key("schedule")
      .BeginObject()
      .Field("type", t.schedule.Type)
      .Field("interval", t.schedule.Interval);
  if (t.schedule.StartTimestamp) {
    w.Field("start_timestamp", pkg::timefmt::FormatRFC3339Nano(*t.schedule.StartTimestamp));
  }
  if (t.schedule.StopTimestamp) {
    w.Field("stop_timestamp", pkg::timefmt::FormatRFC3339Nano(*t.schedule.StopTimestamp));
  }
  w.FieldOmitEmpty("count", t.schedule.Count)
      .EndObject()
      .Field("start", t.start)
      .Field("max-failures", t.max_failures)
      .Field("max-collect-duration", "")
      .Field("max-metrics-buffer", 0)
      .Key("plugins");
  if (t.plugins_json) {
    w.RawJson(*t.plugins_json);
  } else {
    w.Null();
  }
  w.EndObject();
  return std::move(w).Finish();
}

Result<std::vector<model::ScheduledTask>> Client::CreateTask(const TaskCreation& task) {
  auto request = TaskCreationBody(task);
  if (!request) return Unexpected(request.error());
  auto body = doRequest("POST", "/tasks", "application/json", *request);
  if (!body) return Unexpected(body.error());
  std::vector<model::ScheduledTask> out;
  if (auto r = model::DecodeScheduledTasks(*body, out); !r) {
    return Failf("invalid format of task reposnse: {}", *body);
  }
  return out;
}

Result<std::vector<model::TaskResponse>> Client::GetTasks(bool all) {
  auto body = doRequest("GET", all ? "/tasks?all=true" : "/tasks?all=false");
  if (!body) return Unexpected(body.error());
  std::vector<model::TaskResponse> out;
  if (auto r = model::DecodeTasks(*body, out); !r) {
    return Unexpected(Wrapf(r.error(), "invalid format of task list: {}"));
  }
  return out;
}

Result<std::vector<model::TaskResponse>> Client::GetTask(std::string_view id) {
  auto body = doRequest("GET", "/tasks/" + EscapeSegment(id));
  if (!body) return Unexpected(body.error());
  std::vector<model::TaskResponse> out;
  if (auto r = model::DecodeTasks(*body, out); !r) {
    return Unexpected(Wrapf(r.error(), "invalid format of task list: {}"));
  }
  return out;
}

Result<void> Client::StartTask(std::string_view id) {
  auto r = doRequest("PUT", "/tasks/" + EscapeSegment(id) + "?action=start");
  if (!r) return Unexpected(r.error());
  return {};
}

Result<void> Client::StopTask(std::string_view id) {
  auto r = doRequest("PUT", "/tasks/" + EscapeSegment(id) + "?action=stop");
  if (!r) return Unexpected(r.error());
  return {};
}

Result<void> Client::RemoveTask(std::string_view id) {
  auto r = doRequest("DELETE", "/tasks/" + EscapeSegment(id));
  if (!r) return Unexpected(r.error());
  return {};
}

Result<LineStream> Client::doRequestStream(std::string_view method, std::string_view path,
                                           std::string_view content_type, std::string_view body,
                                           const pkg::sync::Context& stop) {
  // A stream has its own handle: its reader runs beside whatever the client sends next.
  auto stream = std::make_shared<Stream>();
  stream->stop_ctx = stop;
  stream->request_body = std::string(body);
  stream->handle = curl_easy_init();
  if (stream->handle == nullptr) return Fail("cannot create an HTTP client");
  auto errbuf = std::make_shared<std::array<char, CURL_ERROR_SIZE>>();
  const std::string url = RequestURL(path, true);
  CURL* h = stream->handle;
  SetCommon(h, *this, errbuf->data(), url);
  SetMethod(h, method, stream->request_body);
  SetHeaders(h, stream->headers, content_type);
  // The stream has no time limit of its own; only connecting is bounded.
  if (options_.timeout.count() > 0) {
    curl_easy_setopt(
        h, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout).count())));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteStream);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, stream.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, StreamHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, stream.get());
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, StreamProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, stream.get());

  const pkg::netutil::Url shown = url_;
  const std::string network = network_;
  impl_->threads.push_back(pkg::recovery::Go(
      "stream-reader", pkg::log::Entry().With("_module", "rest-client"),
      [stream, errbuf, shown, url, network] {
        CURLcode code = curl_easy_perform(stream->handle);
        long status = 0;
        curl_easy_getinfo(stream->handle, CURLINFO_RESPONSE_CODE, &status);
        {
          std::lock_guard lock(stream->mu);
          const bool stopped = stream->Stopped();
          if (!stream->partial.empty() && code == CURLE_OK) {
            // A last line without its line feed still counts.
            stream->lines.Send(std::move(stream->partial));
          }
          if (!stream->started) {
            stream->started = true;
            stream->status = status;
            if (code != CURLE_OK && (status == 0 || code == CURLE_OPERATION_TIMEDOUT)) {
              long os_errno = 0;
              curl_easy_getinfo(stream->handle, CURLINFO_OS_ERRNO, &os_errno);
              stream->failure = TransportError(shown, code, errbuf->data(), network, os_errno);
            } else if (code != CURLE_OK && !stopped) {
              stream->failure =
                  Errorf("can't read response: {}",
                         (*errbuf)[0] != '\0' ? errbuf->data() : curl_easy_strerror(code));
            }
          } else if (code != CURLE_OK && !stopped && !stream->read_error) {
            stream->read_error =
                Errorf("can't read response: {}",
                       (*errbuf)[0] != '\0' ? errbuf->data() : curl_easy_strerror(code));
          } else if (stream->read_error) {
            stream->read_error = Errorf("can't read response: {}", stream->read_error->Text());
          }
          stream->lines.Close();
          stream->cv.notify_all();
        }
        curl_easy_cleanup(stream->handle);
        stream->handle = nullptr;
      }));
  impl_->streams.push_back(stream);

  {
    std::unique_lock lock(stream->mu);
    stream->cv.wait(lock, [&] { return stream->started; });
    if (stream->failure) return Unexpected(*stream->failure);
    if (stream->status != 200 && stream->status != 201) {
      // Only the reader's end tells a refusal: the whole error reply is in.
      return Unexpected(toDescriptiveError(stream->error_body, stream->status));
    }
  }
  LineStream out;
  out.lines = stream->lines;
  out.Err = [stream]() -> std::optional<Error> {
    std::lock_guard lock(stream->mu);
    return stream->read_error;
  };
  return out;
}

Result<Watch> Client::WatchTask(std::string_view id) {
  auto stream = doRequestStream("GET", "/tasks/" + EscapeSegment(id) + "/watch", {}, {},
                                pkg::sync::Context::Background());
  if (!stream) return Unexpected(stream.error());

  pkg::sync::Channel<model::TaskWatchMetric> metrics(100);
  pkg::sync::Channel<std::string> lines = stream->lines;
  impl_->threads.push_back(pkg::recovery::Go(
      "watch-decoder", pkg::log::Entry().With("_module", "rest-client"), [lines, metrics] {
        while (auto line = lines.Recv()) {
          model::TaskWatchMetric m;
          if (!model::DecodeWatchMetric(*line, m)) break;
          if (!metrics.Send(std::move(m))) break;
        }
        metrics.Close();
      }));
  Watch watch;
  watch.metrics = metrics;
  watch.Err = std::move(stream->Err);
  return watch;
}

}  // namespace zelk::mgmt::rest::client
