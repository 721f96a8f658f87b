#include "testing/k8sapi/k8sapi.h"

#include <fmt/format.h>

namespace zelk::testing::k8sapi {

namespace {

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
    return path.substr(kPre.size(), path.size() - kPre.size() - 7);
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<FakeAPI>> FakeAPI::Start(Options options) {
  std::unique_ptr<FakeAPI> api(new FakeAPI());
  api->options_ = std::move(options);
  FakeAPI* self = api.get();
  auto s =
      fakehttp::Server::StartTLS(api->options_.cert, api->options_.key,
                                 [self](const fakehttp::Request& r) { return self->Handle(r); });
  if (!s) return Unexpected(s.error());
  api->server_ = std::move(*s);
  return api;
}

FakeAPI::~FakeAPI() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  server_.reset();
}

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
    if (it == store_.end()) return;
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
    ++close_gen_;
  }
  cv_.notify_all();
}

void FakeAPI::Compact() {
  {
    std::lock_guard lock(mu_);
    compacted_ = ++rv_;
  }
  cv_.notify_all();
}

int FakeAPI::ResourceVersion() const {
  std::lock_guard lock(mu_);
  return rv_;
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
  if (!options_.token.empty() && r.Header("authorization") != "Bearer " + options_.token) {
    return JSON(401, Status(401, "Unauthorized", "Unauthorized"));
  }
  const auto ns = Namespace(r.path);
  if (!ns || r.method != "GET") {
    return JSON(404, Status(404, "NotFound", "the server could not find the requested resource"));
  }
  auto matches = [&](const nlohmann::json& o) {
    return ns->empty() || o["metadata"].value("namespace", "") == *ns;
  };
  const bool watch = QueryValue(r.query, "watch") == "true";
  std::unique_lock lock(mu_);
  if (!watch) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& [k, o] : store_) {
      if (matches(o)) items.push_back(o);
    }
    return JSON(200, {{"kind", "EventList"},
                      {"apiVersion", "v1"},
                      {"metadata", {{"resourceVersion", std::to_string(rv_)}}},
                      {"items", items}});
  }
  const std::string rv_text = QueryValue(r.query, "resourceVersion");
  std::string body;
  auto line = [&](const std::string& type, const nlohmann::json& o) {
    body += nlohmann::json{{"type", type}, {"object", o}}.dump() + "\n";
  };
  int from = 0;
  if (rv_text.empty() || rv_text == "0") {
    for (const auto& [k, o] : store_) {
      if (matches(o)) line("ADDED", o);
    }
    from = rv_;
  } else {
    from = std::atoi(rv_text.c_str());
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
      if (c.rv > from && matches(c.object)) {
        line(c.type, c.object);
        from = c.rv;
      }
    }
    for (; seen_status < statuses_.size(); ++seen_status) line("ERROR", statuses_[seen_status]);
    statuses_.clear();
    seen_status = 0;
    if (!body.empty() || closing_ || close_gen_ != gen) break;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  return fakehttp::Response{.body = body, .close_after = true};
}

}  // namespace zelk::testing::k8sapi
