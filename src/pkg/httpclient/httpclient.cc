/*
 * Sends HTTP requests through libcurl and decides which proxy, if any, they go through.
 * Client::New checks the Options, starts libcurl once per process and builds a CurlClient. Do
 * borrows a pooled easy handle, Perform sets it up from the Options and the Request, and callbacks
 * fill a Transfer on the stack that becomes the Response. For a new TLS connection,
 * SetupTLSContext hangs that Transfer on the SSL_CTX so that VerifyLeaf can find it. Concurrent
 * calls share the handle pool and a DNS cache, both under mutexes. The proxy functions at the end
 * also work without a Client.
 */
#include "pkg/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/netutil/url.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/value/value.h"

namespace zelk::pkg::httpclient {
namespace {

std::string Lower(std::string_view s) { return stringutils::AsciiLower(s); }

// Strips blanks and tabs at both ends, and CR and LF at the back, where header lines carry them.
// The result is a view into `s`, so it must not outlive the caller's text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// `text` with the user information between "://" and the next "@" (before any "/") replaced by
// `replacement`; "" cuts it with its "@".
std::string CutUserInfo(std::string_view text, std::string_view replacement) {
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const size_t start = scheme_end + 3;
  size_t at = text.find('@', start);
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  if (!replacement.empty()) {
    out += replacement;
    out += '@';
  }
  out += text.substr(at + 1);
  return out;
}

// The URL with its password, if any, shown as "xxxxx": what a parse error may quote.
std::string MaskPassword(std::string_view text) {
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const size_t start = scheme_end + 3;
  const size_t at = text.find('@', start);
  if (at == std::string_view::npos) return std::string(text);
  const std::string_view info = text.substr(start, at - start);
  const size_t colon = info.find(':');
  // A user name without a colon carries no password, so the text can be quoted as it is.
  if (colon == std::string_view::npos) return std::string(text);
  return CutUserInfo(text, std::string(info.substr(0, colon)) + ":xxxxx");
}

// An address family and 16 bytes (IPv4 in the first 4).
struct IP {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

// Accepts an IPv6 address in brackets and cuts a zone, so "[fe80::1%eth0]" is read as fe80::1. A
// host name gives nullopt, which callers use to tell names from addresses.
std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (size_t zone = s.find('%'); zone != std::string::npos) s.resize(zone);
  IP ip;
  // A successful IPv4 parse writes 4 bytes; the other 12 stay zero from the initialiser, which
  // lets MatchesNoProxy compare whole arrays.
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    // An IPv4 address in IPv4-mapped form matches the IPv4 entries.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      std::memset(ip.bytes.data() + 4, 0, 12);
      ip.family = AF_INET;
      return ip;
    }
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// Compares the whole bytes of the prefix first, then the bits left over. `bits` must fit the
// family (at most 32 or 128), which MatchesNoProxy checks before it calls.
bool InNetwork(const IP& ip, const IP& net, int bits) {
  if (ip.family != net.family) return false;
  const int full = bits / 8;
  if (std::memcmp(ip.bytes.data(), net.bytes.data(), static_cast<size_t>(full)) != 0) {
    return false;
  }
  const int rest = bits % 8;
  // Besides saving work, this return keeps a /128 from reading bytes[16], one past the end of the
  // array.
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (ip.bytes[full] & mask) == (net.bytes[full] & mask);
}

struct CurlInit {
  CurlInit() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone, and TLS writes to a peer that hung up
    // would end the process; every program of the tree ignores it, tests too from here.
    std::signal(SIGPIPE, SIG_IGN);
  }
};

// The function-local static makes the first caller do the set-up while concurrent callers wait for
// it. It has to run before the first CurlClient is built, since that constructor already calls
// libcurl.
void GlobalInit() {
  static CurlInit init;
  (void)init;
}

// Rounds down to whole milliseconds but gives at least 1, because libcurl reads 0 as "use the
// default" and not as a very short limit: 1.9 ms gives 1, and so does 0.2 ms.
long Millis(std::chrono::nanoseconds d) {
  return std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// What one transfer collects: the answer and the leaf check's verdict.
struct Transfer {
  Response response;
  // The limit on response.body in bytes, which WriteBody enforces.
  size_t max_body = 0;
  // The checks the verify callback runs at the leaf, and the host they hold it to.
  bool check_leaf = false;
  bool insecure = false;
  std::string host;
  // Set when VerifyLeaf rejects the certificate. Perform returns it in place of libcurl's more
  // general message.
  std::string leaf_error;
};

// The slot under which SetupTLSContext stores the Transfer and VerifyLeaf looks it up. It is
// reserved once for the process, on first use.
int TransferIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Called by libcurl for each piece of the body. Returning fewer bytes than were offered makes
// curl_easy_perform end with CURLE_WRITE_ERROR, which Perform accepts as an answer when
// `truncated` is set.
size_t WriteBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  // The min keeps the unsigned subtraction from wrapping. With max_body 10 and 8 bytes held, room
  // is 2: a piece of 5 is cut to 2 and marks the answer truncated, while a piece of exactly 2 fits
  // and does not.
  const size_t room = t->max_body - std::min(t->max_body, t->response.body.size());
  if (n > room) {
    t->response.body.append(ptr, room);
    t->response.truncated = true;
    return 0;  // ends the transfer; the answer so far is kept
  }
  t->response.body.append(ptr, n);
  return n;
}

// Called by libcurl once per header line, status lines included. Every path returns `n`, since any
// other count would abort the transfer.
size_t WriteHeader(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  std::string_view line(ptr, n);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a proxy's CONNECT answer or an interim 1xx).
    t->response.headers.clear();
    return n;
  }
  const size_t colon = line.find(':');
  // The blank line that closes the headers has no colon and is passed over here.
  if (colon == std::string_view::npos) return n;
  t->response.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                   std::string(Trim(line.substr(colon + 1))));
  return n;
}

