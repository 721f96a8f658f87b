/*
 * Plays the part of the Kubernetes API that tests need: events as lists and watches, plus settable
 * lists of nodes, pods and deployments. Adding, modifying and deleting an event all go through
 * Record, which raises the version rv_, updates the current objects in store_ and appends to log_.
 * Handle answers a list from store_ and a watch from log_, waiting on cv_ until there is something
 * to send; it shares this state with the test's setters under mu_. Clients connect straight to the
 * server, through Front, which demands a client certificate, or through Door, which can close and
 * reopen its port.
 */
#include "testing/k8sapi/k8sapi.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <fmt/format.h>

namespace zelk::testing::k8sapi {

namespace {

// Finds the first value of a key, without percent-decoding; an absent key and an empty value both
// give "". In "watch=true&resourceVersion=7" the first piece ends at 10, the search goes on at 11,
// and "resourceVersion" yields "7".
std::string QueryValue(const std::string& query, const std::string& key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string kv = query.substr(pos, amp - pos);
    if (kv.starts_with(key + "=")) return kv.substr(key.size() + 1);
    pos = amp + 1;
  }
  return {};
}

nlohmann::json Status(int code, const std::string& reason, const std::string& message) {
  return {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", nlohmann::json::object()},
          {"status", "Failure"}, {"message", message}, {"reason", reason},
          {"code", code}};
}

fakehttp::Response JSON(int status, const nlohmann::json& j) {
  return fakehttp::Response{.status = status, .body = j.dump()};
}

// The namespace a path names; "" for every namespace; nullopt for no events path.
std::optional<std::string> Namespace(const std::string& path) {
  if (path == "/api/v1/events") return std::string();
  static const std::string kPre = "/api/v1/namespaces/";
  if (path.starts_with(kPre) && path.ends_with("/events")) {
    // The 7 is the length of "/events": "/api/v1/namespaces/dev/events" has 29 characters, the
    // prefix 19, which leaves 3 for "dev".
    return path.substr(kPre.size(), path.size() - kPre.size() - 7);
  }
  return std::nullopt;
}

}  // namespace

