#include "plugins/zelk-plugin-collector-oracledb/dbaccess/dbaccess.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "pkg/netutil/netutil.h"
#include "pkg/netutil/port.h"
#include "pkg/netutil/url.h"
#include "pkg/redact/redact.h"
#include "plugins/zelk-plugin-collector-oracledb/dbaccess/real.h"

namespace zelk::plugins::oracledb::dbaccess {

namespace internal {

// What a handle and its results share: the backend's session, taken in turns, and the results
// still open on it, which closing the handle closes first.
struct Session {
  std::mutex mu;
  std::unique_ptr<Connection> conn;
  std::set<Cursor*> open;
  bool closed = false;

  ~Session() {
    std::lock_guard lock(mu);
    CloseLocked();
  }
  void CloseLocked() {
    if (closed) return;
    closed = true;
    for (Cursor* c : open) c->Close();
    open.clear();
    conn->Close();
  }
};

}  // namespace internal

namespace {

constexpr char kClosed[] = "database is closed";

std::mutex& BackendMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Backend>& Installed() {
  static std::shared_ptr<Backend> b;
  return b;
}

std::shared_ptr<Backend> InPlace() {
  std::lock_guard lock(BackendMu());
  if (Installed()) return Installed();
  static const std::shared_ptr<Backend> library = NewClientLibraryBackend();
  return library;
}

Result<uint16_t> Port(std::string_view text) {
  if (text.empty()) return uint16_t{1521};
  auto p = pkg::netutil::ParsePort(text);
  if (!p) return Fail(Wrapf(p.error(), "invalid connection string: bad port: {}"));
  return *p;
}

// host[:port]/service, the part after "@".
Result<void> ReadAddress(std::string_view at, ConnSpec& spec) {
  const size_t slash = at.find('/');
  if (slash == std::string_view::npos || slash + 1 == at.size()) {
    return Fail("invalid connection string: no service name after the host");
  }
  spec.service = std::string(at.substr(slash + 1));
  std::string_view hostport = at.substr(0, slash);
  std::string port;
  if (hostport.starts_with('[')) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail("invalid connection string: bad host");
    spec.host = std::string(hostport.substr(1, close - 1));
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return Fail("invalid connection string: bad host");
      port = std::string(rest.substr(1));
    }
  } else if (const size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    spec.host = std::string(hostport.substr(0, colon));
    port = std::string(hostport.substr(colon + 1));
  } else {
    spec.host = std::string(hostport);
  }
  if (spec.host.empty()) return Fail("invalid connection string: no host");
  auto p = Port(port);
  if (!p) return Fail(p.error());
  spec.port = *p;
  return {};
}

Result<ConnSpec> ParseURLForm(std::string_view conn) {
  const std::string_view rest = conn.substr(std::string_view("oracle://").size());
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos) {
    return Fail("invalid connection string: no user and password before the host");
  }
  ConnSpec spec;
  const std::string_view userinfo = rest.substr(0, at);
  const size_t colon = userinfo.find(':');
  auto user = pkg::netutil::PathUnescape(userinfo.substr(0, colon));
  if (!user || user->empty()) return Fail("invalid connection string: bad user name");
  spec.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pw = pkg::netutil::PathUnescape(userinfo.substr(colon + 1));
    if (!pw) return Fail("invalid connection string: bad escape in the password");
    spec.password = std::move(*pw);
  }
  std::string_view address = rest.substr(at + 1);
  std::string_view query;
  if (const size_t q = address.find('?'); q != std::string_view::npos) {
    query = address.substr(q + 1);
    address = address.substr(0, q);
  }
  if (auto r = ReadAddress(address, spec); !r) return Fail(r.error());
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = pkg::netutil::QueryUnescape(pair.substr(0, eq));
    auto value = pkg::netutil::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                                          : pair.substr(eq + 1));
    if (!key || !value) return Fail("invalid connection string: bad escape in the options");
    if (*key != "ssl" && *key != "wallet") {
      return Failf("invalid connection string: unknown option {}", pkg::netutil::QueryEscape(*key));
    }
    if (*key == "ssl" && *value != "true" && *value != "false") {
      return Fail("invalid connection string: option ssl takes true or false");
    }
    spec.options[std::move(*key)] = std::move(*value);
  }
  return spec;
}

Result<ConnSpec> ParseSlashForm(std::string_view conn) {
  const size_t at = conn.rfind('@');
  if (at == std::string_view::npos) {
    return Fail("invalid connection string: no user and password before the host");
  }
  const std::string_view userinfo = conn.substr(0, at);
  const size_t slash = userinfo.find('/');
  ConnSpec spec;
  spec.user = std::string(userinfo.substr(0, slash));
  if (spec.user.empty()) return Fail("invalid connection string: bad user name");
  if (slash != std::string_view::npos) spec.password = std::string(userinfo.substr(slash + 1));
  if (auto r = ReadAddress(conn.substr(at + 1), spec); !r) return Fail(r.error());
  return spec;
}

std::string Shortest(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
    return fmt::format("{}", static_cast<int64_t>(d));
  }
  return fmt::format("{}", d);
}

}  // namespace

std::string ConnSpec::Address() const {
  const std::string h = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return fmt::format("{}:{}/{}", h, port, service);
}

Result<ConnSpec> ParseConnString(std::string_view conn) {
  if (conn.starts_with("oracle://")) return ParseURLForm(conn);
  if (conn.find("://") != std::string_view::npos) {
    return Fail("invalid connection string: the only URL scheme is oracle://");
  }
  return ParseSlashForm(conn);
}