// The names a certificate is issued for, as its subject alternative names list them.
std::string CertificateNames(X509* cert) {
  std::vector<std::string> names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // The decoded list belongs to this function and is freed below. A certificate without the
  // extension gives null and so an empty result, for which VerifyLeaf has a wording of its own.
  if (sans != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
      if (n->type == GEN_DNS) {
        const unsigned char* d = ASN1_STRING_get0_data(n->d.dNSName);
        // The length is passed along because an ASN.1 string need not end in a NUL.
        names.emplace_back(reinterpret_cast<const char*>(d),
                           static_cast<size_t>(ASN1_STRING_length(n->d.dNSName)));
      } else if (n->type == GEN_IPADD) {
        const int len = ASN1_STRING_length(n->d.iPAddress);
        const unsigned char* d = ASN1_STRING_get0_data(n->d.iPAddress);
        char buf[INET6_ADDRSTRLEN] = {0};
        if (len == 4 || len == 16) {
          inet_ntop(len == 4 ? AF_INET : AF_INET6, d, buf, sizeof(buf));
          names.emplace_back(buf);
        }
      }
    }
    GENERAL_NAMES_free(sans);
  }
  if (names.empty()) return "";
  return fmt::format("{}", fmt::join(names, ", "));
}

// Checks the server's own certificate when the chain reaches it, so a certificate issued for
// another name, or not valid now, ends the handshake before anything is sent.
int VerifyLeaf(int preverify_ok, X509_STORE_CTX* store) {
  // OpenSSL calls back for the certificates of the chain, with the server's own at depth 0. Errors
  // higher up keep OpenSSL's verdict and leave leaf_error empty, so Perform then reports libcurl's
  // text.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return preverify_ok;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* t =
      ssl == nullptr
          ? nullptr
          : static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TransferIndex()));
  if (t == nullptr || !t->check_leaf) return preverify_ok;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (cert == nullptr) {
    t->leaf_error =
        fmt::format("TLS verification failed: no certificates provided by peer server {}", t->host);
    return 0;
  }
  const bool is_ip = ParseIP(t->host).has_value();
  // Addresses and names are matched against different kinds of entries in the certificate, hence
  // the two calls. Both return 1 for a match and zero or a negative number otherwise, so the test
  // is for exactly 1.
  const int host_ok = is_ip ? X509_check_ip_asc(cert, t->host.c_str(), 0)
                            : X509_check_host(cert, t->host.c_str(), t->host.size(), 0, nullptr);
  if (host_ok != 1) {
    const std::string names = CertificateNames(cert);
    const std::string reason =
        names.empty()
            ? fmt::format("certificate is not valid for any names, but wanted to match {}", t->host)
            : fmt::format("certificate is valid for {}, not {}", names, t->host);
    t->leaf_error = fmt::format("hostname: [{}] verification failed: {}", t->host, reason);
    return 0;
  }
  const time_t now = std::time(nullptr);
  // The comparison gives 0 when both times are the same second, so the first and the last second
  // of the validity period still pass.
  if (ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), now) > 0 ||
      ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), now) < 0) {
    t->leaf_error = "certificate is not valid at this time";
    return 0;
  }
  // Passing the name and date checks does not override OpenSSL: a chain it rejected stays
  // rejected.
  return preverify_ok;
}

