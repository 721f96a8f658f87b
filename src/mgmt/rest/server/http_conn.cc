// The only file of the REST server that includes Boost.Beast: its request parser reads from our
// own connections, whose every read waits at most until a deadline.
#include "mgmt/rest/server/http_conn.h"

#include <utility>

#include <poll.h>
#include <sys/socket.h>

#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "pkg/netutil/url.h"
#include "pkg/sync/context.h"

namespace zelk::mgmt::rest::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace websocket = beast::websocket;

// Body bytes read and dropped after a handler that left its body unread, before the connection
// is given up instead.
constexpr size_t kMaxDrainBytes = 256 * 1024;
// How long a closing connection waits for the client to stop sending.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kMaxHeaderBytes = 1 << 20;
// What the wait for a kept-alive connection's next request reads at most: a whole request
// header as clients send them.
constexpr size_t kNextRequestRead = 16384;

Clock::duration ToClock(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<Clock::duration>(d);
}

// Beast's synchronous stream over a connection, every read bounded by `deadline`.
struct ConnStream {
  Conn* conn;
  Deadline deadline = kNoDeadline;
  std::optional<Error> last_error;

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = conn->Read(static_cast<char*>(b.data()), b.size(), deadline);
      if (!r) {
        last_error = r.error();
        ec = r.error().Is(ErrTimeout()) ? beast::error::timeout
                                        : make_error_code(net::error::connection_reset);
        return 0;
      }
      if (*r == 0) {
        ec = make_error_code(net::error::eof);
        return 0;
      }
      return *r;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto r =
          conn->Write(std::string_view(static_cast<const char*>(b.data()), b.size()), deadline);
      if (!r) {
        last_error = r.error();
        ec = make_error_code(net::error::connection_reset);
        return 0;
      }
      return *r;
    }
    return 0;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
};

bool Stopping(const ServeSettings& s) {
  return s.stopping != nullptr && s.stopping->load(std::memory_order_acquire);
}

// The WebSocket library's view of a connection: the same bounded reads and writes, and the
// executor it makes its timers with (they serve asynchronous operations only, which we never
// start).
struct WsLayer {
  ConnStream* stream;
  net::io_context* io;

  using executor_type = net::io_context::executor_type;
  executor_type get_executor() { return io->get_executor(); }

