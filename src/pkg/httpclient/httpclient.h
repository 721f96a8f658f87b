// The one HTTP client layer of the tree, on libcurl: HTTP/1.1 over TCP, TLS or a Unix socket,
// with an optional HTTP or SOCKS5 proxy. A Client keeps its connections open between requests
// (an idle one is closed after `idle_timeout`) and may be used from any number of threads at
// once; each request waits at most `timeout` for the whole exchange.
//
//   httpclient::Options o{.timeout = 15s};
//   o.proxy = httpclient::ParseProxy("socks5://user:pw@127.0.0.1:1080", "10.0.0.0/8,.local");
//   auto c = httpclient::Client::New(o);
//   auto r = (*c)->Do({.method = "POST", .url = url, .headers = {{"Content-Type",
//   "application/json"}},
//                      .body = text, .basic_auth = httpclient::BasicAuth{"token", token}});
//   if (r) use(r->status, r->body); else log(r.error().Text());
//
// TLS is always 1.2 or later and always verifies the server (chain and name) against the
// system's roots, or against the bundle named by SSL_CERT_FILE when that is set, as the
// daemon's REST client does. Nothing is read from the proxy variables of the environment
// (http_proxy, ALL_PROXY, NO_PROXY ...): a Client uses exactly the proxy of its Options.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::pkg::httpclient {

// How a Client reaches its servers.
struct Proxy {
  enum class Kind { kNone, kHTTP, kSOCKS5 };
  Kind kind = Kind::kNone;
  // "host:port" of the proxy (an IPv6 host in brackets).
  std::string host_port = {};
  // Credentials for the proxy; empty user means none.
  std::string user = {};
  std::string password = {};
  // SOCKS5 only: comma-separated host names, domain suffixes (".example.com" or
  // "example.com" matches the domain and its sub-domains), IP addresses and CIDR ranges that are
  // dialled directly. "*" alone means every host.
  std::string no_proxy = {};
  // True for "socks5h": the proxy resolves the host name.
  bool remote_dns = false;
  // kHTTP only: the proxy itself is reached over TLS ("https://"), verified as servers are.
  bool tls = false;
};

// Reads a proxy URL: "http://", "https://" (an HTTP proxy reached over TLS), "socks5://" or
// "socks5h://", with optional "user:password@" (percent-decoded) and a port (default 1080 for
// SOCKS, 80 for http, 443 for https). Errors: the URL does not parse ("parse \"<url with the
// password masked>\": <reason>"), or the scheme is one no proxy of this layer speaks (socks4,
// socks4a, anything else): "proxy: unknown scheme: <scheme>". Error texts never hold the
// password.
Result<Proxy> ParseProxy(const std::string& url, const std::string& no_proxy = "");

// `url` with the user information cut ("http://u:p@h:1/x" gives "http://h:1/x"); a text that
// is not a URL comes back with anything between "://" and "@" cut. For log fields.
std::string WithoutUserInfo(const std::string& url);

// Whether `host` (a name or an IP address, IPv6 without brackets) is listed in `no_proxy` as
// Proxy::no_proxy reads it.
bool MatchesNoProxy(const std::string& no_proxy, const std::string& host);

// The proxy the environment names for a request to `scheme`://`host`, as the platform's default
// transport reads it: HTTPS_PROXY (else https_proxy) for "https", HTTP_PROXY (else http_proxy)
// for any other scheme, a text without a scheme read as "http://"; none (kind kNone) when that
// setting is empty, for loopback hosts ("localhost", "127.*", "::1") and for hosts NO_PROXY (else
// no_proxy) lists. Errors: ParseProxy's, for a setting that does not read.
Result<Proxy> ProxyFromEnvironment(const std::string& scheme, const std::string& host);

struct Options {
  // Whole request: connect, send, receive the answer. At least 1 ms.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // Connect time-out; zero means `timeout`.
  std::chrono::nanoseconds connect_timeout{0};
  // An idle kept-alive connection is closed after this long.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  Proxy proxy = {};
  // Connect to this Unix socket instead of the URL's host (http:// URLs; the host is only the
  // Host header).
  std::string unix_socket = {};
  // Answer bodies are read up to this many bytes; the rest is cut and Response::truncated set.
  size_t max_body = 1 << 20;
  // Check, after the handshake, that the server's certificate is valid now (bounds included)
  // and was issued for the host dialled; on failure the request ends before anything is sent,
  // with the texts "certificate is not valid at this time" or "hostname: [<host>] verification
  // failed: <reason>". (Chain and name are always verified by TLS itself; this makes the failure
  // text the caller's own.)
  bool check_leaf = false;
  // A PEM bundle of the roots to trust instead of the system's and SSL_CERT_FILE's; for callers
  // that pin their own authority.
  std::string ca_file = {};
  // A PEM file of further roots trusted beside the system's (or SSL_CERT_FILE's, or ca_file's).
  // Client::New fails when it cannot be read or holds no certificate.
  std::string extra_ca_file = {};
  // Redirects (301, 302, 303, 307, 308) followed to http or https, at most this many; 0 follows
  // none and hands the redirect back as the answer. Basic credentials go along only while the
  // host (and port and scheme) stay those of the request.
  int max_redirects = 0;
  // A client certificate (PEM) and its private key, presented when the server asks for one.
  // Both or neither.
  std::string cert_file = {};
  std::string key_file = {};
  // Accept any server certificate: chain and name go unchecked. Off unless a user turns it on;
  // New logs a warning when it is on.
  bool insecure_skip_verify = false;
};

struct BasicAuth {
  std::string user = {};
  std::string password = {};  // may be empty: "user:" is still sent
};

struct Request {
  std::string method = "GET";
  std::string url = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  std::optional<BasicAuth> basic_auth = {};
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  bool truncated = false;
};

// Do's error is a transport failure: no answer came (refused, time-out, TLS, proxy). Its text is
// libcurl's wording or the leaf check's; it never holds a proxy password.
class Client {
 public:
  static Result<std::unique_ptr<Client>> New(Options options);
  virtual ~Client() = default;
  // One exchange. Any status is an answer; only a failure to get one is an error.
  virtual Result<Response> Do(const Request& request) = 0;
};

}  // namespace zelk::pkg::httpclient