// TLS in front of the plain server, for client-certificate checks: each connection's handshake
// must show a certificate of `client_ca`; then bytes are relayed both ways.
class FakeAPI::Front {
 public:
  static Result<std::unique_ptr<Front>> Start(const Options& o, int backend_port) {
    // This holds for the whole process: writing through SSL_write to a connection the client has
    // closed could otherwise raise SIGPIPE and end the test.
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<Front> f(new Front());
    f->backend_port_ = backend_port;
    f->ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(f->ctx_, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(f->ctx_, o.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(f->ctx_, o.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(f->ctx_, o.client_ca.c_str(), nullptr) != 1) {
      // Returning early is fine for the destructor, which skips a listener that is still -1 and a
      // thread that was not started, and frees the context.
      return Fail("tls: can't load the front's certificates");
    }
    // With SSL_VERIFY_PEER alone, a client that shows no certificate would still complete the
    // handshake.
    SSL_CTX_set_verify(f->ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    f->listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(f->listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(f->listen_, 64) != 0 ||
        ::getsockname(f->listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return Fail("front: can't listen");
    }
    f->port_ = ntohs(a.sin_port);
    f->acceptor_ = std::thread([p = f.get()] { p->Accept(); });
    return f;
  }
  ~Front() {
    stopping_ = true;
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    // The acceptor is joined first because it alone appends to threads_; after that the list can
    // be walked without a lock. The context is freed last, when no relay can use it any more.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : threads_) t.join();
    if (listen_ >= 0) ::close(listen_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  Front() = default;
  void Accept() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      // The timeout bounds how long the loop takes to notice stopping_ when no client connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      threads_.emplace_back([this, fd] { Relay(fd); });
    }
  }
  void Relay(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    int backend = -1;
    // A failed handshake skips to the cleanup: no name is recorded and the backend sees no
    // connection.
    if (SSL_accept(ssl) == 1) {
      if (X509* peer = SSL_get_peer_certificate(ssl)) {
        char cn[256] = {0};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof(cn));
        X509_free(peer);
        // The lock lasts only to the end of this block, so it isn't held while Pump runs. Names
        // are kept one per connection, repeats included.
        std::lock_guard lock(mu_);
        names_.push_back(cn);
      }
      backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(backend_port_));
      if (::connect(backend, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        Pump(ssl, fd, backend);
      }
    }
    ERR_clear_error();
    SSL_shutdown(ssl);
    SSL_free(ssl);
    if (backend >= 0) ::close(backend);
    ::close(fd);
  }
  void Pump(SSL* ssl, int fd, int backend) {
    char buf[16384];
    while (!stopping_) {
      // Bytes that OpenSSL has already decrypted don't make the socket readable, so polling with
      // some pending could wait for data that is already here; they are read first.
      if (SSL_pending(ssl) == 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        if (p[1].revents != 0) {
          const ssize_t n = ::recv(backend, buf, sizeof(buf), 0);
          // Either side closing or failing ends the whole relay; there is no half-closed state,
          // and Relay then closes both sockets.
          if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) return;
          continue;
        }
        if (p[0].revents == 0) continue;
      }
      const int n = SSL_read(ssl, buf, sizeof(buf));
      if (n <= 0 || ::send(backend, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  int backend_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// A plain relay in front of the server on a port of its own, which can stop listening (every
// connection closed, new ones refused) and listen again on the same port.
class FakeAPI::Door {
 public:
  static Result<std::unique_ptr<Door>> Start(int backend_port) {
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<Door> d(new Door());
    d->backend_port_ = backend_port;
    if (auto r = d->Listen(); !r) return Unexpected(r.error());
    return d;
  }
  ~Door() { Close(); }
  int port() const { return port_; }

  Result<void> Listen() {
    std::lock_guard lock(mu_);
    // A joinable acceptor means the door is already open, so opening it twice does nothing.
    if (acceptor_.joinable()) return {};
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose at the first Listen; later calls bind the stored port, so the
    // URL stays valid across Close and Listen.
    a.sin_port = htons(static_cast<uint16_t>(port_));
    socklen_t len = sizeof(a);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listen_);
      listen_ = -1;
      return Fail("door: can't listen");
    }
    port_ = ntohs(a.sin_port);
    // Cleared before the thread starts, or Accept would see the flag left by Close and return at
    // once.
    stopping_ = false;
    acceptor_ = std::thread([this, fd = listen_] { Accept(fd); });
    return {};
  }

  // Stops listening and ends every relayed connection; the port is free for Listen again.
  void Close() {
    // The relay threads are taken out under the lock but joined without it: each one needs mu_ at
    // its end to leave open_, so joining them with the lock held would deadlock.
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Shutdown wakes the relays while leaving the descriptors theirs to close. Under the lock,
      // the numbers in open_ still belong to these connections, because a relay removes and closes
      // its pair under the same lock.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    // Joining also makes acceptor_ no longer joinable, which Listen reads as closed.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : threads) t.join();
    std::lock_guard lock(mu_);
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
  }

 private:
  Door() = default;
  void Accept(int listen) {
    while (!stopping_) {
      pollfd p{listen, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(backend_port_));
      if (::connect(backend, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(backend);
        ::close(fd);
        continue;
      }
      std::lock_guard lock(mu_);
      // Close sets the flag under this lock. A connection is therefore either registered in time
      // to be shut down and joined there, or dropped here; no thread is added after Close has
      // taken the list.
      if (stopping_) {
        ::close(backend);
        ::close(fd);
        continue;
      }
      open_.push_back(fd);
      open_.push_back(backend);
      threads_.emplace_back([this, fd, backend] {
        Pump(fd, backend);
        std::lock_guard lock(mu_);
        std::erase(open_, fd);
        std::erase(open_, backend);
        ::close(fd);
        ::close(backend);
      });
    }
  }
  void Pump(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 100) < 0) return;
      // Checked after each poll, so an idle relay notices a close within about 100 ms even without
      // traffic.
      if (stopping_) return;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors count as events too; the recv below then returns 0 or less and ends
        // both directions.
        if (p[i].revents == 0) continue;
        const int from = i == 0 ? a : b;
        const int to = i == 0 ? b : a;
        const ssize_t n = ::recv(from, buf, sizeof(buf), 0);
        if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  int backend_port_ = 0;
  int port_ = 0;  // 0 until the first Listen picks one
  std::mutex mu_;
  int listen_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> threads_;
  std::vector<int> open_;
};

FakeAPI::FakeAPI() = default;

FakeAPI::~FakeAPI() {
  {
    std::lock_guard lock(mu_);
    // Set and announced before the servers go, because a watch waiting in Handle would otherwise
    // hold on until its deadline.
    closing_ = true;
  }
  cv_.notify_all();
  // The relays go before the server they connect to.
  door_.reset();
  front_.reset();
  server_.reset();
}

Result<std::unique_ptr<FakeAPI>> FakeAPI::Start(Options options) {
  std::unique_ptr<FakeAPI> api(new FakeAPI());
  api->options_ = std::move(options);
  // The handler keeps a plain pointer: the object stays at its heap address when the unique_ptr
  // moves, and the destructor resets the server while the members it uses still exist.
  FakeAPI* self = api.get();
  auto handler = [self](const fakehttp::Request& r) { return self->Handle(r); };
  // With a client CA the inner server speaks plain HTTP and Front does the TLS. Otherwise the
  // server does TLS itself and Door passes the encrypted bytes through. A client CA takes
  // precedence over restartable, so Down and Up then fail.
  auto s = api->options_.client_ca.empty()
               ? fakehttp::Server::StartTLS(api->options_.cert, api->options_.key, handler)
               : fakehttp::Server::Start(handler);
  if (!s) return Unexpected(s.error());
  api->server_ = std::move(*s);
  if (!api->options_.client_ca.empty()) {
    auto f = Front::Start(api->options_, api->server_->port());
    if (!f) return Unexpected(f.error());
    api->front_ = std::move(*f);
  } else if (api->options_.restartable) {
    auto d = Door::Start(api->server_->port());
    if (!d) return Unexpected(d.error());
    api->door_ = std::move(*d);
  }
  return api;
}

Result<void> FakeAPI::Down() {
  if (!door_) return Fail("the fake API was not started restartable");
  door_->Close();
  return {};
}

Result<void> FakeAPI::Up() {
  if (!door_) return Fail("the fake API was not started restartable");
  return door_->Listen();
}

std::string FakeAPI::URL() const {
  if (front_) return fmt::format("https://127.0.0.1:{}", front_->port());
  if (door_) return fmt::format("https://127.0.0.1:{}", door_->port());
  return server_->URL();
}

std::vector<std::string> FakeAPI::ClientNames() const {
  return front_ ? front_->Names() : std::vector<std::string>{};
}

// Builds an event without a resourceVersion; Record stamps that when the event is added.
nlohmann::json FakeAPI::MakeEvent(const std::string& ns, const std::string& name,
                                  const std::string& type, const std::string& message) {
  return {{"kind", "Event"},
          {"apiVersion", "v1"},
          {"metadata",
           {{"name", name},
            {"namespace", ns},
            {"uid", "uid-" + name},
            {"creationTimestamp", "2026-12-19T10:00:00Z"}}},
          {"involvedObject",
           {{"kind", "Pod"}, {"namespace", ns}, {"name", "web-1"}, {"apiVersion", "v1"}}},
          {"reason", "Started"},
          {"message", message},
          {"source", {{"component", "kubelet"}, {"host", "node-1"}}},
          {"firstTimestamp", "2026-12-19T10:00:00Z"},
          {"lastTimestamp", "2026-12-19T10:00:01Z"},
          {"count", 1},
          {"type", type},
          {"eventTime", nullptr},
          {"reportingComponent", ""},
          {"reportingInstance", ""}};
}

void FakeAPI::Record(const std::string& type, nlohmann::json object) {
  {
    std::lock_guard lock(mu_);
    ++rv_;
    // Stamped before the object is stored and logged, so lists and watches show the same version.
    // With rv_ at 4, an Add becomes version 5 and a Delete of that event version 6: the log then
    // holds both changes and store_ no longer has the event.
    object["metadata"]["resourceVersion"] = std::to_string(rv_);
    const std::string key =
        object["metadata"].value("namespace", "") + "/" + object["metadata"].value("name", "");
    if (type == "DELETED") {
      store_.erase(key);
    } else {
      store_[key] = object;
    }
    log_.push_back(Change{rv_, type, std::move(object)});
  }
  cv_.notify_all();
}

void FakeAPI::Add(nlohmann::json event) { Record("ADDED", std::move(event)); }
void FakeAPI::Modify(nlohmann::json event) { Record("MODIFIED", std::move(event)); }

void FakeAPI::Delete(const std::string& ns, const std::string& name) {
  nlohmann::json object;
  {
    std::lock_guard lock(mu_);
    auto it = store_.find(ns + "/" + name);
    // Deleting an unknown event changes nothing and uses no version.
    if (it == store_.end()) return;
    // Copied so that the lock can be released before Record, which takes mu_ itself. The DELETED
    // change thus carries the last known object.
    object = it->second;
  }
  Record("DELETED", std::move(object));
}

void FakeAPI::PushStatus(nlohmann::json status) {
  {
    std::lock_guard lock(mu_);
    statuses_.push_back(std::move(status));
  }
  cv_.notify_all();
}

void FakeAPI::CloseWatches() {
  {
    std::lock_guard lock(mu_);
    // A counter rather than a flag: a watch compares it with the value at its own start, so the
    // running watches end and later ones are unaffected, with nothing to reset.
    ++close_gen_;
  }
  cv_.notify_all();
}

void FakeAPI::SetSilent(bool on) {
  std::lock_guard lock(mu_);
  // Looked at only when a request arrives, so watches already waiting carry on.
  silent_ = on;
}

void FakeAPI::SetFailing(int status) {
  {
    std::lock_guard lock(mu_);
    failing_ = status;
  }
  cv_.notify_all();
}

void FakeAPI::OnNextList(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  on_list_ = std::move(hook);
}

void FakeAPI::Compact() {
  {
    std::lock_guard lock(mu_);
    // Takes a new version and expires those below it. From 7 this gives 8: a watch from 7 is told
    // it is too old, while one from 8, the version a new list reports, works.
    compacted_ = ++rv_;
  }
  cv_.notify_all();
}

int FakeAPI::ResourceVersion() const {
  std::lock_guard lock(mu_);
  return rv_;
}

void FakeAPI::SetList(const std::string& kind, nlohmann::json items) {
  std::lock_guard lock(mu_);
  lists_[kind] = std::move(items);
}

void FakeAPI::FailList(const std::string& kind, int status) {
  std::lock_guard lock(mu_);
  // A status of 0 makes the list work again.
  list_failing_[kind] = status;
}

std::vector<fakehttp::Request> FakeAPI::Requests(const std::string& path_prefix, bool watch) const {
  std::vector<fakehttp::Request> out;
  for (auto& r : server_->Requests()) {
    const bool is_watch = QueryValue(r.query, "watch") == "true";
    if (r.path.starts_with(path_prefix) && is_watch == watch) out.push_back(r);
  }
  return out;
}

fakehttp::Response FakeAPI::Handle(const fakehttp::Request& r) {
  {
    std::lock_guard lock(mu_);
    // Silence and failure are decided before the token and the path, so they apply to every
    // request.
    if (silent_) return fakehttp::Response{.silent = true};
    if (failing_ != 0) {
      return JSON(failing_, Status(failing_, "InternalError", "the server is in trouble"));
    }
  }
  if (!options_.token.empty() && r.Header("authorization") != "Bearer " + options_.token) {
    return JSON(401, Status(401, "Unauthorized", "Unauthorized"));
  }
  static const std::map<std::string, std::string> kLists = {
      {"/api/v1/nodes", "nodes"},
      {"/api/v1/pods", "pods"},
      {"/apis/apps/v1/deployments", "deployments"}};
  if (auto it = kLists.find(r.path); it != kLists.end() && r.method == "GET") {
    std::lock_guard lock(mu_);
    // The lookup adds a 0 for a kind that was not set to fail, and 0 means no failure.
    if (int st = list_failing_[it->second]; st != 0) {
      return JSON(st, Status(st, "InternalError", "the " + it->second + " list is in trouble"));
    }
    auto items = lists_.contains(it->second) ? lists_[it->second] : nlohmann::json::array();
    return JSON(200, {{"kind", "List"},
                      {"metadata", {{"resourceVersion", std::to_string(rv_)}}},
                      {"items", items}});
  }
  const auto ns = Namespace(r.path);
  if (!ns || r.method != "GET") {
    return JSON(404, Status(404, "NotFound", "the server could not find the requested resource"));
  }
  auto matches = [&](const nlohmann::json& o) {
    return ns->empty() || o["metadata"].value("namespace", "") == *ns;
  };
  const bool watch = QueryValue(r.query, "watch") == "true";
  if (!watch) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      // Swapping empties on_list_, so the hook runs for one list only. It is called without the
      // lock, so it may call Add or Compact, and the list built below already shows the effect.
      hook.swap(on_list_);
    }
    if (hook) hook();
  }
  std::unique_lock lock(mu_);
  if (!watch) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& [k, o] : store_) {
      if (matches(o)) items.push_back(o);
    }
    // The version is read under the same lock as the items, so a watch started from it neither
    // misses nor repeats a change.
    return JSON(200, {{"kind", "EventList"},
                      {"apiVersion", "v1"},
                      {"metadata", {{"resourceVersion", std::to_string(rv_)}}},
                      {"items", items}});
  }
  const std::string rv_text = QueryValue(r.query, "resourceVersion");
  std::string body;
  auto line = [&](const std::string& type, const nlohmann::json& o) {
    // A watch body is one JSON object per line.
    body += nlohmann::json{{"type", type}, {"object", o}}.dump() + "\n";
  };
  int from = 0;
  if (rv_text.empty() || rv_text == "0") {
    for (const auto& [k, o] : store_) {
      if (matches(o)) line("ADDED", o);
    }
    // The current objects were just sent as ADDED, so the log is followed only from here; older
    // entries would repeat them.
    from = rv_;
  } else {
    from = std::atoi(rv_text.c_str());
    // A version equal to compacted_ is still accepted. The refusal travels as an ERROR line in the
    // watch body, and the client has to list again.
    if (from < compacted_) {
      line("ERROR",
           Status(410, "Expired", fmt::format("too old resource version: {} ({})", from, rv_)));
      return fakehttp::Response{.body = body, .close_after = true};
    }
  }
  const int gen = close_gen_;
  const auto deadline = std::chrono::steady_clock::now() + options_.hold;
  size_t seen_status = 0;
  while (true) {
    for (const auto& c : log_) {
      // The log is in rising version order, so moving from along sends each change once: with from
      // at 5 and matching entries 4 to 7, lines for 6 and 7 go out and from ends at 7.
      if (c.rv > from && matches(c.object)) {
        line(c.type, c.object);
        from = c.rv;
      }
    }
    for (; seen_status < statuses_.size(); ++seen_status) line("ERROR", statuses_[seen_status]);
    // A pushed status goes to one watch only, the first to get here, even when several are open.
    statuses_.clear();
    seen_status = 0;
    // The first batch of lines ends the response, so a client has to watch again from the last
    // version it saw to get later changes.
    if (!body.empty() || closing_ || close_gen_ != gen) break;
    // The wait releases mu_, which lets the setters run. When the hold time passes with nothing to
    // send, the watch ends with an empty body.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  return fakehttp::Response{.body = body, .close_after = true};
}

}  // namespace zelk::testing::k8sapi