  template <class Buffers>
  size_t read_some(const Buffers& b, beast::error_code& ec) {
    return stream->read_some(b, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    return stream->read_some(b);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, beast::error_code& ec) {
    return stream->write_some(b, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    return stream->write_some(b);
  }
};

// Ends the sending side once the closing handshake is over; the connection is closed after the
// session anyway.
void teardown(beast::role_type, WsLayer& layer, beast::error_code& ec) {
  ec = {};
  ::shutdown(layer.stream->conn->fd(), SHUT_WR);
}

template <class Handler>
void async_teardown(beast::role_type, WsLayer&, Handler&&) {
  static_assert(sizeof(Handler) == 0, "WebSocket sessions are synchronous");
}

using WsStream = websocket::stream<WsLayer, false>;

class WebSocketImpl final : public WebSocket {
 public:
  WebSocketImpl(WsStream& ws, Conn& conn, ConnStream& stream, const ServeSettings& s)
      : ws_(ws), conn_(conn), stream_(stream), s_(s) {}

  Result<void> SendText(std::string_view text) override {
    stream_.deadline = Clock::now() + ToClock(s_.write_limit);
    ws_.text(true);
    beast::error_code ec;
    ws_.write(net::const_buffer(text.data(), text.size()), ec);
    if (ec) return Unexpected(Error(fmt::format("websocket write: {}", ec.message())));
    return {};
  }

  bool WaitUntil(Deadline until) override {
    for (;;) {
      if (Stopping(s_)) return CloseGoingAway();
      if (!conn_.WaitReadable(until, s_.wake_fd)) {
        if (Stopping(s_)) return CloseGoingAway();
        return Clock::now() >= until;
      }
      // A frame that started arriving must arrive whole within the read limit. Close frames and
      // pings are answered by the library; messages are dropped.
      stream_.deadline = Clock::now() + ToClock(s_.read_limit);
      beast::error_code ec;
      in_.clear();
      ws_.read(in_, ec);
      if (ec) return false;
    }
  }

 private:
  bool CloseGoingAway() {
    stream_.deadline = Clock::now() + ToClock(s_.write_limit);
    beast::error_code ec;
    ws_.close(websocket::close_code::going_away, ec);
    return false;
  }

  WsStream& ws_;
  Conn& conn_;
  ConnStream& stream_;
  const ServeSettings& s_;
  beast::flat_buffer in_;
};

// Messages from the page are never needed; anything larger is refused.
constexpr size_t kMaxWebSocketMessage = 64 * 1024;

using Parser = http::request_parser<http::buffer_body>;

class RequestImpl final : public ServerRequest {
 public:
  RequestImpl(Conn& conn, ConnStream& stream, beast::flat_buffer& buffer, Parser& parser,
              Response& response, const ServeSettings& settings, Deadline read_deadline,
              Deadline write_deadline)
      : conn_(conn),
        stream_(stream),
        buffer_(buffer),
        parser_(parser),
        response_(response),
        settings_(settings),
        read_deadline_(read_deadline),
        write_deadline_(write_deadline) {}

  ~RequestImpl() override { EndHandler(); }

  // Fills the URL parts from the request line; false for a target that is no request URI. The
  // texts are views of the parsed message, which outlives the request; only a target that needs
  // decoding is copied.
  bool Init() {
    const auto& msg = parser_.get();
    method_ = msg.method_string();
    target_ = msg.target();
    host_header_ = msg[http::field::host];
    if (target_.empty()) return false;
    if (target_ == "*") {
      path_ = escaped_path_ = target_;
    } else if (target_.front() == '/' && target_.find('%') == std::string_view::npos) {
      const size_t q = target_.find('?');
      path_ = escaped_path_ = target_.substr(0, q);
      if (q != std::string_view::npos) raw_query_ = target_.substr(q + 1);
    } else {
      auto url = pkg::netutil::ParseRequestURI(target_);
      if (!url) return false;
      url_ = std::move(*url);
      escaped_path_storage_ = url_.EscapedPath();
      path_ = url_.path;
      escaped_path_ = escaped_path_storage_;
      raw_query_ = url_.raw_query;
      scheme_ = url_.scheme;
      url_host_ = url_.host;
    }
    if (msg.chunked()) {
      content_length_ = -1;
    } else if (auto len = parser_.content_length()) {
      content_length_ = static_cast<int64_t>(*len);
    }
    expect_continue_ = beast::iequals(msg[http::field::expect], "100-continue");
    return true;
  }

  std::string_view Method() const override { return method_; }
  std::string_view RequestURI() const override { return target_; }
  std::string_view Path() const override { return path_; }
  std::string_view EscapedPath() const override { return escaped_path_; }
  std::string_view RawQuery() const override { return raw_query_; }
  std::string_view URLScheme() const override { return scheme_; }
  std::string_view URLHost() const override { return url_host_; }
  std::string_view Host() const override { return url_host_.empty() ? host_header_ : url_host_; }
  std::string_view RemoteAddr() const override { return conn_.remote(); }
  bool IsTLS() const override { return conn_.IsTLS(); }
  // Copied from the parsed message the first time a step asks for them.
  const api::Header& Headers() const override {
    std::call_once(headers_copied_, [this] {
      for (const auto& f : parser_.get()) headers_.Add(f.name_string(), f.value());
    });
    return headers_;
  }
  int64_t ContentLength() const override { return content_length_; }
  void SetBodyLimit(int64_t bytes) override { limit_ = bytes; }

  Result<size_t> ReadBody(char* buf, size_t n) override {
    if (body_error_) return Unexpected(*body_error_);
    if (parser_.is_done() || n == 0) return size_t{0};
    if (limit_ >= 0 && content_length_ > limit_) return Fail(api::BodyTooLarge());
    if (expect_continue_ && !continue_sent_ && !response_.Committed()) {
      continue_sent_ = true;
      if (auto r = conn_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", write_deadline_); !r) {
        return Fail(r.error());
      }
    }
    size_t want = n;
    if (limit_ >= 0) {
      // One byte past the limit is enough to know the body is too large.
      want = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(limit_ - read_) + 1));
    }
    auto got = ReadSome(buf, want);
    if (!got) return got;
    read_ += static_cast<int64_t>(*got);
    if (limit_ >= 0 && read_ > limit_) return Fail(api::BodyTooLarge());
    return got;
  }

