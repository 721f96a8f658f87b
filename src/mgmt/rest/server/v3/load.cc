// POST /v3/plugins: loading plugins from an uploaded file, a file on this host or the address of
// a plugin that already runs elsewhere.
//
// A file is run up to three times (no argument, "{}", "--plugin-api-v2"); the one handshake line
// each run prints tells whether the program speaks plugin API v1 or v2, and each recognized
// plugin goes to the manager of its task version. The file lives meanwhile in a folder of its own
// (mkdtemp) inside `UploadedFileTempDir`, which must belong to the daemon's user and be writable
// by nobody else, and is removed with that folder when the request ends.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/plugin/executable_plugin.h"
#include "core/plugin/key.h"
#include "core/plugin/types.h"
#include "core/requested_plugin.h"
#include "mgmt/rest/api/form.h"
#include "mgmt/rest/api/plugins.h"
#include "mgmt/rest/server/v3/api.h"
#include "mgmt/rest/server/v3/internal.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/httpget/httpget.h"
#include "pkg/json/writer.h"
#include "pkg/netutil/url.h"
#include "pkg/paths/paths.h"
#include "pkg/psigning/psigning.h"
#include "pkg/recovery/recovery.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"

namespace zelk::mgmt::rest::server::v3 {

using core::plugin::PluginType;
using scheduler::workflow::TaskVersion;

namespace {

// Asks a plugin's run time for its fullest crash report; plugin control gives its plugins the
// same entry.
constexpr std::string_view kCrashReportEnv = "ZELK_TRACEBACK=crash";
// The most bytes of a remote plugin's handshake document.
constexpr size_t kMaxRemoteHandshake = 1 << 20;
// Form values are small: paths and an address.
constexpr int64_t kMaxFormValues = 10 << 20;

constexpr std::string_view kValueFields =
    "invalid parameter (proper parameters: remote_plugin_uri, plugin_data,plugin_cert, "
    "plugin_key, ca_cert)";
constexpr std::string_view kFileFields =
    "invalid parameter (proper parameters: plugin_gpg, plugin_data)";

struct requestedPlugin {
  core::RequestedPlugin rp;
  std::string name;
  PluginType type = PluginType::kCollector;
  pkg::semverutil::Version version;
};

// Task version to plugin key to request.
using RequestedSet = std::map<TaskVersion, std::map<std::string, requestedPlugin>>;

struct Recognized {
  requestedPlugin plugin;
  TaskVersion version = TaskVersion::kUnknown;
};

// The answer a failed step gives.
struct Refusal {
  int status;
  std::string text;
};

// The member of `obj` named `key` without regard to case; null when there is none.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &it.value();
    }
  }
  return nullptr;
}

// A JSON value in its plain text form: a text's content, any other value as JSON.
std::string PlainText(const nlohmann::json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

Result<std::string> TextMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string())
    return Failf("json: cannot unmarshal {} into field {} of type string", v->type_name(), key);
  return v->get<std::string>();
}

Result<int64_t> IntMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return int64_t{0};
  if (!v->is_number_integer()) {
    return Failf("json: cannot unmarshal {} into field {} of type int", v->type_name(), key);
  }
  return v->get<int64_t>();
}

Result<bool> BoolMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) {
    return Failf("json: cannot unmarshal {} into field {} of type bool", v->type_name(), key);
  }
  return v->get<bool>();
}

