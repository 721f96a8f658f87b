/*
 * Builds an HTTP/1 answer in memory and puts it on the connection as late as it can. The first
 * status wins and body text gathers in `buf_`; if the handler is done before that fills, `Finish`
 * sends header and body together with a Content-Length. A flush or a full buffer sends the header
 * early instead, and what follows goes out in chunks, or as plain bytes when the handler named a
 * length or the client speaks HTTP/1.0. The first send that fails is remembered, and later writes,
 * flushes and `Finish` return its error without touching the connection.
 */
#include "mgmt/rest/server/response.h"

#include <charconv>
#include <ctime>

namespace zelk::mgmt::rest::server {
namespace {

// Bytes buffered before the answer starts going out in chunks.
constexpr size_t kBufferSize = 32 * 1024;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Whether the comma-separated list `value` holds `token`, without regard to case.
bool HasToken(std::string_view value, std::string_view token) {
  // Each round takes the text before the next comma: "keep-alive, Close" is tried as "keep-alive",
  // then, with its blank trimmed, as "Close", which matches "close". Whole items are compared, so
  // "closed" does not match.
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The "Date" value, made once a second per thread.
const std::string& DateValue() {
  // Per thread, so no lock is needed. The returned reference shows new text once the same thread
  // calls again in a later second.
  thread_local time_t last = 0;
  thread_local std::string text;
  const time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    tm t{};
    gmtime_r(&now, &t);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t);
    text.assign(buf, n);
  }
  return text;
}

// Tells text from binary for the sniffing below. Control characters other than tab, line feed,
// carriage return, form feed and escape count as binary; above ASCII it checks the pattern of lead
// and continuation bytes, not the code point they spell. An empty text passes.
bool IsUtf8Text(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return false;
      ++i;
      continue;
    }
    // The lead byte's high bits give the length: 0xC3 starts two bytes, 0xE2 three, 0xF0 four. A
    // stray continuation byte such as 0x80 gives 0 and is rejected.
    const int len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    // The length is checked against the end first, so the loop below cannot read past `s`.
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0xc0) != 0x80) return false;
    }
    i += static_cast<size_t>(len);
  }
  return true;
}

// The content type of an answer whose handler named none, from its first bytes: HTML, plain
// text or bytes.
std::string_view SniffContentType(std::string_view body) {
  // Leading blanks are skipped for the tag search only; the text check further down looks at the
  // body from its first byte.
  std::string_view head = body.substr(0, 512);
  while (!head.empty() && (head.front() == ' ' || head.front() == '\t' || head.front() == '\n' ||
                           head.front() == '\r')) {
    head.remove_prefix(1);
  }
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<A ", "<BR", "<P",
                               "<TITLE", "<DIV", "<TABLE", "<!--"}) {
    if (head.size() >= tag.size() && EqualFold(head.substr(0, tag.size()), tag)) {
      return "text/html; charset=utf-8";
    }
  }
  // A code point cut at the sniffing window's end still counts as text.
  std::string_view text = body.substr(0, 512);
  // Steps back over at most three continuation bytes and, if a lead byte stands before them, cuts
  // there. With a three-byte character starting at byte 510 of a longer body, the window holds two
  // of its bytes; `k` goes from 512 to 511, byte 510 is the lead, and 510 bytes are left to check.
  if (body.size() > text.size()) {
    size_t k = text.size();
    for (int back = 0;
         k > 0 && back < 3 && (static_cast<unsigned char>(text[k - 1]) & 0xc0) == 0x80; ++back) {
      --k;
    }
    if (k > 0 && (static_cast<unsigned char>(text[k - 1]) & 0xc0) == 0xc0)
      text = text.substr(0, k - 1);
  }
  return IsUtf8Text(text) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

}  // namespace

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // `SendHead` fills in for the empty text: status 299 goes out as "HTTP/1.1 299 status code
    // 299".
    default:
      return "";
  }
}

Response::Response(Conn& conn, Options options) : conn_(conn), opt_(options) {
  // `close_` only ever goes from false to true; not even `Reset` clears it.
  if (!opt_.keep_alive) close_ = true;
  // Swapping takes over the capacity earlier answers grew, and clearing drops their text. The lent
  // buffers must outlive this object, because the destructor hands the storage back.
  if (opt_.buffers != nullptr) {
    head_.swap(opt_.buffers->head);
    buf_.swap(opt_.buffers->body);
    head_.clear();
    buf_.clear();
  }
}

