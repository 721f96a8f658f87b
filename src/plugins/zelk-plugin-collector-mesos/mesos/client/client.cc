/*
 * Carries out one GET and turns each way it can fail into a logged error. NewClient prepares the
 * transport with its time-out and body limit, and Fetch runs the request, checks the answer and
 * passes the body to a decoder. Both report through Logged, so their callers return the error
 * without logging it again.
 */
#include "plugins/zelk-plugin-collector-mesos/mesos/client/client.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/httpclient/httpclient.h"
#include "pkg/log/log.h"

namespace zelk::plugins::mesos::client {

pkg::log::Entry Log() { return pkg::log::Entry().With("module", "mesos"); }

Unexpected Logged(Error err) {
  // The text is logged first, because the next statement moves the error away.
  Log().Error(err.Text());
  return Unexpected(std::move(err));
}

Client::Client(std::unique_ptr<pkg::httpclient::Client> http, std::string host, std::string path)
    : httpClient(std::move(http)), host_(std::move(host)), path_(std::move(path)) {}
// The move operations and the destructor are defined here because the header only forward-declares
// the HTTP client, and unique_ptr needs the complete type to delete it. A moved-from Client holds
// a null pointer and must not be fetched with.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> NewClient(std::string host, std::string path, std::chrono::nanoseconds timeout) {
  Log().Debug("Creating a new instance of the Mesos plugin HTTP client");
  auto http = pkg::httpclient::Client::New({.timeout = timeout, .max_body = kMaxBody});
  if (!http) return Logged(http.error());
  return Client(std::move(*http), std::move(host), std::move(path));
}

Result<void> Client::Fetch(const std::function<Result<void>(std::string_view body)>& decode) const {
  const std::string url = URL();
  Log().Debug("Fetching data from " + url);
  auto response = httpClient->Do({.method = "GET", .url = url});
  if (!response) return Logged(response.error());
  // The layer keeps no reason phrase, so the status line is its code.
  if (response->status != 200) return Logged(Errorf("fetch error: {}", response->status));
  // Checked before decoding, since a cut document would otherwise be reported as malformed JSON.
  // The limit is 64 times 1048576, so the message names 67108864 bytes.
  if (response->truncated) {
    return Logged(Errorf("read error: {}: the body is longer than {} bytes", url, kMaxBody));
  }
  if (auto r = decode(response->body); !r) {
    return Logged(Errorf("unmarshal error: {}: {}", response->body, r.error().Text()));
  }
  return {};
}

Result<std::map<std::string, double>> FetchSnapshot(const std::string& host,
                                                    std::chrono::nanoseconds timeout) {
  auto c = NewClient(host, "/metrics/snapshot", timeout);
  if (!c) return Unexpected(c.error());
  std::map<std::string, double> snapshot;
  // One value that is not a number fails the whole document, and no partial map is returned.
  if (auto r = c->Fetch(snapshot, pkg::json::DefaultCodec<std::map<std::string, double>>()); !r) {
    return Unexpected(r.error());
  }
  return snapshot;
}

}  // namespace zelk::plugins::mesos::client
