#include "pkg/docker/docker.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "pkg/httpclient/httpclient.h"

namespace zelk::pkg::docker {
namespace {

// The host part of the URLs; the socket decides where requests go, this is only the Host header.
constexpr const char* kBase = "http://docker";

std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The engine's error answers carry {"message": "..."}.
Error EngineError(const httpclient::Response& r) {
  std::string message;
  try {
    message = Text(nlohmann::json::parse(r.body), "message");
  } catch (const nlohmann::json::exception&) {
  }
  if (message.empty()) message = r.body.empty() ? fmt::format("status {}", r.status) : r.body;
  return Errorf("Error response from daemon: {}", message);
}

class EngineClient : public Client {
 public:
  explicit EngineClient(std::unique_ptr<httpclient::Client> http) : http_(std::move(http)) {}

  Result<std::vector<Container>> ContainerList(const ListOptions& options) override {
    auto r =
        http_->Do({.method = "GET",
                   .url = std::string(kBase) + "/containers/json" + (options.all ? "?all=1" : ""),
                   .headers = {{"Accept", "application/json"}},
                   .body = {},
                   .basic_auth = std::nullopt});
    if (!r) return Fail(Wrapf(r.error(), "listing containers: {}"));
    if (r->status != 200) return Fail(EngineError(*r));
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

 private:
  std::unique_ptr<httpclient::Client> http_;
};

}  // namespace

std::string Container::Name() const {
  if (Names.empty()) return "";
  // Names of linked containers ("/other/alias") come after the container's own.
  for (const auto& n : Names) {
    if (n.rfind('/') == 0) return n.substr(1);
  }
  const std::string& n = Names.front();
  return n.starts_with('/') ? n.substr(1) : n;
}

Result<std::unique_ptr<Client>> Client::New(Options options) {
  if (options.socket.empty()) return Fail("docker: no engine socket given");
  httpclient::Options o;
  o.timeout = options.timeout;
  o.unix_socket = options.socket;
  // An answer of many containers stays far below this; a longer one is no list of ours.
  o.max_body = 64 << 20;
  auto http = httpclient::Client::New(o);
  if (!http) return Fail(http.error());
  return std::unique_ptr<Client>(std::make_unique<EngineClient>(std::move(*http)));
}

}  // namespace zelk::pkg::docker