// Sends nothing: an answer that was not finished by now stays incomplete.
Response::~Response() {
  if (opt_.buffers == nullptr) return;
  // An answer far larger than usual does not keep its storage for the connection's life.
  if (head_.capacity() <= kBufferSize) opt_.buffers->head.swap(head_);
  // The body may keep twice the threshold because the write that reaches `kBufferSize` is appended
  // whole before anything is sent. A single 1 MiB write leaves a larger buffer, which is freed
  // here.
  if (buf_.capacity() <= 2 * kBufferSize) opt_.buffers->body.swap(buf_);
}

// Zero in `status_` means "not set yet", so a second call changes nothing. The range check keeps
// the status line at three digits.
void Response::WriteHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
}

// An unset status counts as the 200 it will become. HEAD is not covered here: its header describes
// a body that is not sent, so callers test `opt_.head` as well.
bool Response::BodyAllowed() const {
  const int s = status_ == 0 ? 200 : status_;
  return !(s < 200 || s == 204 || s == 304);
}

Deadline Response::CurrentDeadline() const {
  if (!lifted_) return opt_.write_deadline;
  // A limit of zero or less means no deadline, but only once the limit is lifted; until then
  // `write_deadline` alone counts.
  if (opt_.write_limit <= std::chrono::nanoseconds::zero()) return kNoDeadline;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(opt_.write_limit);
}

Result<void> Response::Send(std::string_view data) {
  // After a failed write nobody knows how much of the data went out, so nothing may follow it.
  // `error_` is set wherever `failed_` is, which makes the dereference valid.
  if (failed_) return Unexpected(*error_);
  if (auto r = conn_.WriteAll(data, CurrentDeadline()); !r) {
    failed_ = true;
    error_ = r.error();
    return Unexpected(r.error());
  }
  return {};
}

Result<void> Response::SendBoth(std::string_view first, std::string_view second) {
  if (failed_) return Unexpected(*error_);
  if (auto r = conn_.WriteBoth(first, second, CurrentDeadline()); !r) {
    failed_ = true;
    error_ = r.error();
    return Unexpected(r.error());
  }
  return {};
}