// Reads a handshake line and makes the request of the plugin it announces.
Result<Recognized> recognizePluginByResponseMeta(const std::string& raw, const std::string& path,
                                                 std::string bytes, const pkg::log::Entry& lg) {
  struct Probe {
    nlohmann::json meta, plugin, grpc;
  } probe;
  Result<void> decoded = [&]() -> Result<void> {
    nlohmann::json doc = nlohmann::json::parse(raw, nullptr, false);
    if (doc.is_discarded()) return Failf("invalid character in plugin meta response");
    if (!doc.is_object())
      return Failf("json: cannot unmarshal {} into a handshake", doc.type_name());
    if (const auto* m = Member(doc, "Meta")) probe.meta = *m;
    if (const auto* p = Member(doc, "Plugin")) probe.plugin = *p;
    if (const auto* g = Member(doc, "GRPC")) probe.grpc = *g;
    if (const auto* v = Member(probe.plugin, "Version"); v != nullptr && !v->is_null()) {
      if (!v->is_string())
        return Failf("json: cannot unmarshal {} into Plugin.Version", v->type_name());
      if (auto sv = pkg::semverutil::Parse(v->get<std::string>()); !sv)
        return Unexpected(sv.error());
    }
    return {};
  }();
  if (!decoded) {
    lg.WithError(decoded.error()).Debug("Cannot read RPC version from plugin meta response");
    return Unexpected(decoded.error());
  }
  const std::string rpc_text = PlainText(Member(probe.meta, "RPCVersion"));
  auto rpc = pkg::semverutil::FromString(rpc_text);
  if (!rpc) {
    lg.WithError(rpc.error()).With("RPCVersion", rpc_text).Debug("Cannot parse RPCVersion");
    return Unexpected(rpc.error());
  }
  auto rp = core::RequestedPluginWithMetaFactory().Create(path, raw, std::move(bytes));
  if (!rp) {
    lg.WithError(rp.error()).Debug("Cannot create requested plugin");
    return Unexpected(rp.error());
  }
  Recognized out;
  const nlohmann::json* section = nullptr;
  bool tls = false;
  if (rpc->major == 1) {
    out.version = TaskVersion::kPluginsV1;
    section = &probe.meta;
    out.plugin.version = pkg::semverutil::FromString(PlainText(Member(probe.meta, "Version")))
                             .value_or(pkg::semverutil::Version{});
    auto t = BoolMember(probe.meta, "TLSEnabled");
    if (!t) return Unexpected(t.error());
    tls = *t;
  } else if (rpc->major == 2) {
    out.version = TaskVersion::kPluginsV2;
    section = &probe.plugin;
    out.plugin.version = pkg::semverutil::Parse(PlainText(Member(probe.plugin, "Version")))
                             .value_or(pkg::semverutil::Version{});
    auto t = BoolMember(probe.grpc, "TLSEnabled");
    if (!t) return Unexpected(t.error());
    tls = *t;
  } else {
    Error err(fmt::format("invalid plugin RPCVersion: {}", rpc->String()));
    lg.WithError(err).Debug("Cannot handle plugin");
    return Unexpected(err);
  }
  auto name = TextMember(*section, "Name");
  if (!name) return Unexpected(name.error());
  auto type = IntMember(*section, "Type");
  if (!type) return Unexpected(type.error());
  out.plugin.name = *name;
  out.plugin.type = static_cast<PluginType>(*type);
  rp->SetTLSEnabled(tls);
  out.plugin.rp = std::move(*rp);
  lg.Infof("Plugin is compatible with {} plugin API version",
           scheduler::workflow::String(out.version));
  return out;
}

void AddRequested(RequestedSet& set, Recognized rec, core::plugin::RuntimeKind runtime,
                  const pkg::log::Entry& lg) {
  const std::string key =
      core::plugin::PluginKey(rec.plugin.type, pkg::fileutils::SanitizeFilename(rec.plugin.name),
                              rec.plugin.version, runtime)
          .String();
  auto& table = set[rec.version];
  if (table.contains(key)) {
    lg.With("plugin-key", key).Info("Plugin already set for loading");
    return;
  }
  table.emplace(key, std::move(rec.plugin));
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  core::CheckSum sum{};
  std::copy_n(md, std::min<size_t>(len, sum.size()), sum.begin());
  return core::HexCheckSum(sum);
}

// The working folder must be the daemon's own: a folder others can write to would let them swap
// the file between the checks and the runs.
Result<void> CheckTempDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Unexpected(pkg::paths::PathError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Failf("uploaded_file_temp_dir {} is not a folder", dir);
  if (st.st_uid != ::geteuid()) {
    return Failf("uploaded_file_temp_dir {} does not belong to the daemon's user", dir);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Failf("uploaded_file_temp_dir {} is writable by others", dir);
  }
  return {};
}

