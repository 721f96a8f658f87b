/*
 * Loads credentials for the Kubernetes API server, checks selectors, lists and watches objects
 * through libcurl, and parses resource quantities. Both config loaders give a Config, which
 * Client::New checks and hands to ClientImpl; a request then sets up its own curl handle from it.
 * Lists run on the caller's thread in GetJSON, while a watch runs one transfer on a thread of its
 * own, which cuts the body into lines and sends the parsed events to a channel. Cancel sets a flag
 * that the client and its watches share and that curl's progress callbacks poll.
 */
#include "pkg/k8s/k8s.h"

#include <curl/curl.h>
#include <yaml-cpp/yaml.h>

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"

namespace zelk::pkg::k8s {

// StatusError wraps this value when the server answers 410, so a caller can tell an expired
// resource version from other failures and list again instead of resuming.
const Error kGone("the resource version is gone");

namespace {

// Handles "~" and "~/...", while "~name/..." comes back unchanged. substr(1) keeps the slash: with
// HOME=/home/u, "~/.kube/config" gives "/home/u/.kube/config".
std::string ExpandHome(const std::string& path) {
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + path.substr(1);
  }
  return path;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: no such file or not readable", path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Collects six bits per character and emits a byte once eight are waiting, so four characters give
// three bytes. Padding and line breaks are skipped, and the bits left over at the end, fewer than
// eight, are dropped. `what` names the field in the error.
Result<std::string> Base64Decode(std::string_view in, std::string_view what) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=' || c == '\n' || c == '\r' || c == ' ') continue;
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return Failf("{}: illegal base64 data", what);
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  return out;
}

// A file directly under the root gives an empty text, which still works with Resolve: "/config"
// gives "", and "ca.crt" then resolves to "/ca.crt".
std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// An empty name stays empty instead of turning into the directory, because ClientImpl::Setup takes
// an empty path to mean that the option is not set.
std::string Resolve(const std::string& base, const std::string& file) {
  if (file.empty() || file.front() == '/') return file;
  return base + "/" + file;
}

// The first entry with the wanted name wins. A name that is a list or a map makes the conversion
// throw, so calls belong inside the caller's YAML try block.
YAML::Node Named(const YAML::Node& list, const std::string& name, const char* inner) {
  if (!list.IsSequence()) return {};
  for (const auto& entry : list) {
    if (entry["name"] && entry["name"].as<std::string>() == name) return entry[inner];
  }
  return {};
}

std::string Str(const YAML::Node& n, const char* key) {
  return n && n[key] && n[key].IsScalar() ? n[key].as<std::string>() : std::string();
}

}  // namespace

Result<Config> LoadKubeconfig(const std::string& raw_path) {
  const std::string path = ExpandHome(raw_path);
  auto text = ReadFile(path);
  if (!text) return Failf("can't read kubeconfig: {}", text.error().Text());
  return ParseKubeconfig(*text, Dir(path), path);
}

