/*
 * Sends log units by HTTP POST and turns each answer into success or into an error that tells the
 * disk cache how to resend. Send takes the shared HTTP client, making it on first use, builds the
 * request from the publisher's settings and the unit, and passes a failing status with its
 * Retry-After value to StatusError. The mutex guards just the client pointer, so requests run side
 * by side and Close can drop the pointer while a Send still uses its own copy.
 */
#include "plugins/zelk-plugin-logs/http/brodclient.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "disk-cache/cache.h"
#include "pkg/gzip/gzip.h"
#include "pkg/value/value.h"

namespace zelk::plugins::logs::http {

namespace {

// Text for the debug line of Send: 404 gives "404 Not Found", and a code outside the table gives
// the bare number, as in "418".
std::string StatusLine(long code) {
  static const std::map<long, std::string_view> kReasons = {{200, "OK"},
                                                            {201, "Created"},
                                                            {202, "Accepted"},
                                                            {204, "No Content"},
                                                            {400, "Bad Request"},
                                                            {401, "Unauthorized"},
                                                            {403, "Forbidden"},
                                                            {404, "Not Found"},
                                                            {413, "Request Entity Too Large"},
                                                            {429, "Too Many Requests"},
                                                            {500, "Internal Server Error"},
                                                            {502, "Bad Gateway"},
                                                            {503, "Service Unavailable"},
                                                            {504, "Gateway Timeout"}};
  auto it = kReasons.find(code);
  return it == kReasons.end() ? std::to_string(code)
                              : std::to_string(code) + " " + std::string(it->second);
}

// Takes every occurrence of `secret` out of `text`.
std::string Without(std::string text, std::string_view secret) {
  // An empty search string matches at every position, so the loop below would insert the
  // placeholder without end.
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "<url>");
  }
  return text;
}

// The wait a Retry-After value asks for: delay-seconds or an HTTP date; none when it is neither.
std::optional<std::chrono::nanoseconds> RetryAfter(std::string_view value,
                                                   std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Send passes an empty string when the answer has no Retry-After, so a missing header ends here
  // too.
  if (value.empty()) return std::nullopt;
  // Digits alone count as seconds; "-5" or "1.5" falls through to the date format, fails there and
  // gives no wait.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // A number too long to read asks for the longest wait; the cache caps what it honours.
    constexpr int64_t kLongest = 100LL * 365 * 24 * 3600;
    int64_t seconds = kLongest;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // from_chars reports a number beyond int64 as an error and leaves `seconds` unchanged. The cap
    // also keeps the nanoseconds in range: 100 years are 3,153,600,000 s, about 3.2e18 ns, under
    // the int64 limit of about 9.2e18.
    if (ec != std::errc() || seconds > kLongest) seconds = kLongest;
    return std::chrono::seconds(seconds);
  }
  std::tm tm{};
  const std::string text(value);
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text after "GMT" makes the value unreadable rather than being ignored.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // The fields are in GMT, so timegm is needed; mktime would shift them by the local zone.
  const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
  // A date already past asks for no wait instead of a negative one: with `now` at 10:00:00,
  // 10:01:30 gives 90 s and 09:00:00 gives 0.
  return std::max(std::chrono::nanoseconds(0),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(at - now));
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Decides the case of the next character: a letter is raised at the start and after each "-",
    // so "x-FOO-bar" becomes "X-Foo-Bar".
    upper = c == '-';
  }
  return out;
}

Error StatusError(long status, std::string_view retry_after,
                  std::chrono::system_clock::time_point now) {
  std::string text = fmt::format("received non-OK status from POST: {}", status);
  // Must come before the 4xx test below, which would otherwise mark a 429 as refused for good.
  if (status == 429 || status == 503) {
    // A wait of zero is still a value, so "0" takes this branch; an unreadable header gives the
    // mark without a wait.
    if (auto wait = RetryAfter(retry_after, now)) return diskcache::SlowDownFor(text, *wait);
    return Error::Wrap(text, diskcache::SlowDown());
  }
  if (status >= 400 && status < 500 && status != 401 && status != 403 && status != 407 &&
      status != 408) {
    return Error::Wrap(text, diskcache::Refused());
  }
  // The rest carry neither mark, among them 401, 500 and an unexpected success such as 201.
  return Error(text);
}