// `final` says that `buf_` holds the whole body, so its size can be announced. Callers check
// `committed_` first, since the header must go out once.
Result<void> Response::SendHead(bool final) {
  if (status_ == 0) WriteHeader(200);
  const api::Header& h = SentHeaders();
  const bool has_length = h.Has("Content-Length");
  std::string& head = head_;
  head.clear();
  char number[16];
  head.append("HTTP/1.").append(opt_.http_minor == 0 ? "0" : "1").append(" ");
  head.append(number, std::to_chars(number, number + sizeof number, status_).ptr).append(" ");
  if (const std::string_view text = StatusText(status_); !text.empty()) {
    head.append(text);
  } else {
    head.append("status code ")
        .append(number, std::to_chars(number, number + sizeof number, status_).ptr);
  }
  head.append("\r\n");
  for (const auto& [k, v] : h.Fields()) {
    // Framing and connection handling are decided here, so the handler's own fields are held back;
    // "Connection" is written further down.
    if (EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
    if (!BodyAllowed() && EqualFold(k, "Content-Length")) continue;
    head.append(k).append(": ").append(v).append("\r\n");
  }
  if (BodyAllowed()) {
    // The type is derived from what is buffered at this moment. A flush before the first write
    // therefore sends no Content-Type unless the handler set one.
    if (!h.Has("Content-Type") && !buf_.empty()) {
      head.append("Content-Type: ").append(SniffContentType(buf_)).append("\r\n");
    }
    // A length set by the handler goes out unchanged and keeps `chunked_` false, so the handler
    // has to write exactly that many bytes.
    if (!has_length) {
      if (final) {
        head.append("Content-Length: ")
            .append(number, std::to_chars(number, number + sizeof number,
                                          opt_.head ? size_t{0} : buf_.size())
                                .ptr)
            .append("\r\n");
      } else if (opt_.http_minor >= 1) {
        chunked_ = true;
        head.append("Transfer-Encoding: chunked\r\n");
      } else {
        // HTTP/1.0 has no chunks: the body ends with the connection.
        close_ = true;
      }
    }
  }
  head.append("Date: ").append(DateValue()).append("\r\n");
  // A handler's own "Connection" field goes out as it was set (the event streams announce
  // "keep-alive"), unless this connection closes after the answer; one that asks to close is
  // obeyed.
  const std::string_view connection = h.Get("Connection");
  if (HasToken(connection, "close")) close_ = true;
  // Has to come after the framing above, which may just have set `close_` for an HTTP/1.0 body
  // without a length.
  if (close_) {
    head.append("Connection: close\r\n");
  } else if (!connection.empty()) {
    head.append("Connection: ").append(connection).append("\r\n");
  } else if (opt_.http_minor == 0) {
    // HTTP/1.0 closes by default, so staying open must be announced; HTTP/1.1 stays open without a
    // word.
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
  // Set before the send, because even a failed one may have put bytes on the wire, and `Reset`
  // must not start the answer over after that.
  committed_ = true;
  if (final && BodyAllowed() && !opt_.head) {
    // The header and the body go out together, without joining them first.
    Result<void> sent = SendBoth(head, buf_);
    buf_.clear();
    return sent;
  }
  // A body that may go out stays in `buf_`; `Write` and `Flush` send it next through
  // `SendBuffered`.
  if (!BodyAllowed() || opt_.head) buf_.clear();
  return Send(head);
}

Result<void> Response::SendBuffered(bool last) {
  if (!chunked_) {
    if (buf_.empty()) return {};
    Result<void> sent = Send(buf_);
    buf_.clear();
    return sent;
  }
  // A chunk of size zero ends the body, so an empty buffer sends nothing unless this is the end.
  if (buf_.empty()) return last ? Send("0\r\n\r\n") : Result<void>{};
  // "<size>\r\n<data>\r\n", and the last chunk after it when the answer ends: one write.
  char size[24];
  const auto end = std::to_chars(size, size + sizeof size, buf_.size(), 16).ptr;
  // `head_` is free for reuse, as the header has already gone out. The size is hexadecimal and was
  // taken before the line end is appended to `buf_`: "hello" as the last piece becomes
  // "5\r\nhello\r\n0\r\n\r\n".
  head_.assign(size, end).append("\r\n");
  buf_.append(last ? "\r\n0\r\n\r\n" : "\r\n");
  Result<void> sent = SendBoth(head_, buf_);
  buf_.clear();
  return sent;
}

Result<size_t> Response::Write(std::string_view data) {
  if (failed_) return Unexpected(*error_);
  if (taken_) return data.size();
  if (status_ == 0) WriteHeader(200);
  // Dropped data is still reported as written, so a handler can serve HEAD and bodiless statuses
  // without a special case.
  if (!BodyAllowed() || opt_.head) return data.size();
  buf_.append(data);
  // The buffer is sent whole, not cut at the threshold: two writes of 20000 bytes leave as one
  // chunk of 40000 (size "9c40").
  if (buf_.size() >= kBufferSize) {
    if (!committed_) {
      if (auto r = SendHead(false); !r) return Unexpected(r.error());
    }
    if (auto r = SendBuffered(false); !r) return Unexpected(r.error());
  }
  return data.size();
}

Result<void> Response::Flush() {
  if (failed_) return Unexpected(*error_);
  if (taken_) return {};
  // More may follow a flush, so the header goes out without a computed length even if the body
  // happens to be complete.
  if (!committed_) {
    if (auto r = SendHead(false); !r) return r;
  }
  return SendBuffered(false);
}

// To be called once: on a chunked answer a second call would send another last chunk.
Result<void> Response::Finish() {
  if (failed_) return Unexpected(*error_);
  if (taken_) return {};
  if (!committed_) return SendHead(true);
  return SendBuffered(true);
}

void Response::Reset() {
  // Does nothing once the header is out, so a caller that wants to answer differently has to check
  // `Committed()`. A lifted write limit stays lifted.
  if (committed_) return;
  status_ = 0;
  headers_.Clear();
  sent_headers_.Clear();
  frozen_ = false;
  buf_.clear();
}

}  // namespace zelk::mgmt::rest::server