// A folder of one load, removed with everything in it when the load ends.
class PrivateDir {
 public:
  ~PrivateDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Result<void> Make(const std::string& parent) {
    std::string templ = pkg::paths::Join(parent, "load-XXXXXX");
    if (::mkdtemp(templ.data()) == nullptr) {
      return Unexpected(pkg::paths::PathError("mkdtemp", templ, errno));
    }
    path_ = std::move(templ);
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Result<void> WriteNewFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return Unexpected(pkg::paths::PathError("open", path, errno));
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Unexpected(pkg::paths::PathError("write", path, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Unexpected(pkg::paths::PathError("close", path, errno));
  return {};
}

// Reads a named plugin file: the whole file, or a refusal when it is longer than `limit`.
std::optional<Refusal> ReadPluginFile(const std::string& path, int64_t limit, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Refusal{400, pkg::paths::PathError("open", path, errno).Text()};
  char buf[4096];
  std::optional<Refusal> refused;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      refused = Refusal{400, pkg::paths::PathError("read", path, errno).Text()};
      break;
    }
    if (n == 0) break;
    if (limit > 0 && static_cast<int64_t>(out.size()) + n > limit) {
      refused = Refusal{413, fmt::format("plugin file {} is larger than max_uploaded_file_size "
                                         "({} bytes)",
                                         path, limit)};
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    pkg::log::Entry()
        .With("_module", "rest")
        .With("api", "v3")
        .With("function", "handlePluginLoad")
        .WithError(pkg::paths::PathError("close", path, errno))
        .Error("deferred closing failed");
  }
  return refused;
}

// Whether the whitelist admits `path` (links resolved), or why not.
std::optional<Refusal> CheckWhitelist(const std::vector<std::string>& whitelist,
                                      const std::string& path, std::string& resolved) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return Refusal{400, pkg::paths::PathError("lstat", path, errno).Text()};
  }
  resolved = buf;
  if (whitelist.empty()) return std::nullopt;
  for (const auto& folder : whitelist) {
    if (::realpath(folder.c_str(), buf) == nullptr) {
      return Refusal{400, pkg::paths::PathError("lstat", folder, errno).Text()};
    }
    auto rel = pkg::paths::Rel(buf, resolved);
    if (rel && rel->find("..") == std::string::npos) return std::nullopt;
  }
  return Refusal{403, "cannot load plugin from a given location"};
}

// GET of a remote plugin's handshake: http(s) only, bounded in time and size.
Result<std::string> GetRemoteHandshake(const pkg::netutil::Url& url, std::string_view text,
                                       std::chrono::nanoseconds timeout) {
  (void)url;
  auto got = pkg::httpget::Get(std::string(text), timeout, kMaxRemoteHandshake);
  if (!got) {
    switch (got.error().kind) {
      case pkg::httpget::FailureKind::kNoHandle:
        return Failf("Get \"{}\": cannot make an HTTP request", text);
      case pkg::httpget::FailureKind::kTooLarge:
        return Failf("Get \"{}\": the handshake is larger than {} bytes", text,
                     kMaxRemoteHandshake);
      case pkg::httpget::FailureKind::kTransfer:
        break;
    }
    return Failf("Get \"{}\": {}", text, got.error().message);
  }
  return std::move(got->body);
}

struct ProbeReport {
  std::optional<Error> err;
  // The program ended by itself, with an exit status, before it printed a handshake.
  bool ended = false;
  std::string line;
};

// What one run of the file gave: its first JSON line, or why not.
struct ProbeOutcome {
  std::optional<std::string> line;
  // A program that does not speak the probe's arguments ends without a handshake: that is the
  // probe's answer, not a failure, as long as another probe recognizes the plugin.
  std::optional<Error> ended;
};

// Whether a failed run ended because the program exited by itself (any exit status) rather than
// because it could not start, was killed at the time-out or died of a signal.
bool EndedByItself(const core::plugin::ExecutablePlugin& p) {
  auto [exited, err] = p.Exited();
  return exited && (!err || err->Kind() == core::plugin::kExitStatusKind);
}