BrodClient::BrodClient(std::string endpoint_, std::map<std::string, std::string> headers_,
                       std::chrono::nanoseconds timeout, bool gzip_, const pkg::log::Entry& logger)
    : endpoint(std::move(endpoint_)),
      headers(std::move(headers_)),
      timeout_(timeout),
      gzip(gzip_),
      logF(logger.With("module", pkg::value::Value(std::string("client")))) {}

std::shared_ptr<BrodClient> NewBrodClient(std::string endpoint,
                                          std::map<std::string, std::string> headers,
                                          std::chrono::nanoseconds timeout, bool gzip,
                                          const pkg::log::Entry& logger) {
  return std::make_shared<BrodClient>(std::move(endpoint), std::move(headers), timeout, gzip,
                                      logger);
}

void BrodClient::Close() {
  // A Send under way holds its own shared_ptr, so its client lives until that request returns.
  std::lock_guard lk(mu_);
  client.reset();  // its kept connections go with it; a later Send opens new ones
}

Result<> BrodClient::Send(const messagebuilder::BatchContent& content) {
  std::shared_ptr<pkg::httpclient::Client> c;
  {
    // Held while the client is made and copied, not during the request. Two first Sends at once
    // therefore make one client, and a slow POST does not block the others.
    std::lock_guard lk(mu_);
    if (!client) {
      pkg::httpclient::Options o;
      // A limit of zero or below is raised to 1 ms.
      o.timeout =
          timeout_.count() > 0 ? timeout_ : std::chrono::nanoseconds(std::chrono::milliseconds(1));
      auto made = pkg::httpclient::Client::New(o);
      // `client` stays null after a failure, so the next Send tries again.
      if (!made) return Unexpected(made.error());
      client = std::move(*made);
    }
    c = client;
  }
  pkg::httpclient::Request req;
  req.method = "POST";
  // The slash is added even when the route is empty: ".../v1/logs" is posted to as ".../v1/logs/".
  req.url = endpoint + "/" + content.Route;
  if (gzip) {
    auto body = pkg::gzip::Gzip(content.Data);
    if (!body) return Unexpected(body.error());
    req.body = std::move(*body);
  } else {
    req.body = content.Data;
  }
  // Keyed by canonical name, so two spellings of one header become one entry. Later writes win:
  // the publisher's headers, then the unit's, then the encoding that matches the body.
  std::map<std::string, std::string> all;
  for (const auto& [k, v] : headers) all[CanonicalHeaderKey(k)] = v;
  for (const auto& [k, v] : content.Headers) all[CanonicalHeaderKey(k)] = v;
  if (gzip) all["Content-Encoding"] = "gzip";
  for (auto& [k, v] : all) req.headers.emplace_back(k, v);

  auto resp = c->Do(req);
  // The full URL goes first: replacing the endpoint first would break up the longer match and
  // leave the route in the text.
  if (!resp) return Fail(Without(Without(resp.error().Text(), req.url), endpoint));
  if (logF.Enabled(pkg::log::Level::kDebug)) {
    logF.WithFields({{"function", pkg::value::Value(std::string("Send"))},
                     {"response-code", pkg::value::Value(static_cast<int64_t>(resp->status))},
                     {"response-status", pkg::value::Value(StatusLine(resp->status))}})
        .Debug("POST to BROD done");
  }
  if (resp->status == 200 || resp->status == 202) return {};
  std::string retry_after;
  // Names are compared in canonical form, so "retry-after" is found as well; if the header is
  // repeated, the last one counts.
  for (const auto& [k, v] : resp->headers) {
    if (CanonicalHeaderKey(k) == "Retry-After") retry_after = v;
  }
  return Unexpected(StatusError(resp->status, retry_after, std::chrono::system_clock::now()));
}

}  // namespace zelk::plugins::logs::http