  bool UpgradeWebSocket(const std::function<void(WebSocket&)>& session) override {
    const auto& msg = parser_.get();
    if (msg.method() != http::verb::get || !websocket::is_upgrade(msg)) return false;
    response_.TakenOver();
    net::io_context io;
    WsStream ws(WsLayer{&stream_, &io});
    ws.read_message_max(kMaxWebSocketMessage);
    stream_.deadline = write_deadline_;
    beast::error_code ec;
    ws.accept(msg, ec);
    if (ec) return true;
    WebSocketImpl socket(ws, conn_, stream_, settings_);
    session(socket);
    return true;
  }

  pkg::sync::Context Context() override {
    std::lock_guard lock(mu_);
    if (!ctx_) {
      auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context::Background());
      ctx_ = ctx;
      cancel_ = cancel;
      if (ended_) {
        cancel_();
      } else if (settings_.watcher != nullptr) {
        watch_id_ = settings_.watcher->Watch(conn_.fd(), cancel_);
      }
    }
    return *ctx_;
  }

  void EndHandler() {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    if (settings_.watcher != nullptr) settings_.watcher->Unwatch(watch_id_);
    if (cancel_) cancel_();
  }

  // Reads and drops what the handler left of the body; false when the connection cannot serve
  // another request (too much left, a 100 Continue never sent, a failed read).
  bool Drain() {
    if (body_error_) return false;
    if (parser_.is_done()) return true;
    if (expect_continue_ && !continue_sent_) return false;
    char scratch[16384];
    size_t total = 0;
    while (!parser_.is_done()) {
      auto got = ReadSome(scratch, sizeof scratch);
      if (!got) return false;
      total += *got;
      if (total > kMaxDrainBytes) return false;
    }
    return true;
  }

  bool BodyLeft() const { return !parser_.is_done(); }

 private:
  Result<size_t> ReadSome(char* buf, size_t n) {
    for (;;) {
      if (parser_.is_done()) return size_t{0};
      auto& body = parser_.get().body();
      body.data = buf;
      body.size = n;
      stream_.deadline = read_deadline_;
      beast::error_code ec;
      http::read_some(stream_, buffer_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      const size_t got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec) {
        if (ec == beast::error::timeout) {
          body_error_ = ErrTimeout();
        } else if (stream_.last_error && ec == net::error::connection_reset) {
          body_error_ = *stream_.last_error;
        } else {
          body_error_ = Error("unexpected EOF");
        }
        return Unexpected(*body_error_);
      }
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  Conn& conn_;
  ConnStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  Response& response_;
  const ServeSettings& settings_;
  Deadline read_deadline_;
  Deadline write_deadline_;

  std::string_view method_, target_, path_, escaped_path_, raw_query_, scheme_, url_host_,
      host_header_;
  // What a target that needs decoding gives.
  pkg::netutil::Url url_;
  std::string escaped_path_storage_;
  mutable std::once_flag headers_copied_;
  mutable api::Header headers_;
  int64_t content_length_ = 0;
  int64_t limit_ = kDefaultMaxBodyBytes;
  int64_t read_ = 0;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  std::optional<Error> body_error_;

  std::mutex mu_;
  bool ended_ = false;
  std::optional<pkg::sync::Context> ctx_;
  pkg::sync::CancelFunc cancel_;
  uint64_t watch_id_ = 0;
};

// An answer the server gives by itself when a request cannot be read; the connection then closes.
void RefuseRequest(Conn& conn, int status, std::string_view text, Deadline deadline) {
  const std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{} "
      "{}",
      status, StatusText(status), status, text);
  (void)conn.WriteAll(out, deadline);
}

// Stops sending and lets the client finish what it was sending, so that it reads the answer
// rather than a reset.
void LingerClose(Conn& conn) {
  ::shutdown(conn.fd(), SHUT_WR);
  const Deadline until = Clock::now() + kLingerTime;
  char scratch[4096];
  while (Clock::now() < until) {
    auto r = conn.Read(scratch, sizeof scratch, until);
    if (!r || *r == 0) return;
  }
}

