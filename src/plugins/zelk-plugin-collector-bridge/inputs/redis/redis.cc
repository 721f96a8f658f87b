/*
 * Polls Redis servers and turns their INFO text into measurements. Init parses the configured
 * addresses into servers_ and builds one TLS context that the tcp entries share; Gather then
 * visits the servers in turn, and GatherServer dials, authenticates, asks for INFO and passes the
 * text to ReportInfo. No connection outlives a gather, so a restarted server needs no special
 * handling. A failing server becomes an error in the accumulator, while unusable settings fail
 * Init itself.
 */
#include "plugins/zelk-plugin-collector-bridge/inputs/redis/redis.h"

#include <charconv>

#include "pkg/netutil/netutil.h"
#include "pkg/netutil/url.h"

namespace zelk::plugins::bridge::inputs::redis {

using namespace std::chrono_literals;

const toml::Type& TomlType(toml::Tag<Settings>) {
  static const toml::Type& t = toml::Record<Settings>("redis.Redis")
                                   .Field("Servers", &Settings::servers, {.toml = "servers"})
                                   .Field("Password", &Settings::password, {.toml = "password"})
                                   .Embed(&Settings::tls)
                                   .Done();
  return t;
}

Result<Server> ParseServer(std::string_view text, const std::string& default_password) {
  std::string raw(text);
  if (raw.find("://") == std::string::npos) raw = "tcp://" + raw;
  auto u = pkg::netutil::Parse(raw);
  if (!u) {
    // The text itself is not quoted, since it may contain a password.
    return Fail("unable to parse server address: the address is not a URL");
  }
  Server s;
  s.password = default_password;
  if (u->user && u->user->has_password) s.password = u->user->password;
  // The socket path doubles as the host, and port stays empty, so GatherServer sets no port tag.
  if (u->scheme == "unix") {
    s.address = {"unix", u->path};
    s.host = u->path;
    s.shown = "unix://" + u->path;
    return s;
  }
  if (u->scheme != "tcp") {
    return Fail(fmt::format("unable to parse server address: unknown scheme {}", u->scheme));
  }
  s.host = u->Hostname();
  s.port = u->Port().empty() ? "6379" : u->Port();
  if (s.host.empty()) return Fail("unable to parse server address: no host");
  s.address = {"tcp", pkg::netutil::JoinHostPort(s.host, s.port)};
  s.shown = "tcp://" + s.address.address;
  return s;
}

namespace {

// The whole text has to be a number. from_chars alone would accept the front of "7.0.15"; the end
// check here and in ParseDouble rejects it, so a version string yields no field.
bool ParseInt(std::string_view s, int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}
bool ParseDouble(std::string_view s, double& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "keys=1,expires=0,avg_ttl=0" as numeric fields.
Fields SubFields(std::string_view text) {
  // Integers are tried first: calls=7 becomes the int64 7, while usec_per_call=3.00 stops at the
  // point and falls through to the double 3.0. Pieces without an equals sign or a number are
  // dropped.
  Fields f;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view kv = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(kv.substr(0, eq));
    const std::string_view v = kv.substr(eq + 1);
    int64_t i = 0;
    double d = 0;
    if (ParseInt(v, i)) {
      f[key] = i;
    } else if (ParseDouble(v, d)) {
      f[key] = d;
    }
  }
  return f;
}

}  // namespace

// Keyspace and command entries wait in subs until the text is used up, because the role line adds
// a tag they must carry wherever it stands.
void ReportInfo(std::string_view info, Tags tags, Accumulator& acc) {
  Fields fields;
  struct Sub {
    std::string name;
    std::string tag_key;
    std::string tag_value;
    Fields fields;
  };
  std::vector<Sub> subs;
  while (!info.empty()) {
    const size_t nl = info.find('\n');
    std::string_view line = info.substr(0, nl);
    info = nl == std::string_view::npos ? std::string_view{} : info.substr(nl + 1);
    // INFO lines end in CR LF; a CR left on would make each number fail its end check.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(line.substr(0, colon));
    const std::string_view value = line.substr(colon + 1);
    if (key == "role") {
      tags["replication_role"] = std::string(value);
      continue;
    }
    // Needs digits only after "db": db0 is a database, while any other key starting with db goes
    // on to the checks below.
    if (key.starts_with("db") && key.size() > 2 &&
        key.find_first_not_of("0123456789", 2) == std::string::npos) {
      subs.push_back({"redis_keyspace", "database", key, SubFields(value)});
      continue;
    }
    if (key.starts_with("cmdstat_")) {
      Fields f = SubFields(value);
      Fields kept;
      // Limits the entry to three values, so rejected_calls and failed_calls, for example, are
      // left out.
      for (const char* k : {"calls", "usec", "usec_per_call"}) {
        if (auto it = f.find(k); it != f.end()) kept[k] = it->second;
      }
      // "cmdstat_" has 8 characters, so "cmdstat_get" is tagged "get".
      subs.push_back({"redis_cmdstat", "command", key.substr(8), std::move(kept)});
      continue;
    }
    if (key == "uptime_in_seconds") key = "uptime";
    int64_t i = 0;
    double d = 0;
    if (ParseInt(value, i)) {
      fields[key] = i;
    } else if (ParseDouble(value, d)) {
      fields[key] = d;
    }
  }
  // Each entry gets its own copy of the tags; the original is moved away only in the last call,
  // which therefore has to stay after the loop.
  for (auto& s : subs) {
    Tags t = tags;
    t[s.tag_key] = s.tag_value;
    acc.AddFields(s.name, std::move(s.fields), std::move(t));
  }
  acc.AddFields("redis", std::move(fields), std::move(tags));
}

Result<void> Redis::Init() {
  std::vector<std::string> servers = settings_.servers;
  if (servers.empty()) servers.push_back("tcp://localhost:6379");
  // Cleared first, so a repeated Init does not list servers twice or keep an old TLS context.
  servers_.clear();
  tls_.reset();
  const settings::ClientTLS& t = settings_.tls;
  if (!t.tls_ca.empty() || !t.tls_cert.empty() || !t.tls_key.empty() || t.insecure_skip_verify) {
    auto ctx = pkg::tlsdial::NewClientContext({.ca_file = t.tls_ca,
                                               .cert_file = t.tls_cert,
                                               .key_file = t.tls_key,
                                               .insecure_skip_verify = t.insecure_skip_verify});
    if (!ctx) return std::unexpected(ctx.error());
    tls_ = std::move(*ctx);
    if (t.insecure_skip_verify && log_) {
      log_->Warn("insecure_skip_verify is on: the servers' certificates are not verified");
    }
  }
  for (const auto& text : servers) {
    auto s = ParseServer(text, settings_.password);
    if (!s) return std::unexpected(s.error());
    // Unix sockets stay without TLS even when it is configured.
    if (s->address.network == "tcp") s->address.tls = tls_;
    servers_.push_back(std::move(*s));
  }
  return {};
}

Result<void> Redis::Gather(Accumulator& acc) {
  // Covers a gather without a prior Init. Init puts in a localhost default when no server is
  // configured, so success leaves at least one entry.
  if (servers_.empty()) {
    if (auto r = Init(); !r) return r;
  }
  for (const auto& s : servers_) {
    if (auto r = GatherServer(s, acc); !r) acc.AddError(r.error());
  }
  return {};
}

Result<void> Redis::GatherServer(const Server& s, Accumulator& acc) {
  auto conn = resp::Conn::Dial(s.address, 5000ms);
  if (!conn) return Fail(fmt::format("{}: {}", s.shown, conn.error().Text()));
  // Sent before INFO, because a server that requires a password refuses other commands until then.
  if (!s.password.empty()) {
    auto r = (*conn)->Command({"AUTH", s.password});
    if (!r) return Fail(fmt::format("{}: AUTH: {}", s.shown, r.error().Text()));
    // A refusal is a complete reply, so the command itself succeeded and the reply's kind has to
    // be checked separately.
    if (r->kind == resp::Reply::Kind::kError) {
      return Fail(fmt::format("{}: AUTH: {}", s.shown, r->text));
    }
  }
  auto info = (*conn)->Command({"INFO", "ALL"});
  if (!info) return Fail(fmt::format("{}: INFO: {}", s.shown, info.error().Text()));
  if (info->kind != resp::Reply::Kind::kBulk) {
    return Fail(
        fmt::format("{}: INFO: {}", s.shown,
                    info->kind == resp::Reply::Kind::kError ? info->text : "unexpected reply"));
  }
  Tags tags{{"server", s.host}};
  if (!s.port.empty()) tags["port"] = s.port;
  ReportInfo(info->text, std::move(tags), acc);
  return {};
}

}  // namespace zelk::plugins::bridge::inputs::redis
