/*
 * Turns a task's "timeout" and "endpoint" texts into client configurations, each with the creator
 * that its URL's scheme selects. Parse settles the global time-out first, then tries the endpoint
 * text as a list document and, if that fails, reads it line by line. Both ways end in AddEndpoint,
 * where a scheme is accepted or refused. The first endpoint that cannot be used fails the whole
 * call, so a caller gets the full list or an error. Errors about URLs pass through ParseURL, which
 * keeps passwords out of them.
 */
#include "plugins/zelk-plugin-collector-haproxy/haproxy/config/config.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "pkg/duration/duration.h"
#include "pkg/log/log.h"
#include "pkg/redact/redact.h"
#include "pkg/yaml/yaml.h"
#include "plugins/zelk-plugin-collector-haproxy/haproxy/client/mock/mock.h"
#include "plugins/zelk-plugin-collector-haproxy/haproxy/client/socket/socket.h"
#include "plugins/zelk-plugin-collector-haproxy/haproxy/client/uri/uri.h"

namespace zelk::plugins::haproxy::haproxy::config {
namespace {

using std::chrono::nanoseconds;

// The carriage return is included, so lines ending in CRLF read like the others.
constexpr std::string_view kSpace = " \t\n\v\f\r";

// The result is a view into the argument, whose text has to outlive it.
std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kSpace);
  // Blank text has no first character to start from, and substr would throw at npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string DurationText(nanoseconds d) { return pkg::duration::Format(d); }

// The URL reader's result; an error never shows the URL's password.
Result<pkg::netutil::Url> ParseURL(std::string_view raw) {
  auto url = pkg::netutil::Parse(raw);
  if (url) return url;
  const std::string masked = pkg::redact::MaskURLs(raw);
  // Masking changed nothing, so the error holds no password and can go out as it is.
  if (masked == raw) return url;
  std::string text = url.error().Text();
  const std::string quoted = fmt::format("\"{}\"", raw);
  for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at)) {
    text.replace(at, quoted.size(), fmt::format("\"{}\"", masked));
    // Steps over the masked text and its two quotes, so the search moves on and the loop ends.
    at += masked.size() + 2;
  }
  return Fail(std::move(text));
}

// One entry of the list document.
struct endpointConfig {
  std::string Endpoint;
  std::string Username;
  std::string Password;
  // Zero means that the entry has no time-out of its own; Parse replaces values below one
  // nanosecond.
  nanoseconds Timeout{0};
};

// A text field of an entry: a scalar in its written form; null and absent are empty.
Result<std::string> TextField(const nlohmann::json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  // An unquoted password such as 1234 arrives as a number and is taken as the text "1234".
  if (it->is_primitive()) return it->dump();
  return Failf("yaml: cannot unmarshal a list or mapping into the text field {}", key);
}

// The list document: a mapping whose "list" holds entries. Anything else (a plain URL, lines of
// URLs, a time-out that is no duration text) fails, and the older form is read instead.
Result<std::vector<endpointConfig>> ReadListDocument(std::string_view text) {
  auto doc = pkg::yaml::ToJSON(text);
  if (!doc) return std::unexpected(doc.error());
  std::vector<endpointConfig> out;
  // An empty text reads as null. It is a valid document without endpoints, so the line form is not
  // tried.
  if (doc->is_null()) return out;
  // A single URL is a plain YAML scalar, so it fails here and is read as a line instead.
  if (!doc->is_object()) return Fail("yaml: the endpoints document is not a mapping");
  const auto list = doc->find("list");
  if (list == doc->end() || list->is_null()) return out;
  if (!list->is_array()) return Fail("yaml: list is not a sequence of endpoints");
  for (const nlohmann::json& entry : *list) {
    if (entry.is_null()) {
      // An empty entry is kept and not skipped. Its empty URL has no scheme, so AddEndpoint later
      // refuses it.
      out.emplace_back();
      continue;
    }
    if (!entry.is_object()) return Fail("yaml: an entry of list is not a mapping");
    endpointConfig ep;
    for (auto [key, field] :
         {std::pair{"endpoint", &ep.Endpoint}, std::pair{"username", &ep.Username},
          std::pair{"password", &ep.Password}}) {
      auto v = TextField(entry, key);
      if (!v) return std::unexpected(v.error());
      *field = std::move(*v);
    }
    if (const auto t = entry.find("timeout"); t != entry.end() && !t->is_null()) {
      // A bare number such as 3 has no unit and fails the document. The line form then reads
      // "list:" as a URL, and the caller sees "unsupported endpoint scheme: 'list'".
      if (!t->is_string()) return Fail("yaml: timeout is not a duration text");
      auto d = pkg::duration::Parse(t->get<std::string>());
      if (!d) return std::unexpected(d.error());
      ep.Timeout = nanoseconds(*d);
    }
    out.push_back(std::move(ep));
  }
  return out;
}

pkg::log::Entry Log() { return pkg::log::Entry().With("module", "haproxy"); }

}  // namespace