// Follows current-context to a context, then by name to a cluster and a user, and copies their
// settings into a Config. `base` is the directory for relative file names; `path` appears in the
// error texts and is not opened here.
Result<Config> ParseKubeconfig(std::string_view text, const std::string& base,
                               const std::string& path) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Failf("can't parse kubeconfig {}: {}", path, e.what());
  }
  try {
    const std::string context_name = Str(root, "current-context");
    if (context_name.empty()) return Failf("kubeconfig {}: no current-context", path);
    YAML::Node context = Named(root["contexts"], context_name, "context");
    if (!context) return Failf("kubeconfig {}: context \"{}\" not found", path, context_name);
    const std::string cluster_name = Str(context, "cluster");
    const std::string user_name = Str(context, "user");
    YAML::Node cluster = Named(root["clusters"], cluster_name, "cluster");
    if (!cluster) return Failf("kubeconfig {}: cluster \"{}\" not found", path, cluster_name);
    YAML::Node user = Named(root["users"], user_name, "user");

    Config c;
    c.server = Str(cluster, "server");
    if (c.server.empty())
      return Failf("kubeconfig {}: cluster \"{}\" has no server", path, cluster_name);
    c.ca_file = Resolve(base, Str(cluster, "certificate-authority"));
    if (auto d = Str(cluster, "certificate-authority-data"); !d.empty()) {
      auto v = Base64Decode(d, "certificate-authority-data");
      if (!v) return Unexpected(v.error());
      c.ca_data = *v;
    }
    if (cluster["insecure-skip-tls-verify"]) {
      c.insecure = cluster["insecure-skip-tls-verify"].as<bool>();
    }
    if (user) {
      if (user["exec"] || user["auth-provider"]) {
        return Failf("kubeconfig user \"{}\": exec credential plugins are not supported",
                     user_name);
      }
      c.cert_file = Resolve(base, Str(user, "client-certificate"));
      c.key_file = Resolve(base, Str(user, "client-key"));
      if (auto d = Str(user, "client-certificate-data"); !d.empty()) {
        auto v = Base64Decode(d, "client-certificate-data");
        if (!v) return Unexpected(v.error());
        c.cert_data = *v;
      }
      if (auto d = Str(user, "client-key-data"); !d.empty()) {
        auto v = Base64Decode(d, "client-key-data");
        if (!v) return Unexpected(v.error());
        c.key_data = *v;
      }
      c.token = Str(user, "token");
      // An inline token wins, and the file is then not opened. Otherwise the file is read once,
      // here, and its text becomes the token.
      if (auto f = Str(user, "tokenFile"); c.token.empty() && !f.empty()) {
        auto t = ReadFile(Resolve(base, f));
        if (!t) return Unexpected(t.error());
        c.token = *t;
      }
    }
    // Token files often end in a line break, and the token later goes into an Authorization header
    // line, where a CR or LF would end the header early.
    while (!c.token.empty() && (c.token.back() == '\n' || c.token.back() == '\r')) {
      c.token.pop_back();
    }
    return c;
  } catch (const YAML::Exception& e) {
    return Failf("can't parse kubeconfig {}: {}", path, e.what());
  }
}

Result<Config> InClusterConfig(const std::string& dir, const std::string& host_port) {
  std::string hp = host_port;
  if (hp.empty()) {
    const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
    const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
    if (host == nullptr || port == nullptr || *host == '\0' || *port == '\0') {
      return Fail(
          "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
          "KUBERNETES_SERVICE_PORT must be defined");
    }
    const std::string h = host;
    hp = (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + port;
  }
  auto token = ReadFile(dir + "/token");
  if (!token) return Unexpected(token.error());
  Config c;
  c.server = "https://" + hp;
  c.token = *token;
  while (!c.token.empty() && (c.token.back() == '\n' || c.token.back() == '\r')) {
    c.token.pop_back();
  }
  c.ca_file = dir + "/ca.crt";
  return c;
}

// Selectors -------------------------------------------------------------------------------------

namespace {

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A qualified name: [prefix/]name, name of at most 63 characters of alphanumerics, '-', '_', '.',
// beginning and ending with an alphanumeric.
Result<void> CheckName(std::string_view n, bool value) {
  // `value` picks the rule for the empty text: a label may have an empty value, as in "env=", but
  // not an empty key.
  if (n.empty()) {
    if (value) return {};
    return Fail("name part must be non-empty");
  }
  if (n.size() > 63) return Failf("must be no more than 63 characters: \"{}\"", n);
  if (!IsAlnum(n.front()) || !IsAlnum(n.back())) {
    return Failf("invalid {}: \"{}\": must begin and end with an alphanumeric character",
                 value ? "label value" : "label key", n);
  }
  for (char c : n) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') {
      return Failf("invalid {}: \"{}\": only alphanumerics, '-', '_' and '.' are allowed",
                   value ? "label value" : "label key", n);
    }
  }
  return {};
}

// Splits at the first slash, so a second one lands in the name part and is refused there. "/name"
// fails on its empty prefix and "a/" on its empty name.
Result<void> CheckKey(std::string_view k) {
  const size_t slash = k.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view prefix = k.substr(0, slash);
    if (prefix.empty() || prefix.size() > 253) return Failf("invalid label key \"{}\": prefix", k);
    for (char c : prefix) {
      if (!IsAlnum(c) && c != '-' && c != '.') return Failf("invalid label key \"{}\": prefix", k);
    }
    return CheckName(k.substr(slash + 1), false);
  }
  return CheckName(k, false);
}