// libcurl calls this once it has prepared the context and before the handshake. A request that
// reuses a kept-alive connection makes no handshake, so neither this nor VerifyLeaf runs for it.
CURLcode SetupTLSContext(CURL*, void* ssl_ctx, void* userdata) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // The check belongs to the transfer that opens the connection; a renegotiation later would
  // find a transfer that is gone.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_ex_data(ctx, TransferIndex(), userdata);
  if (static_cast<Transfer*>(userdata)->insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &VerifyLeaf);
  }
  return CURLE_OK;
}

// The text of a PEM file that holds at least one certificate.
Result<std::string> ReadCertificates(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(fmt::format("httpclient: cannot read the CA file {}", file));
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio == nullptr ? nullptr : PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  const bool found = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  // A failed parse leaves entries in OpenSSL's per-thread error queue, where a later TLS call on
  // this thread could take them for its own.
  ERR_clear_error();
  if (!found) return Fail(fmt::format("httpclient: no certificate in the CA file {}", file));
  return pem;
}

// The header list of one request; libcurl copies nothing, so it lives as long as the transfer.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  // curl_slist_append copies the string, so `line` may be a temporary; it is the finished list
  // that has to stay alive during the transfer.
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

class CurlClient final : public Client {
 public:
  explicit CurlClient(Options options) : options_(std::move(options)) {
    // An explicit ca_file replaces both environment settings: SSL_CERT_DIR is not consulted
    // either, so it cannot widen the chosen roots.
    if (options_.ca_file.empty()) {
      if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
        ca_file_ = file;
      }
      if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
        ca_dir_ = dir;
      }
    } else {
      ca_file_ = options_.ca_file;
    }
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    // The lock callbacks get this pointer back, so the object must stay at one address while the
    // share exists.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // TLS sessions stay with the handle that made them: OpenSSL 3 copies a resumed session's
    // certificate stack on a new ticket without a lock, which races with another connection of
    // the same session freeing it.
    if (options_.proxy.kind == Proxy::Kind::kHTTP) {
      // The address is built without credentials. Perform passes user and password as separate
      // options, so characters such as ":" or "@" in them need no escaping.
      proxy_url_ = (options_.proxy.tls ? "https://" : "http://") + options_.proxy.host_port;
    } else if (options_.proxy.kind == Proxy::Kind::kSOCKS5) {
      proxy_url_ =
          (options_.proxy.remote_dns ? "socks5h://" : "socks5://") + options_.proxy.host_port;
    }
  }

  // The handles go first, because libcurl refuses to free a share that is still attached to one. A
  // handle in use by Do is not in idle_, so no Do may be running when the client is destroyed.
  ~CurlClient() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    curl_share_cleanup(share_);
  }

  // Safe to call from several threads because each call has a handle to itself. The handle goes
  // back to the pool after a failed transfer too.
  Result<Response> Do(const Request& request) override {
    CURL* h = Acquire();
    if (h == nullptr) return Fail("cannot create an HTTP transfer");
    auto result = Perform(h, request);
    Release(h);
    return result;
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    // One mutex per kind of shared data. The index is always in range; for the kinds libcurl
    // defines, the remainder changes nothing.
    static_cast<CurlClient*>(userptr)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userptr) {
    static_cast<CurlClient*>(userptr)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  // A handle keeps its own kept-alive connections; the most recently used one is handed out
  // first, so a caller that posts one request after another stays on one connection.
  CURL* Acquire() {
    {
      std::lock_guard lock(pool_mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    // Runs after the pool lock is released. The pool has no upper limit: it grows to the largest
    // number of calls that were in flight at once.
    return curl_easy_init();
  }

  void Release(CURL* h) {
    std::lock_guard lock(pool_mu_);
    idle_.push_back(h);
  }

  Result<Response> Perform(CURL* h, const Request& request) {
    // Clears the options of the previous request but keeps the handle's open connections and
    // caches. Everything the transfer needs must therefore be set again below.
    curl_easy_reset(h);
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.max_body = options_.max_body;
    t.check_leaf = options_.check_leaf && !options_.insecure_skip_verify;
    t.insecure = options_.insecure_skip_verify;

    std::string host;
    // Takes the host out of the URL for the certificate check and the no_proxy match. A URL that
    // does not parse leaves it empty, and curl_easy_perform then reports the error.
    if (CURLU* u = curl_url(); u != nullptr) {
      char* part = nullptr;
      if (curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        host = part;
        curl_free(part);
      }
      curl_url_cleanup(u);
    }
    // The brackets of an IPv6 host belong to the URL syntax; the certificate check needs the bare
    // address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    t.host = host;

    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, Millis(options_.timeout));
    curl_easy_setopt(
        h, CURLOPT_CONNECTTIMEOUT_MS,
        Millis(options_.connect_timeout.count() > 0 ? options_.connect_timeout : options_.timeout));
    // MAXAGE_CONN counts whole seconds, so 1500 ms becomes 1, and anything shorter is raised to 1.
    const long idle_s = std::max<long>(
        1, static_cast<long>(
               std::chrono::duration_cast<std::chrono::seconds>(options_.idle_timeout).count()));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, idle_s);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, options_.insecure_skip_verify ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, options_.insecure_skip_verify ? 0L : 2L);
    if (!ca_file_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
    if (!options_.cert_file.empty()) {
      curl_easy_setopt(h, CURLOPT_SSLCERT, options_.cert_file.c_str());
      curl_easy_setopt(h, CURLOPT_SSLKEY, options_.key_file.c_str());
    }
    if (!ca_dir_.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir_.c_str());
    SetRootsAndRedirects(h);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &SetupTLSContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &WriteHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

    // libcurl would read http_proxy, ALL_PROXY and NO_PROXY by itself: both are always set.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    // A Unix socket takes precedence over a proxy. The no_proxy list counts for SOCKS5 alone,
    // matching ParseProxy, which fills it for that kind only.
    const bool direct =
        proxy_url_.empty() || !options_.unix_socket.empty() ||
        (options_.proxy.kind == Proxy::Kind::kSOCKS5 && !options_.proxy.no_proxy.empty() &&
         MatchesNoProxy(options_.proxy.no_proxy, host));
    curl_easy_setopt(h, CURLOPT_PROXY, direct ? "" : proxy_url_.c_str());
    if (!direct) {
      if (!options_.proxy.user.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, options_.proxy.user.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, options_.proxy.password.c_str());
      }
      if (options_.proxy.tls) {
        curl_easy_setopt(h, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
        if (!ca_file_.empty()) curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, ca_file_.c_str());
        if (!ca_dir_.empty()) curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, ca_dir_.c_str());
      }
    }
    if (!options_.unix_socket.empty()) {
      curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket.c_str());
    }

    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      // A POST sets its size even when the body is empty, so that it goes out with a length of 0.
      // Other methods, such as DELETE, send a body only if there is one.
      if (request.method == "POST" || !request.body.empty()) {
        // With an explicit size libcurl does not look for a terminating NUL, so binary bodies go
        // out whole. POSTFIELDS keeps just the pointer, which is fine because `request` outlives
        // the call.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      }
    }

    HeaderList headers;
    // A name with nothing after the colon removes the header. Otherwise libcurl may add "Expect:
    // 100-continue" to larger bodies and wait for the server's go-ahead before sending them.
    headers.Add("Expect:");
    for (const auto& [name, value] : request.headers) {
      // "Name;" is libcurl's way to send a field with an empty value.
      headers.Add(value.empty() ? name + ";" : name + ": " + value);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    if (request.basic_auth) {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(h, CURLOPT_USERNAME, request.basic_auth->user.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
    }

    const CURLcode code = curl_easy_perform(h);
    // Nothing of this transfer may be reached from the handle once it returns.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
    // A write error counts as success only when WriteBody caused it by reaching the limit. An HTTP
    // status such as 404 or 500 also arrives here as CURLE_OK.
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.response.truncated)) {
      return std::move(t.response);
    }
    if (!t.leaf_error.empty()) return Fail(t.leaf_error);
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    if (!options_.proxy.password.empty()) {
      // libcurl gets the password apart from the proxy's address; this only makes sure.
      for (size_t at; (at = text.find(options_.proxy.password)) != std::string::npos;) {
        text.replace(at, options_.proxy.password.size(), "xxxxx");
      }
    }
    return Fail(std::move(text));
  }

  // The roots with Options::extra_ca_file, and the redirect policy.
  void SetRootsAndRedirects(CURL* h) {
    if (!roots_blob_.empty()) {
      // NOCOPY means libcurl reads straight from roots_blob_, which therefore must not change
      // while a transfer runs. The blob takes the place of CAINFO, which is why New puts the
      // system roots into it as well.
      curl_blob blob{roots_blob_.data(), roots_blob_.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (options_.max_redirects > 0) {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    }
  }

 public:
  // The file of system roots this client trusts, for Options::extra_ca_file to join.
  std::string SystemRootsFile() const {
    // Without a configured file, a fresh handle is asked for the path built into libcurl. The
    // result is empty when there is none.
    if (!ca_file_.empty()) return ca_file_;
    std::string file;
    if (CURL* h = curl_easy_init(); h != nullptr) {
      char* path = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) file = path;
      curl_easy_cleanup(h);
    }
    return file;
  }
  // Takes no lock, so it must be called before the client is handed to other threads, as New does.
  void SetRootsBlob(std::string pem) { roots_blob_ = std::move(pem); }

 private:
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST + 1;

  Options options_;
  // Empty when no proxy is configured, which Perform takes as a direct connection.
  std::string proxy_url_;
  std::string ca_file_;
  std::string ca_dir_;
  std::string roots_blob_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  // Guards idle_ alone. The options and paths are not changed once New returns, so transfers read
  // them without a lock.
  std::mutex pool_mu_;
  // Idle handles, owned by the client and used as a stack.
  std::vector<CURL*> idle_;
};

}  // namespace