// Lists a connection in the server's idle set for its whole life, marked waiting while it waits
// for a request.
class IdleListing {
 public:
  IdleListing(IdleConnections* set, int fd)
      : set_(set), entry_(set != nullptr ? set->Add(fd) : nullptr) {}
  ~IdleListing() {
    if (entry_ != nullptr) set_->Remove(entry_);
  }
  IdleListing(const IdleListing&) = delete;
  IdleListing& operator=(const IdleListing&) = delete;
  // False when the server stops and `next` was asked.
  bool Begin(bool next) { return entry_ == nullptr || entry_->Begin(next); }
  void End() {
    if (entry_ != nullptr) entry_->End();
  }

 private:
  IdleConnections* set_;
  IdleConnections::Entry* entry_;
};

}  // namespace

void ServeConn(std::unique_ptr<Conn> conn, const ServeSettings& s) {
  const Clock::duration read_limit = ToClock(s.read_limit);
  const Clock::duration idle_limit = ToClock(s.idle_limit);
  const Clock::duration write_limit = ToClock(s.write_limit);
  const Deadline first_deadline = Clock::now() + read_limit;
  // Destroyed before `conn` closes the descriptor.
  IdleListing idle(s.idle, conn->fd());
  (void)idle.Begin(false);
  const bool spoke = conn->WaitReadable(first_deadline, -1);
  idle.End();
  if (!spoke) return;
  if (s.tls != nullptr && !conn->Handshake(first_deadline)) return;

  beast::flat_buffer buffer;
  ResponseBuffers answers;
  ConnStream stream{conn.get(), kNoDeadline, std::nullopt};
  bool first = true;
  for (;;) {
    Deadline read_deadline = first_deadline;
    if (!first) {
      if (buffer.size() == 0) {
        // The wait for the next request reads its first bytes. A stop shuts the waiting
        // connection down (IdleConnections::ShutAll), or, when it came first, keeps the wait
        // from beginning.
        if (!idle.Begin(true) || Stopping(s)) return;
        const auto space = buffer.prepare(kNextRequestRead);
        auto got = conn->ReadNext(static_cast<char*>(space.data()), space.size(), idle_limit,
                                  read_limit, s.wake_fd);
        idle.End();
        if (!got || *got == 0) return;
        buffer.commit(*got);
      }
      read_deadline = Clock::now() + read_limit;
    }
    first = false;

    Parser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(std::numeric_limits<uint64_t>::max());
    stream.deadline = read_deadline;
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (ec == http::error::header_limit) {
        RefuseRequest(*conn, 431, "Request Header Fields Too Large", Clock::now() + write_limit);
      } else if (ec != http::error::end_of_stream && ec != net::error::eof &&
                 ec != beast::error::timeout && ec != net::error::connection_reset &&
                 ec != http::error::partial_message) {
        RefuseRequest(*conn, 400, "Bad Request", Clock::now() + write_limit);
      }
      return;
    }
    const Deadline write_deadline = Clock::now() + write_limit;
    const auto& msg = parser.get();
    const bool http11 = msg.version() >= 11;
    if (http11 && msg.find(http::field::host) == msg.end()) {
      RefuseRequest(*conn, 400, "Bad Request: missing required Host header", write_deadline);
      return;
    }

    Response response(*conn, {.head = msg.method() == http::verb::head,
                              .http_minor = http11 ? 1 : 0,
                              .keep_alive = msg.keep_alive(),
                              .write_deadline = write_deadline,
                              .write_limit = s.write_limit,
                              .buffers = &answers});
    RequestImpl request(*conn, stream, buffer, parser, response, s, read_deadline, write_deadline);
    if (!request.Init()) {
      RefuseRequest(*conn, 400, "Bad Request", write_deadline);
      return;
    }
    s.handle(response, request);
    request.EndHandler();

    bool linger = false;
    if (!response.Committed() && request.BodyLeft() && !request.Drain()) {
      response.CloseAfter();
      linger = true;
    }
    if (Stopping(s)) response.CloseAfter();
    const bool sent = response.Finish().has_value();
    if (sent && response.KeepAlive() && request.BodyLeft() && !request.Drain()) {
      // The answer went out before the body was read: the connection cannot go on.
      response.CloseAfter();
      linger = true;
    }
    if (!sent || !response.KeepAlive()) {
      if (sent && linger) LingerClose(*conn);
      return;
    }
  }
}

}  // namespace zelk::mgmt::rest::server
