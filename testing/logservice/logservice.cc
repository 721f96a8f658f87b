#include "testing/logservice/logservice.h"

#include <limits>
#include <thread>
#include <utility>

#include "pkg/gzip/gzip.h"

namespace zelk::testing::logservice {

std::string Post::Header(const std::string& name) const {
  std::string lower;
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  auto it = headers.find(lower);
  return it == headers.end() ? "" : it->second;
}

Result<std::string> Gunzip(const std::string& data) {
  return pkg::gzip::Gunzip(data, std::numeric_limits<size_t>::max());
}

Result<std::unique_ptr<LogService>> LogService::Start(bool foreign_certificate) {
  std::unique_ptr<LogService> s(new LogService());
  auto c = certs::Certs::Make();
  if (!c) return Unexpected(c.error());
  s->certs_ = std::make_unique<certs::Certs>(std::move(*c));
  std::string cert = s->certs_->server.cert;
  std::string key = s->certs_->server.key;
  if (foreign_certificate) {
    auto issued = fakehttp::IssueCertificate({.dir = s->certs_->dir(),
                                              .name = "foreign",
                                              .ca_cert = s->certs_->other_ca.cert,
                                              .ca_key = s->certs_->other_ca.key});
    if (!issued) return Unexpected(issued.error());
    cert = issued->cert;
    key = issued->key;
  }
  LogService* self = s.get();
  auto server = fakehttp::Server::StartTLS(
      cert, key, [self](const fakehttp::Request& r) { return self->Answer(r); });
  if (!server) return Unexpected(server.error());
  s->server_ = std::move(*server);
  return s;
}

LogService::~LogService() { server_.reset(); }

fakehttp::Response LogService::Answer(const fakehttp::Request& r) {
  Post p;
  p.at = std::chrono::steady_clock::now();
  p.path = r.path;
  p.headers = r.headers;
  p.header_names = r.header_names;
  p.body = r.body;
  if (p.Header("Content-Encoding") == "gzip") {
    p.gzipped = true;
    if (auto plain = Gunzip(r.body)) {
      p.body = std::move(*plain);
    } else {
      p.gunzip_failed = true;
    }
  }
  std::lock_guard lk(mu_);
  if (down_ || hold_) {
    posts_.push_back(std::move(p));
    if (hold_) return fakehttp::Response{.silent = true};
    return fakehttp::Response{.raw = std::string()};
  }
  const bool refused = !refuse_needle_.empty() && p.body.find(refuse_needle_) != std::string::npos;
  p.status = refused ? refuse_status_ : status_;
  fakehttp::Response answer{.status = p.status, .body = "", .content_type = "text/plain"};
  if (!refused && !retry_after_.empty()) answer.headers.emplace_back("Retry-After", retry_after_);
  posts_.push_back(std::move(p));
  return answer;
}

void LogService::SetStatus(int status, std::string retry_after) {
  std::lock_guard lk(mu_);
  status_ = status;
  retry_after_ = std::move(retry_after);
}

void LogService::RefuseBodiesWith(std::string needle, int status) {
  std::lock_guard lk(mu_);
  refuse_needle_ = std::move(needle);
  refuse_status_ = status;
}

void LogService::SetHold(bool hold) {
  std::lock_guard lk(mu_);
  hold_ = hold;
}

void LogService::SetDown(bool down) {
  std::lock_guard lk(mu_);
  down_ = down;
}

std::vector<Post> LogService::All() const {
  std::lock_guard lk(mu_);
  return posts_;
}

std::vector<Post> LogService::Delivered() const {
  std::vector<Post> out;
  for (auto& p : All()) {
    if (p.status == 200 || p.status == 202) out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> LogService::DeliveredLines() const {
  std::vector<std::string> out;
  for (const auto& p : Delivered()) {
    size_t start = 0;
    for (;;) {
      size_t nl = p.body.find('\n', start);
      out.push_back(p.body.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  return out;
}

namespace {
template <typename F>
bool Poll(F&& f, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
}  // namespace

bool LogService::WaitForPosts(size_t n, std::chrono::milliseconds timeout) const {
  return Poll([&] { return All().size() >= n; }, timeout);
}

bool LogService::WaitForDelivered(size_t n, std::chrono::milliseconds timeout) const {
  return Poll([&] { return Delivered().size() >= n; }, timeout);
}

}  // namespace zelk::testing::logservice