Result<Proxy> ParseProxy(const std::string& url, const std::string& no_proxy) {
  auto parsed = netutil::Parse(url);
  if (!parsed) {
    const Error* reason = parsed.error().Cause();
    return Failf("parse {}: {}", value::Quote(MaskPassword(url)),
                 reason != nullptr ? reason->Text() : std::string("invalid URL"));
  }
  Proxy p;
  std::string default_port;
  if (parsed->scheme == "http" || parsed->scheme == "https") {
    p.kind = Proxy::Kind::kHTTP;
    p.tls = parsed->scheme == "https";
    default_port = p.tls ? "443" : "80";
  } else if (parsed->scheme == "socks5" || parsed->scheme == "socks5h") {
    p.kind = Proxy::Kind::kSOCKS5;
    p.remote_dns = parsed->scheme == "socks5h";
    default_port = "1080";
  } else {
    return Failf("proxy: unknown scheme: {}", parsed->scheme);
  }
  const std::string hostname = parsed->Hostname();
  if (hostname.empty()) return Failf("proxy: no host in {}", value::Quote(WithoutUserInfo(url)));
  const std::string port = parsed->Port().empty() ? default_port : parsed->Port();
  // A colon in the host name marks an IPv6 address, which needs brackets to set it apart from the
  // port: "::1" gives "[::1]:1080" and "proxy" gives "proxy:1080".
  p.host_port = hostname.find(':') != std::string::npos ? "[" + hostname + "]:" + port
                                                        : hostname + ":" + port;
  if (parsed->user) {
    p.user = parsed->user->username;
    p.password = parsed->user->password;
  }
  if (p.kind == Proxy::Kind::kSOCKS5) p.no_proxy = no_proxy;
  return p;
}