// A cursor over the selector text that skips white space before each token. Eat matches a prefix
// and moves on only if it matches, so longer operators must be tried first, "==" before "=". It
// views the caller's text without owning it.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}
  void Skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_])) != 0) ++i_;
  }
  bool End() {
    Skip();
    return i_ >= s_.size();
  }
  // An identifier: anything up to a space or one of the operator characters.
  std::string_view Word() {
    Skip();
    const size_t b = i_;
    while (i_ < s_.size() &&
           std::string_view(" \t\n!=<>(),").find(s_[i_]) == std::string_view::npos) {
      ++i_;
    }
    return s_.substr(b, i_ - b);
  }
  bool Eat(std::string_view t) {
    Skip();
    if (s_.substr(i_).starts_with(t)) {
      i_ += t.size();
      return true;
    }
    return false;
  }
  std::string Found() {
    Skip();
    return i_ < s_.size() ? std::string(1, s_[i_]) : std::string();
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// Checks the syntax and keeps no result. Each round reads one requirement and then expects the end
// or a comma; after a comma a key must follow, so "a=b," fails while a blank selector passes.
Result<void> ParseLabelSelector(std::string_view selector) {
  Lexer lx(selector);
  if (lx.End()) return {};
  while (true) {
    const bool negated = lx.Eat("!");
    const std::string_view key = lx.Word();
    if (key.empty()) {
      return Failf("unable to parse requirement: found '{}', expected: identifier", lx.Found());
    }
    if (auto r = CheckKey(key); !r)
      return Failf("unable to parse requirement: {}", r.error().Text());
    if (negated) {
      // "!key" stands alone.
    } else if (lx.Eat("==") || lx.Eat("!=") || lx.Eat("=")) {
      const std::string_view v = lx.Word();
      if (auto r = CheckName(v, true); !r) return Unexpected(r.error());
    } else if (lx.Eat(">") || lx.Eat("<")) {
      const std::string_view v = lx.Word();
      if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) {
        return Failf("for 'Gt', 'Lt' operators, the value must be an integer: \"{}\"", v);
      }
    } else if (lx.End() || lx.Found() == ",") {
      // "key" alone: exists.
    } else {
      const std::string_view op = lx.Word();
      if (op != "in" && op != "notin") {
        return Failf("found '{}', expected: '=', '!=', '==', 'in', notin'", op);
      }
      if (!lx.Eat("(")) return Failf("found '{}', expected: '('", lx.Found());
      while (true) {
        const std::string_view v = lx.Word();
        if (auto r = CheckName(v, true); !r) return Unexpected(r.error());
        if (lx.Eat(",")) continue;
        if (lx.Eat(")")) break;
        return Failf("found '{}', expected: ',' or ')'", lx.Found());
      }
    }
    if (lx.End()) return {};
    if (!lx.Eat(",")) return Failf("found '{}', expected: ',' or 'end of string'", lx.Found());
  }
}

Result<void> ParseFieldSelector(std::string_view selector) {
  if (selector.find_first_not_of(" \t") == std::string_view::npos) return {};
  // Terms split at unescaped commas; each "key=value", "key==value" or "key!=value", with "\\",
  // "\," and "\=" as escapes in the value.
  size_t start = 0;
  // The bound is <= so that a trailing comma gives one more, empty term, which is then refused: in
  // "a=b," start becomes 4, the size of the text.
  while (start <= selector.size()) {
    size_t end = start;
    bool esc = false;
    // esc is true right after a backslash, so the character behind it is passed over, whatever it
    // is. "name=a\,b" is therefore one term, not two.
    for (; end < selector.size(); ++end) {
      if (esc) {
        esc = false;
      } else if (selector[end] == '\\') {
        esc = true;
      } else if (selector[end] == ',') {
        break;
      }
    }
    const std::string_view term = selector.substr(start, end - start);
    const size_t op = term.find_first_of("!=");
    if (op == std::string_view::npos || op == 0 ||
        (term[op] == '!' && (op + 1 >= term.size() || term[op + 1] != '='))) {
      return Failf("invalid selector: '{}'; can't understand '{}'", selector, term);
    }
    const std::string_view value =
        term.substr(op + (term[op] == '!' || term.substr(op).starts_with("==") ? 2 : 1));
    // A backslash may stand only before a backslash, a comma or '='. The extra ++i steps over the
    // escaped character so that it isn't judged on its own; "a=b=c" fails on its second '='.
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\') {
        if (i + 1 >= value.size() ||
            std::string_view("\\,=").find(value[i + 1]) == std::string_view::npos) {
          return Failf("invalid field selector: '{}': invalid escape sequence", selector);
        }
        ++i;
      } else if (value[i] == '=') {
        return Failf("invalid field selector: '{}': unescaped '='", selector);
      }
    }
    if (end >= selector.size()) break;
    start = end + 1;
  }
  return {};
}

