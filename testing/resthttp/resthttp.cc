/*
 * Supplies both ends of a REST test: an in-memory request and response recorder for calling a
 * handler directly, and two clients for a running server. The recorder uses a status of 0 to mean
 * that no header has gone out, and WriteHeader, Write and Flush all depend on that. Fetch drives
 * libcurl, whose callbacks fill the result while the transfer runs, whereas RawExchange works on a
 * bare Unix socket so that a test controls the exact bytes and when to stop reading.
 */
#include "testing/resthttp/resthttp.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "pkg/netutil/url.h"

namespace zelk::testing::resthttp {

// A target that does not parse is kept as it stands in both path forms, with query, scheme and URL
// host left empty, so a handler can still be given a malformed target.
FakeRequest::FakeRequest(std::string method, std::string target, std::string body)
    : method_(std::move(method)), target_(std::move(target)), body_(std::move(body)) {
  if (auto url = pkg::netutil::ParseRequestURI(target_)) {
    path_ = url->path;
    escaped_path_ = url->EscapedPath();
    query_ = url->raw_query;
    scheme_ = url->scheme;
    url_host_ = url->host;
  } else {
    path_ = escaped_path_ = target_;
  }
  auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

// The host in an absolute target wins over a Host header, which wins over the SetHost value.
std::string_view FakeRequest::Host() const {
  if (!url_host_.empty()) return url_host_;
  if (headers_.Has("Host")) return headers_.Get("Host");
  return host_;
}

// The limit is compared with the whole body before anything is copied, so an oversized body fails
// on the first read; a body of exactly the limit passes. With 10 bytes and a chunk of 4, large
// reads return 4, 4, 2 and then 0, which marks the end.
Result<size_t> FakeRequest::ReadBody(char* buf, size_t n) {
  if (body_limit_ >= 0 && static_cast<int64_t>(body_.size()) > body_limit_) {
    return Unexpected(mgmt::rest::api::BodyTooLarge());
  }
  const size_t take = std::min({n, chunk_, body_.size() - offset_});
  std::copy_n(body_.data() + offset_, take, buf);
  offset_ += take;
  return take;
}

// The first status wins. The header copy is taken here, so later edits through Headers() do not
// reach SentHeaders().
void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_headers_ = headers_;
  sent_ = true;
}

Result<size_t> ResponseRecorder::Write(std::string_view data) {
  // Checked before the implicit 200, so a failed first write leaves the status unset and the body
  // untouched.
  if (fail_) return Unexpected(*fail_);
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  return data.size();
}

Result<void> ResponseRecorder::Flush() {
  if (fail_) return Unexpected(*fail_);
  if (status_ == 0) WriteHeader(200);
  ++flushes_;
  return {};
}

namespace {

size_t OnBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  // libcurl aborts the transfer if a callback reports fewer bytes than it was given.
  return size * n;
}

size_t OnHeader(char* p, size_t size, size_t n, void* out) {
  std::string_view line(p, size * n);
  auto* h = static_cast<mgmt::rest::api::Header*>(out);
  // A new status line (after a redirect or a 100 Continue) starts a new set of fields.
  if (line.starts_with("HTTP/")) {
    h->Clear();
    return size * n;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the header block has no colon and is skipped here.
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    h->Add(line.substr(0, colon), value);
  }
  return size * n;
}

}  // namespace

Result<FetchResult> Fetch(const FetchOptions& o) {
  static std::once_flag init;
  // Global initialisation must happen once, even when several test threads fetch together.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("curl_easy_init failed");
  CURL* c = curl.get();
  FetchResult res;
  curl_easy_setopt(c, CURLOPT_URL, o.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  // A custom method only changes the word sent; without this option libcurl would wait for a body
  // that a HEAD answer never carries.
  if (o.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!o.unix_socket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, o.unix_socket.c_str());
  curl_slist* headers = nullptr;
  for (const auto& h : o.headers) headers = curl_slist_append(headers, h.c_str());
  // libcurl keeps only a pointer to the list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guard(headers, curl_slist_free_all);
  if (headers != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (o.body) {
    // The body is not copied, and the explicit size lets it contain zero bytes. This option
    // implies POST, but the custom method set above is still the one sent.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body->size()));
  }
  if (o.userpwd) curl_easy_setopt(c, CURLOPT_USERPWD, o.userpwd->c_str());
  if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
  if (o.insecure) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (o.tls_max == "1.1") {
    // Floor and ceiling are both set, so "1.1" offers that version alone.
    curl_easy_setopt(c, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_1) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_1));
  } else if (o.tls_max == "1.2") {
    curl_easy_setopt(c, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  } else if (o.tls_max == "1.3") {
    curl_easy_setopt(c, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_3) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, o.follow ? 1L : 0L);
  if (o.path_as_is) curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &res.headers);
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  const CURLcode rc = curl_easy_perform(c);
  // Only transport failures end here; a 404 or 500 is a normal result with its status filled in.
  if (rc != CURLE_OK) {
    return Failf("{} {}: {}", o.method, o.url, err[0] != 0 ? err : curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  return res;
}

Result<std::string> RawExchange(const std::string& unix_socket, std::string_view request,
                                const std::function<bool(std::string_view)>& enough,
                                std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path of exactly the array's size is refused too, which leaves room for the terminating zero
  // from the cleared struct.
  if (unix_socket.size() >= sizeof addr.sun_path) return Fail("socket path too long");
  std::memcpy(addr.sun_path, unix_socket.data(), unix_socket.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Failf("connect {}: {}", unix_socket, std::strerror(errno));
  }
  // A stream socket may accept part of the data, so sending resumes at the first unsent byte.
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("send: {}", std::strerror(errno));
    sent += static_cast<size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  // The predicate is asked before the first read, with an empty string; if it holds then, nothing
  // is read.
  while (!enough(got)) {
    // Recomputed against a fixed deadline each round, so interruptions or a slow trickle of bytes
    // cannot extend the timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace zelk::testing::resthttp