std::string WithoutUserInfo(const std::string& url) {
  auto parsed = netutil::Parse(url);
  if (!parsed) return CutUserInfo(url, "");
  // A URL without user information is returned exactly as written, not rebuilt from its parts.
  if (!parsed->user) return url;
  parsed->user.reset();
  return parsed->String();
}

Result<Proxy> ProxyFromEnvironment(const std::string& scheme, const std::string& host) {
  const auto env = [](const char* upper, const char* lower) {
    const char* v = std::getenv(upper);
    // A variable that is set but empty counts as unset, so the lower-case name gets its turn.
    if (v == nullptr || *v == '\0') v = std::getenv(lower);
    return std::string(v == nullptr ? "" : v);
  };
  const std::string proxy =
      scheme == "https" ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || host == "localhost" || host.starts_with("127.") || host == "::1" ||
      MatchesNoProxy(env("NO_PROXY", "no_proxy"), host)) {
    return Proxy{};
  }
  // No list is passed on, because the NO_PROXY check has already been made for this host.
  return ParseProxy(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
}

bool MatchesNoProxy(const std::string& no_proxy, const std::string& host) {
  std::string h = Lower(Trim(host));
  // Brackets and trailing dots are removed so that "[::1]" and "example.com." compare equal to
  // their plain forms.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return false;
  const std::optional<IP> ip = ParseIP(h);
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string entry = Lower(Trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      const std::optional<IP> net = ParseIP(entry.substr(0, slash));
      const std::string bits_text = entry.substr(slash + 1);
      // A malformed range is skipped without ending the search. Limiting the length to 3 digits
      // also keeps std::stoi from overflowing.
      if (!ip || !net || bits_text.empty() ||
          !std::all_of(bits_text.begin(), bits_text.end(), ::isdigit) || bits_text.size() > 3) {
        continue;
      }
      const int bits = std::stoi(bits_text);
      if (bits > (net->family == AF_INET ? 32 : 128)) continue;
      if (InNetwork(*ip, *net, bits)) return true;
      continue;
    }
    if (const std::optional<IP> entry_ip = ParseIP(entry)) {
      if (ip && ip->family == entry_ip->family && ip->bytes == entry_ip->bytes) return true;
      continue;
    }
    // Entries that reach this point are names, and a host given as an address is not matched
    // against names.
    if (ip) continue;
    // "*.example.com", ".example.com" and "example.com" all reduce to the last form, so each
    // covers the domain itself and its sub-domains.
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with(".")) entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (h == entry) return true;
    // The character before the suffix must be a dot. For "api.example.com" and "example.com" that
    // is index 15 - 11 - 1 = 3, a dot; "badexample.com" has a "d" there and does not match.
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Result<std::unique_ptr<Client>> Client::New(Options options) {
  if (options.timeout < std::chrono::milliseconds(1)) {
    return Fail("httpclient: the time-out must be at least 1ms");
  }
  // Zero stands for the default of 1048576 bytes, not for "no limit".
  if (options.max_body == 0) options.max_body = 1 << 20;
  if (options.cert_file.empty() != options.key_file.empty()) {
    return Fail("httpclient: a client certificate needs both its certificate and its key file");
  }
  if (options.insecure_skip_verify) {
    log::Entry()
        .With("_module", "httpclient")
        .Warn("TLS server certificates are not verified (insecure_skip_verify is on)");
  }
  GlobalInit();
  // Copied first, because `options` is moved into the client on the next line.
  const std::string extra = options.extra_ca_file;
  auto client = std::make_unique<CurlClient>(std::move(options));
  if (!extra.empty()) {
    auto extra_pem = ReadCertificates(extra);
    if (!extra_pem) return std::unexpected(extra_pem.error());
    // The system bundle may be missing on a bare host; the extra roots alone then.
    auto system_pem = ReadCertificates(client->SystemRootsFile());
    // The newline keeps the two bundles apart if the first does not end in one; otherwise its END
    // line would run into the next BEGIN line.
    client->SetRootsBlob((system_pem ? *system_pem + "\n" : std::string()) + *extra_pem);
  }
  return std::unique_ptr<Client>(std::move(client));
}

}  // namespace zelk::pkg::httpclient