// A missing object leaves ev.object at its default. The type is not compared with a list of known
// ones, so an ERROR event reaches the reader like the others.
Result<WatchEvent> ParseWatchLine(std::string_view line) {
  WatchEvent ev;
  try {
    auto j = nlohmann::json::parse(line);
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) {
      return Fail("watch line without a type");
    }
    ev.type = j["type"].get<std::string>();
    if (j.contains("object")) ev.object = std::move(j["object"]);
  } catch (const nlohmann::json::exception& e) {
    return Failf("can't decode a watch line: {}", e.what());
  }
  return ev;
}

// Calls ------------------------------------------------------------------------------------------

std::string EventsPath(const std::string& ns, const ListOptions& options, bool watch) {
  // An empty namespace selects the events of the whole cluster.
  std::string p = ns.empty() ? "/api/v1/events" : "/api/v1/namespaces/" + ns + "/events";
  ListOptions q = options;
  if (watch) q["watch"] = "true";
  char sep = '?';
  for (const auto& [k, v] : q) {
    // Skipping before the separator is used gives '?' to the first parameter really written. It
    // also keeps a length of 0 from curl_easy_escape, which would then measure the text itself.
    if (v.empty()) continue;
    char* e = curl_easy_escape(nullptr, v.data(), static_cast<int>(v.size()));
    p += fmt::format("{}{}={}", sep, k, e != nullptr ? e : "");
    curl_free(e);
    sep = '&';
  }
  return p;
}

namespace {

// Owns a curl handle and its header list and frees both, so an Easy must not be copied. curl keeps
// a pointer to the list, not a copy, so the list has to live until the transfer is over.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
};

void Blob(CURL* h, CURLoption opt, const std::string& data) {
  curl_blob b{.data = const_cast<char*>(data.data()), .len = data.size(), .flags = CURL_BLOB_COPY};
  curl_easy_setopt(h, opt, &b);
}

class WatchImpl;

class ClientImpl final : public Client {
 public:
  explicit ClientImpl(Config c) : c_(std::move(c)) {
    while (c_.server.ends_with('/')) c_.server.pop_back();
  }