Result<void> CollectorConfig::AddEndpoint(pkg::netutil::Url url, nanoseconds timeout) {
  std::shared_ptr<const client::HAProxyAPIClientCreator> factory;
  // The comparison is with lower case; the URL reader has already lowered a scheme such as "HTTP".
  if (url.scheme == "http" || url.scheme == "https") {
    factory = client::uri::NewCreator();
  } else if (url.scheme == "unix") {
    factory = client::socket::NewCreator();
  } else if (url.scheme == "mock") {
    factory = client::mock::NewCreator();
  } else {
    return Failf("unsupported endpoint scheme: '{}'", url.scheme);
  }
  // Reached only with a known scheme, so a refused endpoint leaves Clients as it was.
  Clients.push_back({std::move(url), timeout, std::move(factory)});
  return {};
}

plugin::ConfigPolicy Policy() {
  // Both defaults come from the header's constants, so the announced values and those Parse falls
  // back to stay the same.
  plugin::ConfigPolicy policy = plugin::NewConfigPolicy();
  (void)policy.AddNewStringRule({"haproxy"}, "endpoint", true,
                                plugin::SetDefaultString(std::string(kDefaultEndpoint)));
  (void)policy.AddNewStringRule({"haproxy"}, "timeout", false,
                                plugin::SetDefaultString(DurationText(kDefaultTimeout)));
  return policy;
}

Result<std::vector<client::Config>> Parse(const plugin::Config& cfg) {
  const pkg::log::Entry lg = Log().With("function", "Parse");

  nanoseconds global = kDefaultTimeout;
  // Records that a time-out text was given, not that it was usable: after "0s" it is set while
  // global remains 5s. Entries without a time-out then log that they take the global value.
  std::optional<std::string> global_text;
  // A time-out that is missing or is no string is not an error; the default stays in force.
  if (auto t = cfg.GetString("timeout"); !t) {
    lg.With("block", "timeout").WithError(t.error()).Debug("");
  } else if (!t->empty()) {
    global_text = *t;
    auto d = pkg::duration::Parse(*t);
    if (!d) {
      lg.With("block", "TimeoutKey/Parse").WithError(d.error()).Error("");
      return std::unexpected(d.error());
    }
    // Zero and negative durations read correctly but cannot be used, so they fall back to the
    // default, while unreadable text above fails the call.
    if (*d < 1) {
      lg.With("timeout", DurationText(nanoseconds(*d)))
          .With("default-timeout", DurationText(kDefaultTimeout))
          .Info("Invalid timeout, falling back to using default value");
    } else {
      global = nanoseconds(*d);
    }
  }

  auto text = cfg.GetString("endpoint");
  if (!text) {
    lg.With("block", "endpoint").WithError(text.error()).Error("");
    return std::unexpected(text.error());
  }

  CollectorConfig conf;
  auto entries = ReadListDocument(*text);
  if (!entries) {
    lg.WithError(entries.error())
        .Info(
            "Failed unmarshaling embedded-YAML endpoints data, falling back to the old config "
            "syntax...");
    // Trimming the whole text first drops the final newline, which would otherwise give one more,
    // empty line. A blank line in the middle remains and fails for its missing scheme.
    const std::string_view all = Trim(*text);
    // For "a\nb", of length 3, the lines are [0,1) and [2,3); start then becomes 4, past the size,
    // and the loop ends.
    for (size_t start = 0; start <= all.size();) {
      size_t end = all.find('\n', start);
      if (end == std::string_view::npos) end = all.size();
      auto url = ParseURL(Trim(all.substr(start, end - start)));
      if (!url) return std::unexpected(url.error());
      if (auto r = conf.AddEndpoint(std::move(*url), global); !r) {
        return std::unexpected(r.error());
      }
      start = end + 1;
    }
    // A member is not moved out implicitly on return, so the move avoids copying the list.
    return std::move(conf.Clients);
  }

  for (endpointConfig& ep : *entries) {
    auto url = ParseURL(ep.Endpoint);
    if (!url) return std::unexpected(url.error());
    if (!ep.Username.empty()) {
      url->user = pkg::netutil::UserInfo{
          .username = ep.Username, .password = ep.Password, .has_password = !ep.Password.empty()};
    }
    nanoseconds timeout = ep.Timeout;
    if (timeout.count() < 1) {
      if (global_text) {
        lg.With("timeout", DurationText(global))
            .Info("Setting endpoint timeout to a global timeout value");
        timeout = global;
      } else {
        lg.With("timeout", DurationText(timeout))
            .With("default-timeout", DurationText(kDefaultTimeout))
            .Info("Invalid timeout, falling back to using default value");
        timeout = kDefaultTimeout;
      }
    }
    if (auto r = conf.AddEndpoint(std::move(*url), timeout); !r) return std::unexpected(r.error());
  }
  return std::move(conf.Clients);
}

}  // namespace zelk::plugins::haproxy::haproxy::config