std::string MaskPassword(std::string_view conn) {
  const size_t scheme = conn.find("://");
  std::string masked = scheme != std::string_view::npos ? pkg::redact::MaskURLs(conn)
                                                        : pkg::redact::MaskConnectString(conn);
  if (masked != conn) return masked;
  // A string of neither form, as a typo makes it: whatever stands before the last "@" may hold
  // a password when it holds a separator.
  const size_t at = conn.rfind('@');
  if (at == std::string_view::npos) return masked;
  const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  if (at < from || conn.substr(from, at - from).find_first_of("/:") == std::string_view::npos) {
    return masked;
  }
  return fmt::format("{}{}{}", conn.substr(0, from), pkg::redact::kRedacted, conn.substr(at));
}

Result<void> ConvertCell(const Cell& cell, Dest& dest) {
  if (std::holds_alternative<std::monostate>(cell)) {
    if (std::holds_alternative<std::string>(dest)) return Fail("NULL cannot be read into a text");
    return Fail("NULL cannot be read into a number");
  }
  if (auto* d = std::get_if<double>(&dest)) {
    if (auto* v = std::get_if<double>(&cell)) {
      *d = *v;
    } else if (auto* i = std::get_if<int64_t>(&cell)) {
      *d = static_cast<double>(*i);
    } else {
      const std::string& s = std::get<std::string>(cell);
      char* end = nullptr;
      errno = 0;
      const double v = s.empty() ? 0 : std::strtod(s.c_str(), &end);
      if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE) {
        return Failf("{:?} is not a number", s);
      }
      *d = v;
    }
    return {};
  }
  if (auto* i = std::get_if<int64_t>(&dest)) {
    if (auto* v = std::get_if<int64_t>(&cell)) {
      *i = *v;
    } else if (auto* f = std::get_if<double>(&cell)) {
      if (*f != std::trunc(*f) || !(std::fabs(*f) < 9.2e18)) {
        return Failf("{} is not a whole number", Shortest(*f));
      }
      *i = static_cast<int64_t>(*f);
    } else {
      const std::string& s = std::get<std::string>(cell);
      auto v = pkg::netutil::ParsePortNumber(s);
      if (!v) return Fail(v.error());
      *i = *v;
    }
    return {};
  }
  auto& text = std::get<std::string>(dest);
  if (auto* v = std::get_if<double>(&cell)) {
    text = Shortest(*v);
  } else if (auto* i = std::get_if<int64_t>(&cell)) {
    text = fmt::format("{}", *i);
  } else {
    text = std::get<std::string>(cell);
  }
  return {};
}

std::shared_ptr<Backend> SetBackend(std::shared_ptr<Backend> backend) {
  std::lock_guard lock(BackendMu());
  return std::exchange(Installed(), std::move(backend));
}

Rows::Rows(std::shared_ptr<internal::Session> session, std::unique_ptr<Cursor> cursor)
    : session_(std::move(session)), cursor_(std::move(cursor)), columns_(cursor_->Columns()) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    session_ = std::move(other.session_);
    cursor_ = std::move(other.cursor_);
    columns_ = std::move(other.columns_);
    row_ = std::move(other.row_);
    has_row_ = other.has_row_;
    err_ = std::move(other.err_);
  }
  return *this;
}
Rows::~Rows() { Close(); }

const std::vector<std::string>& Rows::Columns() const { return columns_; }

bool Rows::Next() {
  has_row_ = false;
  if (!cursor_) return false;
  Result<bool> got = false;
  {
    std::lock_guard lock(session_->mu);
    if (session_->closed) {
      got = Fail(kClosed);
    } else {
      got = cursor_->Fetch(row_);
    }
  }
  if (!got) {
    err_ = got.error();
    Close();
    return false;
  }
  if (!*got) {
    Close();
    return false;
  }
  has_row_ = true;
  return true;
}

Result<void> Rows::Scan(std::vector<Dest>& dest) const {
  if (!has_row_) return Fail("scan: no current row");
  if (dest.size() != row_.size()) {
    return Failf("scan: {} destinations for {} columns", dest.size(), row_.size());
  }
  for (size_t i = 0; i < dest.size(); ++i) {
    if (auto r = ConvertCell(row_[i], dest[i]); !r) {
      return Failf("scan: column {} ({}): {}", i, i < columns_.size() ? columns_[i] : "",
                   r.error().Text());
    }
  }
  return {};
}

void Rows::Close() {
  if (!cursor_) return;
  {
    std::lock_guard lock(session_->mu);
    if (session_->open.erase(cursor_.get()) > 0) cursor_->Close();
    cursor_.reset();
  }
  session_.reset();
}

Result<std::shared_ptr<DB>> DB::Open(std::string_view conn) {
  auto spec = ParseConnString(conn);
  if (!spec) return Fail(spec.error());
  auto backend = InPlace();
  auto c = backend->Connect(*spec);
  if (!c) return Fail(c.error());
  auto session = std::make_shared<internal::Session>();
  session->conn = std::move(*c);
  return std::shared_ptr<DB>(new DB(std::move(session)));
}

DB::~DB() { Close(); }

Result<void> DB::Ping() {
  std::lock_guard lock(session_->mu);
  if (session_->closed) return Fail(kClosed);
  return session_->conn->Ping();
}

Result<Rows> DB::Query(std::string_view sql) {
  std::unique_lock lock(session_->mu);
  if (session_->closed) return Fail(kClosed);
  auto cursor = session_->conn->Query(sql);
  if (!cursor) return Fail(cursor.error());
  session_->open.insert(cursor->get());
  lock.unlock();
  return Rows(session_, std::move(*cursor));
}

void DB::Close() {
  std::lock_guard lock(session_->mu);
  session_->CloseLocked();
}

}  // namespace zelk::plugins::oracledb::dbaccess