  // Applies the settings that lists and watches share. It limits just the time to connect, not the
  // whole transfer, because a watch stays open; GetJSON adds its own limit. Inline data wins over
  // a file for the CA, the certificate and the key.
  void Setup(Easy& e, const std::string& path) const {
    CURL* h = e.h;
    const std::string url = c_.server + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (c_.insecure) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!c_.ca_data.empty()) {
      Blob(h, CURLOPT_CAINFO_BLOB, c_.ca_data);
    } else if (!c_.ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, c_.ca_file.c_str());
    }
    if (!c_.cert_data.empty()) {
      Blob(h, CURLOPT_SSLCERT_BLOB, c_.cert_data);
    } else if (!c_.cert_file.empty()) {
      curl_easy_setopt(h, CURLOPT_SSLCERT, c_.cert_file.c_str());
    }
    if (!c_.key_data.empty()) {
      Blob(h, CURLOPT_SSLKEY_BLOB, c_.key_data);
    } else if (!c_.key_file.empty()) {
      curl_easy_setopt(h, CURLOPT_SSLKEY, c_.key_file.c_str());
    }
    e.headers = curl_slist_append(e.headers, "Accept: application/json");
    if (!c_.token.empty()) {
      e.headers = curl_slist_append(e.headers, ("Authorization: Bearer " + c_.token).c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);
  }

  // GETs `path` and parses the answer. The call ends early when the client is cancelled or
  // `ctx` ends.
  Result<nlohmann::json> GetJSON(const std::string& path, const sync::Context& ctx) {
    Easy e;
    if (e.h == nullptr) return Fail("curl: can't make a handle");
    Setup(e, path);
    std::string body;
    struct Abort {
      const std::atomic<bool>* cancelled;
      const sync::Context* ctx;
    } abort{cancelled_.get(), &ctx};
    curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
    // A non-zero return makes curl abort the transfer. The callback runs because NOPROGRESS is 0,
    // and the leading + turns the lambda into the function pointer that the variadic
    // curl_easy_setopt needs.
    curl_easy_setopt(
        e.h, CURLOPT_XFERINFOFUNCTION,
        +[](void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
          auto* a = static_cast<Abort*>(u);
          return a->cancelled->load() || a->ctx->IsDone() ? 1 : 0;
        });
    curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &abort);
    curl_easy_setopt(
        e.h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* u) -> size_t {
          auto* b = static_cast<std::string*>(u);
          // Holds the answer to 256 * 2^20 = 268435456 bytes. Accepting fewer bytes than were
          // offered makes curl end the transfer with a write error.
          if (b->size() + n > 256u << 20) return 0;
          b->append(p, n);
          return n;
        });
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &body);
    if (CURLcode rc = curl_easy_perform(e.h); rc != CURLE_OK) {
      return Failf("Get \"{}{}\": {}", c_.server, path, curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
    // To curl an HTTP error status is a completed transfer, so it needs its own check here.
    if (status < 200 || status > 299) return Unexpected(StatusError(status, body));
    try {
      return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& ex) {
      return Failf("can't decode the answer of {}: {}", path, ex.what());
    }
  }

  Result<EventList> ListEvents(const std::string& ns, const ListOptions& options) override {
    auto j = GetJSON(EventsPath(ns, options, false), sync::Context::Background());
    if (!j) return Unexpected(j.error());
    EventList list;
    try {
      if (j->is_object() && j->contains("metadata") &&
          (*j)["metadata"].contains("resourceVersion")) {
        list.resource_version = (*j)["metadata"]["resourceVersion"].get<std::string>();
      }
    } catch (const nlohmann::json::exception& ex) {
      return Failf("can't decode the event list: {}", ex.what());
    }
    if (j->is_object() && j->contains("items") && (*j)["items"].is_array()) {
      list.items = std::move((*j)["items"]);
    }
    return list;
  }

  // A missing or null list counts as empty, since Go servers encode a nil slice as null. The items
  // are moved out of the parsed answer to spare a copy of a large tree.
  Result<nlohmann::json> ListItems(const std::string& path, const sync::Context& ctx) {
    auto j = GetJSON(path, ctx);
    if (!j) return Unexpected(j.error());
    if (!j->is_object() || !j->contains("items")) return nlohmann::json::array();
    auto& items = (*j)["items"];
    if (items.is_null()) return nlohmann::json::array();
    if (!items.is_array()) return Failf("can't decode the list of {}: items is no list", path);
    return std::move(items);
  }
  Result<nlohmann::json> ListNodes(const sync::Context& ctx) override {
    return ListItems("/api/v1/nodes", ctx);
  }
  Result<nlohmann::json> ListPods(const sync::Context& ctx) override {
    return ListItems("/api/v1/pods", ctx);
  }
  Result<nlohmann::json> ListDeployments(const sync::Context& ctx) override {
    return ListItems("/apis/apps/v1/deployments", ctx);
  }

  Result<std::shared_ptr<Watch>> WatchEvents(const std::string& ns,
                                             const ListOptions& options) override;

  // Prefers the "message" of a JSON answer and falls back to the first 256 bytes of the body, for
  // instance when a proxy answers with HTML. It is static because WatchImpl::Run builds its
  // opening error with it too.
  static Error StatusError(long status, const std::string& body) {
    std::string message;
    try {
      auto j = nlohmann::json::parse(body);
      if (j.is_object() && j.contains("message") && j["message"].is_string()) {
        message = j["message"].get<std::string>();
      }
    } catch (const nlohmann::json::exception&) {
    }
    if (message.empty()) message = body.substr(0, 256);
    std::string text = fmt::format("the server answered {}: {}", status, message);
    if (status == 410) return Error::Wrap(std::move(text), kGone);
    return Error(std::move(text));
  }

  void Cancel() override { cancelled_->store(true); }

  Config c_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

// One watch, used from two threads. status_, error_body_ and pending_ belong to the transfer
// thread, while opened_, open_error_ and reason_ cross threads and need mu_. The outcome of
// opening is reported through Opened, either by the header callback or by Run.
class WatchImpl final : public Watch, public std::enable_shared_from_this<WatchImpl> {
 public:
  pkg::sync::Channel<WatchEvent> ResultChan() const override { return out_; }

  // The flag makes the curl callbacks abort, and closing stop_ wakes a send that waits for a
  // reader. Both must come before the join, which could otherwise block for as long as the server
  // keeps the stream open.
  void Stop() override {
    stopping_.store(true);
    stop_.Close();
    std::lock_guard lock(join_mu_);
    // A thread can be joined once and not by itself, so both are tested; join_mu_ lets concurrent
    // callers pass one after the other.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  std::string EndReason() const override {
    std::lock_guard lock(mu_);
    return reason_;
  }

  ~WatchImpl() override { Stop(); }

  // Runs the transfer; returns once the answer's status is known.
  Result<void> Open(const ClientImpl& client, const std::string& path) {
    cancelled_ = client.cancelled_;
    client.Setup(easy_, path);
    CURL* h = easy_.h;
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // curl hands over one header line per call, and a blank line ends the headers. Success is
    // reported right there, as a quiet watch may send no body for a long time. A bad status is
    // just noted, because the server's message follows in the body; Run reports it.
    curl_easy_setopt(
        h, CURLOPT_HEADERFUNCTION, +[](char* p, size_t, size_t n, void* u) -> size_t {
          auto* self = static_cast<WatchImpl*>(u);
          if (n <= 2 && (p[0] == '\r' || p[0] == '\n')) {
            long status = 0;
            curl_easy_getinfo(self->easy_.h, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 200 && status <= 299)
              self->Opened(status, {});
            else
              self->status_ = status;
          }
          return n;
        });
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* u) -> size_t {
          return static_cast<WatchImpl*>(u)->Write(std::string_view(p, n)) ? n : 0;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(
        h, CURLOPT_XFERINFOFUNCTION,
        +[](void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
          auto* self = static_cast<WatchImpl*>(u);
          return self->stopping_.load() || self->cancelled_->load() ? 1 : 0;
        });
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    server_ = client.c_.server;
    path_ = path;
    thread_ = std::thread([this] { Run(); });
    std::unique_lock lock(mu_);
    // Cancel does not notify cv_, so the wait wakes every 100 ms to look at the flag. After a
    // failure the thread may still be running, which is why WatchEvents then calls Stop.
    while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return opened_; })) {
      if (cancelled_->load()) break;
    }
    if (!opened_) return Fail("the watch was cancelled before the server answered");
    if (open_error_) return Unexpected(*open_error_);
    return {};
  }

 private:
  // The first call wins. Run calls this again when an opened stream ends, and the early return
  // keeps that from changing the outcome Open has read.
  void Opened(long, std::optional<Error> err) {
    std::lock_guard lock(mu_);
    if (opened_) return;
    opened_ = true;
    open_error_ = std::move(err);
    cv_.notify_all();
  }

  // curl's pieces don't follow line ends, so the rest after the last newline waits in pending_:
  // from "{a}\n{b" the line "{a}" goes on and "{b" stays for the next piece. Returning false ends
  // the transfer.
  bool Write(std::string_view data) {
    if (status_ != 0) {
      if (error_body_.size() < 65536) error_body_.append(data);
      return true;
    }
    pending_.append(data);
    size_t start = 0;
    while (true) {
      const size_t nl = pending_.find('\n', start);
      if (nl == std::string::npos) break;
      if (!Line(std::string_view(pending_).substr(start, nl - start))) return false;
      start = nl + 1;
    }
    // Erased once after the loop, because the views given to Line point into pending_ and start
    // counts from its old beginning.
    pending_.erase(0, start);
    if (pending_.size() > kMaxLine) {
      SetReason(fmt::format("watch line longer than {} bytes", kMaxLine));
      return false;
    }
    return true;
  }

  bool Line(std::string_view line) {
    if (line.size() > kMaxLine) {
      SetReason(fmt::format("watch line longer than {} bytes", kMaxLine));
      return false;
    }
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return true;
    auto ev = ParseWatchLine(line);
    if (!ev) {
      SetReason(ev.error().Text());
      return false;
    }
    bool sent = false;
    // Waits for the reader and for stop_ together. `sent` stays false when stop_ wins, and the
    // result then ends the transfer.
    pkg::sync::Select().Send(out_, *std::move(ev), &sent).Closed(stop_).Run();
    return sent && !stopping_.load();
  }

  void SetReason(std::string r) {
    std::lock_guard lock(mu_);
    // Keeps the first reason: after Write gives up, curl reports a general write error, which
    // would hide the real cause.
    if (reason_.empty()) reason_ = std::move(r);
  }

  void Run() {
    pthread_setname_np(pthread_self(), "k8s-watch");
    const CURLcode rc = curl_easy_perform(easy_.h);
    if (status_ != 0) {
      Opened(status_, ClientImpl::StatusError(status_, error_body_));
    } else if (rc != CURLE_OK) {
      Opened(0, Error(fmt::format("Get \"{}{}\": {}", server_, path_, curl_easy_strerror(rc))));
      // A Stop by the owner is not recorded as a reason, but a Cancel of the client is, as it
      // leaves stopping_ false.
      if (!stopping_.load()) SetReason(curl_easy_strerror(rc));
    } else {
      Opened(200, {});
    }
    // Closed last, so a reader who sees the channel end finds the reason already in place.
    out_.Close();
  }

  Easy easy_;
  std::string server_, path_;
  pkg::sync::Channel<WatchEvent> out_ = pkg::sync::Channel<WatchEvent>(0);
  pkg::sync::Signal stop_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  long status_ = 0;  // non-2xx answer status, written by the transfer thread only
  std::string error_body_;
  std::string pending_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool opened_ = false;
  std::optional<Error> open_error_;
  std::string reason_;
  // Separate from mu_, because Stop holds it during the join while the transfer thread may still
  // need mu_ to finish.
  std::mutex join_mu_;
  std::thread thread_;
};