// One run of the file: the first JSON line it prints, or nothing (a failure is logged; an end of
// the program's own is handed back).
ProbeOutcome RunProbe(const std::string& file, const std::vector<std::string>& args,
                      std::chrono::nanoseconds timeout, const pkg::log::Entry& lg) {
  std::vector<std::string> argv{file};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ep =
      core::plugin::NewExecutablePluginWithEnv(std::move(argv), {std::string(kCrashReportEnv)});
  if (!ep) {
    lg.WithError(ep.error()).Warn("Cannot create executable plugin");
    return {};
  }
  std::shared_ptr<core::plugin::ExecutablePlugin> plugin(std::move(*ep));
  // A probe only reads what the program prints: however it ends is no failure of the process.
  plugin->ExpectExit();
  pkg::sync::Channel<ProbeReport> report(1);
  // The reader owns the process: it is killed by Run's own time-out even when nobody waits.
  pkg::recovery::GoDetached("v3-probe-reader", lg, [plugin, report, timeout, lg] {
    std::string line;
    auto ran = plugin->Run(
        timeout,
        [&line](std::string_view l) -> Result<> {
          line = std::string(l);
          return {};
        },
        false);
    if (!ran) {
      const bool ended = EndedByItself(*plugin);
      if (!ended) lg.WithError(ran.error()).Warn("running plugin failed");
      report.TrySend(ProbeReport{ran.error(), ended, ""});
      return;
    }
    if (auto killed = plugin->Kill(); !killed) {
      lg.WithError(killed.error()).Warn("killing plugin failed");
      report.TrySend(ProbeReport{killed.error(), false, ""});
      return;
    }
    report.TrySend(ProbeReport{std::nullopt, false, std::move(line)});
  });
  std::optional<ProbeReport> got;
  if (pkg::sync::Select().Recv(report, &got).After(timeout).Run() != 0 || !got) {
    lg.Warn("Timed out waiting for plugin metadata");
    return {};
  }
  if (got->err && got->ended) {
    lg.WithError(*got->err).Debug("Plugin ended without answering the probe");
    return {.line = std::nullopt, .ended = *got->err};
  }
  if (got->err) {
    lg.WithError(*got->err).Warn("Plugin errored");
    return {};
  }
  return {.line = std::move(got->line), .ended = std::nullopt};
}

void WriteLoadResult(pkg::json::Writer& jw, TaskVersion version,
                     const std::shared_ptr<core::CatalogedPlugin>& p) {
  jw.BeginObject();
  jw.Field("plugin_api_version", scheduler::workflow::String(version));
  if (p) {
    jw.Key("loaded_plugin");
    if (version == TaskVersion::kPluginsV1) {
      const auto loaded = p->LoadedTimestamp();
      jw.BeginObject()
          .Field("name", p->Name())
          .Field("version", p->Version().String())
          .Field("type", p->TypeName())
          .Field("signed", p->IsSigned())
          .Field("status", p->Status())
          .Field("loaded_timestamp", loaded ? UnixSeconds(*loaded) : int64_t{0})
          .Field("href", "")
          .EndObject();
    } else if (const auto* rec = dynamic_cast<const api::PluginRecord*>(p.get())) {
      rec->WriteJson(jw);
    } else {
      jw.BeginObject()
          .Field("name", p->Name())
          .Field("version", p->Version().String())
          .Field("type", p->TypeName())
          .Field("state", p->Status())
          .EndObject();
    }
  }
  jw.EndObject();
}

}  // namespace