Result<std::shared_ptr<Watch>> ClientImpl::WatchEvents(const std::string& ns,
                                                       const ListOptions& options) {
  auto w = std::make_shared<WatchImpl>();
  if (auto r = w->Open(*this, EventsPath(ns, options, true)); !r) {
    w->Stop();
    return Unexpected(r.error());
  }
  return std::shared_ptr<Watch>(std::move(w));
}

}  // namespace

Result<std::unique_ptr<Client>> Client::New(Config config) {
  // A static local is initialised once even with concurrent callers, and this set-up must come
  // before the first handle. A failure is remembered for later calls.
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return Fail("curl: global initialisation failed");
  if (!config.server.starts_with("https://") && !config.server.starts_with("http://")) {
    return Failf("unsupported API server address \"{}\": want https://host:port", config.server);
  }
  if (config.insecure) {
    log::Entry()
        .With("server", config.server)
        .Warn("TLS verification of the Kubernetes API server is off (insecure-skip-tls-verify)");
  }
  return std::unique_ptr<Client>(new ClientImpl(std::move(config)));
}

}  // namespace zelk::pkg::k8s

namespace zelk::pkg::k8s {

namespace {

__extension__ typedef unsigned __int128 U128;
constexpr U128 kU128Max = ~static_cast<U128>(0);

// a * b, or nullopt past the range.
std::optional<U128> Mul(U128 a, U128 b) {
  if (a != 0 && b > kU128Max / a) return std::nullopt;
  return a * b;
}

// 10^38 is the largest power of ten that fits, so a huge exponent stops at the 39th step instead
// of running through.
std::optional<U128> Pow(U128 base, int n) {
  U128 r = 1;
  for (int i = 0; i < n; ++i) {
    auto m = Mul(r, base);
    if (!m) return std::nullopt;
    r = *m;
  }
  return r;
}

// ceil(digits * 2^bin * 10^exp10), signed, held to int64.
int64_t Scaled(U128 digits, int bin, int exp10, bool negative) {
  // The magnitude is computed without its sign, so rounding up goes away from zero: 1.5 gives 2
  // and -1.5 gives -2.
  constexpr U128 kMax = static_cast<U128>(std::numeric_limits<int64_t>::max());
  U128 magnitude = 0;
  bool saturated = false;
  auto num = Mul(digits, static_cast<U128>(1) << bin);
  if (!num) {
    saturated = true;
  } else if (exp10 >= 0) {
    auto p = Pow(10, exp10);
    auto m = p ? Mul(*num, *p) : std::nullopt;
    if (!m)
      saturated = *num != 0;
    else
      magnitude = *m;
  } else {
    // A divisor of 10^39 or more exceeds the 128-bit range, so a non-zero value lies below 1 and
    // is rounded up to 1.
    auto den = Pow(10, -exp10);
    if (!den)
      magnitude = *num == 0 ? 0 : 1;
    else
      magnitude = *num / *den + (*num % *den != 0 ? 1 : 0);
  }
  // -2^63 comes this way too, as its magnitude is one above the int64 maximum, and the minimum is
  // then the exact result.
  if (saturated || magnitude > kMax) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  const auto v = static_cast<int64_t>(magnitude);
  return negative ? -v : v;
}

}  // namespace

// Reads the text as digits * 2^bin * 10^scale and evaluates that twice, for units and for
// thousandths. "1.5Gi" gives digits 15, bin 30 and scale -1, so value is 15 * 2^30 / 10 =
// 1610612736. "100m" gives value 1, rounded up, and milli_value 100.
Result<Quantity> ParseQuantity(std::string_view text) {
  const auto bad = [] {
    return Fail(
        "quantities must match the regular expression "
        "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  U128 digits = 0;
  int fraction = 0, count = 0, dropped = 0;
  bool dot = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !dot) {
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    ++count;
    // Up to this limit digits * 10 + 9 still fits. A digit left out before the dot is made up for
    // by one power of ten in the scale.
    if (digits > kU128Max / 100) {
      // Past 36 digits the rest only moves the scale.
      if (!dot) ++dropped;
      continue;
    }
    digits = digits * 10 + static_cast<U128>(c - '0');
    if (dot) ++fraction;
  }
  if (count == 0) return bad();
  const std::string_view suffix = text.substr(i);
  int bin = 0, exp10 = 0;
  static const std::pair<std::string_view, int> kBinary[] = {{"Ki", 10}, {"Mi", 20}, {"Gi", 30},
                                                             {"Ti", 40}, {"Pi", 50}, {"Ei", 60}};
  static const std::pair<std::string_view, int> kDecimal[] = {
      {"", 0},  {"n", -9}, {"u", -6}, {"m", -3}, {"k", 3},
      {"M", 6}, {"G", 9},  {"T", 12}, {"P", 15}, {"E", 18}};
  // The whole suffix is compared, so "M" and "Mi" stay apart and "" stands for a plain number. "E"
  // alone is 10^18, while "E3" matches no entry and is read below as an exponent.
  bool known = false;
  for (const auto& [s, b] : kBinary) {
    if (suffix == s) known = true, bin = b;
  }
  for (const auto& [s, d] : kDecimal) {
    if (suffix == s) known = true, exp10 = d;
  }
  if (!known) {
    if (suffix.size() < 2 || (suffix[0] != 'e' && suffix[0] != 'E')) return bad();
    size_t j = 1;
    bool neg_exp = false;
    if (suffix[j] == '+' || suffix[j] == '-') neg_exp = suffix[j++] == '-';
    if (j == suffix.size() || suffix.size() - j > 4) return bad();
    int e = 0;
    for (; j < suffix.size(); ++j) {
      if (suffix[j] < '0' || suffix[j] > '9') return bad();
      e = e * 10 + (suffix[j] - '0');
    }
    exp10 = neg_exp ? -e : e;
  }
  const int scale = exp10 - fraction + dropped;
  // Each field is held to int64 on its own: for "1E" value is exactly 10^18, while milli_value
  // would be 10^21 and becomes the maximum.
  return Quantity{.value = Scaled(digits, bin, scale, negative),
                  .milli_value = Scaled(digits, bin, scale + 3, negative)};
}

}  // namespace zelk::pkg::k8s