void apiV3::handlePluginLoad(api::ResponseWriter& w, api::Request& r, const api::Params&) {
  const pkg::log::Entry lg = lg_.With("handler", "handlePluginLoad");
  // Up to three runs of the plugin, each up to the load time-out.
  w.LiftWriteLimit();
  auto refuse = [&](int status, std::string_view text) { writeError(w, text, status); };
  auto refuseError = [&](const Error& e) {
    const bool too_large = e.Is(api::PartTooLarge()) || e.Is(api::BodyTooLarge());
    refuse(too_large ? 413 : 400, e.Text());
  };

  // 1. The form.
  api::MultipartForm form;
  if (auto parsed = api::ReadMultipartForm(
          r, {.max_part_bytes = config_.UploadedFileSizeLimit, .max_value_bytes = kMaxFormValues});
      parsed) {
    form = std::move(*parsed);
  } else if (parsed.error().Is(api::NotMultipart())) {
    auto mt = api::ParseMediaType(r.Headers().Get("Content-Type"));
    if (mt && mt->type == "application/x-www-form-urlencoded") {
      auto values = api::ReadURLEncodedBody(r, kMaxFormValues);
      if (!values) {
        refuseError(values.error());
        return;
      }
      form.values = std::move(*values);
    }
  } else {
    refuseError(parsed.error());
    return;
  }

  // 2. The values: only the first of each field counts.
  std::string plugin_bytes;
  std::string cert_path, key_path, ca_path;
  RequestedSet requested;
  std::vector<std::string> seen;
  for (const auto& [field, first_value] : form.values.Entries()) {
    if (std::find(seen.begin(), seen.end(), field) != seen.end()) continue;
    seen.push_back(field);
    const std::string value(form.values.Get(field));
    if (field == "ca_certs" || field == "plugin_key" || field == "plugin_cert") {
      struct stat st {};
      if (::stat(value.c_str(), &st) != 0 && errno == ENOENT) {
        refuse(500, pkg::paths::PathError("stat", value, ENOENT).Text());
        return;
      }
      (field == "ca_certs" ? ca_path : field == "plugin_key" ? key_path : cert_path) = value;
    } else if (field == "plugin_data") {
      std::string resolved;
      if (auto no = CheckWhitelist(config_.PluginLoadLocalWhitelist, value, resolved)) {
        refuse(no->status, no->text);
        return;
      }
      plugin_bytes.clear();
      if (auto no = ReadPluginFile(resolved, config_.UploadedFileSizeLimit, plugin_bytes)) {
        refuse(no->status, no->text);
        return;
      }
    } else if (field == "remote_plugin_uri") {
      auto url = pkg::netutil::Parse(value);
      if (!url) {
        refuse(400, url.error().Text());
        return;
      }
      if (url->scheme != "http" && url->scheme != "https") {
        refuse(400, fmt::format("remote_plugin_uri must be an http or https address: {}", value));
        return;
      }
      auto body = GetRemoteHandshake(*url, value, config_.PluginLoadTimeout);
      if (!body) {
        refuse(400, body.error().Text());
        return;
      }
      std::string raw = *body;
      if (nlohmann::json::parse(raw, nullptr, false).is_discarded()) {
        lg.With("error", "invalid character in the remote handshake")
            .Error("error during json unmarshal");
        raw.clear();
      }
      if (auto rec = recognizePluginByResponseMeta(raw, value, "", lg); rec) {
        AddRequested(requested, std::move(*rec), core::plugin::RuntimeKind::kRemote, lg);
      } else {
        lg.WithError(rec.error()).Warn("Cannot recognize/create requested plugin");
      }
    } else {
      refuse(400, kValueFields);
      return;
    }
  }

  // 3. TLS for the plugin when the whole set was named.
  const bool tls = !cert_path.empty() && !key_path.empty() && !ca_path.empty();

  // 4. The files: only the first of each field counts.
  std::string signature;
  seen.clear();
  for (const auto& f : form.files) {
    if (std::find(seen.begin(), seen.end(), f.field) != seen.end()) continue;
    seen.push_back(f.field);
    if (f.field == "plugin_gpg") {
      signature = f.content;
    } else if (f.field == "plugin_data") {
      plugin_bytes = f.content;
    } else {
      refuse(400, kFileFields);
      return;
    }
  }

  // 5. Run the file.
  PrivateDir work;
  std::string digest;
  std::string file;
  if (!plugin_bytes.empty()) {
    const std::string& dir = config_.UploadedFileTempDir;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) {
        refuse(400, pkg::paths::PathError("mkdir", dir, ec.value()).Text());
        return;
      }
      ::chmod(dir.c_str(), 0700);
    }
    if (auto ok = CheckTempDir(dir); !ok) {
      refuse(500, ok.error().Text());
      return;
    }
    if (auto made = work.Make(dir); !made) {
      refuse(500, made.error().Text());
      return;
    }
    digest = Sha256Hex(plugin_bytes);
    file = pkg::paths::Join(work.path(), digest);
    if (auto wrote = WriteNewFile(file, plugin_bytes); !wrote) {
      refuse(500, wrote.error().Text());
      return;
    }
    if (auto v2 = pluginManager(TaskVersion::kPluginsV2); v2 && v2->PluginTrustLevel() == 1) {
      pkg::psigning::SigningManager signing(v2->KeyringFiles(), lg);
      if (auto ok = signing.ValidateSignature(file, signature); !ok) {
        refuse(400, ok.error().Text());
        return;
      }
    }
    const std::vector<std::pair<TaskVersion, std::vector<std::string>>> probes = {
        {TaskVersion::kUnknown, {}},
        {TaskVersion::kPluginsV1, {"{}"}},
        {TaskVersion::kPluginsV2, {"--plugin-api-v2"}},
    };
    // The probes that ended by themselves: failures only when no probe recognized a plugin.
    std::vector<std::pair<pkg::log::Entry, Error>> ended;
    bool recognized = false;
    for (const auto& [probe_version, probe_args] : probes) {
      const pkg::log::Entry plg =
          lg.With("plugin-api-version", scheduler::workflow::String(probe_version));
      std::vector<std::string> args = probe_args;
      if (tls) {
        args.insert(args.end(), {"--cert-path", cert_path, "--key-path", key_path,
                                 "--root-cert-paths", ca_path, "--tls"});
      }
      ProbeOutcome probe = RunProbe(file, args, config_.PluginLoadTimeout, plg);
      if (probe.ended) ended.emplace_back(plg, std::move(*probe.ended));
      if (!probe.line) continue;
      if (auto rec = recognizePluginByResponseMeta(*probe.line, file, plugin_bytes, plg); rec) {
        recognized = true;
        AddRequested(requested, std::move(*rec), core::plugin::RuntimeKind::kLocal, plg);
      } else {
        plg.WithError(rec.error()).Debug("Cannot recognize/create requested plugin");
      }
    }
    if (!recognized) {
      for (const auto& [plg, err] : ended) plg.WithError(err).Warn("Plugin errored");
    }
  }

  if (requested.empty()) {
    // Nothing to load is no success.
    refuse(400, "no plugin could be recognized in the request");
    return;
  }

  // 6. Load each recognized plugin into the manager of its task version.
  std::vector<std::pair<TaskVersion, std::shared_ptr<core::CatalogedPlugin>>> results;
  std::vector<std::string> failures;
  for (auto& [version, table] : requested) {
    for (auto& [key, p] : table) {
      if (!signature.empty()) p.rp.SetSignature(signature);
      if (tls != p.rp.TLSEnabled()) {
        refuse(409, "gRPC TLS setup failure");
        return;
      }
      if (tls) {
        p.rp.SetCertPath(cert_path);
        p.rp.SetKeyPath(key_path);
        p.rp.SetCACertPaths(ca_path);
      }
      if (!plugin_bytes.empty() && !p.rp.Uri()) {
        auto details = p.rp.Details();
        if (!details) {
          refuse(400, details.error() ? details.error()->Error() : "cannot read plugin details");
          return;
        }
        if (core::HexCheckSum((*details)->CheckSum) != digest) {
          refuse(409, "file has changed");
          return;
        }
      }
      lg.Infof("Loading plugin (as {})", scheduler::workflow::String(version));
      std::shared_ptr<core::CatalogedPlugin> loaded;
      std::optional<std::string> failed;
      auto manager = pluginManager(version);
      if (!manager) {
        failed = fmt::format("no plugin manager serves {} plugins",
                             scheduler::workflow::String(version));
      } else if (auto got = manager->SaveAndLoad(p.name, p.type, p.version, std::move(p.rp)); got) {
        loaded = *got;
      } else {
        failed = got.error() ? got.error()->Error() : "unknown failure";
      }
      if (failed) {
        lg_.With("error", *failed)
            .With("task-version", scheduler::workflow::String(version))
            .With("requested-plugin-index", key)
            .Warn("Loading plugin failed");
        failures.push_back(std::move(*failed));
        continue;
      }
      results.emplace_back(version, loaded);
    }
  }

  // 7. The answer.
  if (!failures.empty()) {
    refuse(500, failures.size() == 1 ? failures[0] : fmt::format("[{}]", fmt::join(failures, " ")));
    return;
  }
  writeResponse(w, 201, [&](pkg::json::Writer& jw) {
    jw.BeginArray();
    for (const auto& [version, p] : results) WriteLoadResult(jw, version, p);
    jw.EndArray();
  });
}

}  // namespace zelk::mgmt::rest::server::v3
