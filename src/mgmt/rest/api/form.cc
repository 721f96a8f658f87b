#include "mgmt/rest/api/form.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace zelk::mgmt::rest::api {
namespace {

constexpr size_t kReadChunk = 32 << 10;
// Lines before the first boundary are skipped; none may be longer than this.
constexpr size_t kMaxPreambleLine = 64 << 10;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsTokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Token(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// A quoted string at the front of `s` (the opening quote included), unquoted.
std::optional<std::string> QuotedString(std::string_view& s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;
}

// The last element of a client's file name: whatever folders it names are not ours.
std::string LastElement(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos && name.size() > 1) {
    name.remove_prefix(slash + 1);
  }
  return std::string(name);
}

}  // namespace

std::string_view MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

bool MediaType::HasParam(std::string_view name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

Result<MediaType> ParseMediaType(std::string_view text, bool is_disposition) {
  std::string_view s = TrimBlanks(text);
  MediaType mt;
  const std::string_view first = Token(s);
  if (first.empty()) return Unexpected(Error("mime: no media type"));
  mt.type = ToLower(first);
  if (!is_disposition) {
    if (s.empty() || s.front() != '/') {
      return Unexpected(Error("mime: expected slash after first token"));
    }
    s.remove_prefix(1);
    const std::string_view second = Token(s);
    if (second.empty()) return Unexpected(Error("mime: expected token after slash"));
    mt.type += '/';
    mt.type += ToLower(second);
  }
  for (;;) {
    s = TrimBlanks(s);
    if (s.empty()) break;
    if (s.front() != ';') return Unexpected(Error("mime: unexpected content after media subtype"));
    s.remove_prefix(1);
    s = TrimBlanks(s);
    if (s.empty()) break;  // a trailing ";" is tolerated
    const std::string_view name = Token(s);
    if (name.empty() || s.empty() || s.front() != '=') {
      return Unexpected(Error("mime: invalid media parameter"));
    }
    s.remove_prefix(1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      auto q = QuotedString(s);
      if (!q) return Unexpected(Error("mime: invalid media parameter"));
      value = std::move(*q);
    } else {
      const std::string_view v = Token(s);
      if (v.empty()) return Unexpected(Error("mime: invalid media parameter"));
      value = std::string(v);
    }
    std::string key = ToLower(name);
    if (mt.HasParam(key)) return Unexpected(Error("mime: duplicate parameter name"));
    mt.params.emplace_back(std::move(key), std::move(value));
  }
  return mt;
}

const Error& NotMultipart() {
  static const Error& kErr = *new Error("request Content-Type isn't multipart/form-data");
  return kErr;
}

const Error& MissingBoundary() {
  static const Error& kErr = *new Error("no multipart boundary param in Content-Type");
  return kErr;
}

const Error& PartTooLarge() {
  static const Error& kErr = *new Error("multipart: part too large");
  return kErr;
}

// --- MultipartPart ----------------------------------------------------------------------------

Result<size_t> MultipartPart::Read(char* buf, size_t n) {
  if (done_ || n == 0) return size_t{0};
  return reader_->readContent(*this, buf, n);
}

Result<std::string> MultipartPart::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    auto got = Read(buf, sizeof buf);
    if (!got) return Unexpected(got.error());
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

// --- MultipartReader --------------------------------------------------------------------------

MultipartReader::MultipartReader(Source source, std::string boundary, MultipartLimits limits)
    : source_(std::move(source)),
      dash_boundary_("--" + boundary),
      delimiter_("\n--" + boundary),
      limits_(limits) {}

Result<std::unique_ptr<MultipartReader>> MultipartReader::FromRequest(Request& r,
                                                                      MultipartLimits limits) {
  const std::string_view ct = r.Headers().Get("Content-Type");
  if (ct.empty()) return Unexpected(NotMultipart());
  auto mt = ParseMediaType(ct);
  if (!mt) return Unexpected(mt.error());
  if (mt->type != "multipart/form-data" && mt->type != "multipart/mixed") {
    return Unexpected(NotMultipart());
  }
  const std::string_view boundary = mt->Param("boundary");
  if (boundary.empty()) return Unexpected(MissingBoundary());
  Request* req = &r;
  return std::make_unique<MultipartReader>(
      [req](char* buf, size_t n) { return req->ReadBody(buf, n); }, std::string(boundary), limits);
}

Result<void> MultipartReader::fail(Error e) {
  if (!err_) err_ = std::move(e);
  return Unexpected(*err_);
}

Result<void> MultipartReader::fill(size_t n) {
  while (buf_.size() - pos_ < n && !eof_) {
    if (err_) return Unexpected(*err_);
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    auto got = source_(buf_.data() + old, kReadChunk);
    if (!got) {
      buf_.resize(old);
      return fail(got.error());
    }
    buf_.resize(old + *got);
    if (*got == 0) eof_ = true;
  }
  return {};
}

Result<std::string> MultipartReader::readLine(size_t max) {
  for (;;) {
    if (const size_t nl = buf_.find('\n', pos_); nl != std::string::npos) {
      if (nl - pos_ > max + 1) break;
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buf_.size() - pos_ > max + 1) break;
    if (eof_) return Unexpected(fail(Error("multipart: unexpected EOF")).error());
    if (auto f = fill(buf_.size() - pos_ + 1); !f) return Unexpected(f.error());
  }
  return Unexpected(fail(Error("multipart: header line too long")).error());
}

Result<size_t> MultipartReader::readContent(MultipartPart& p, char* buf, size_t n) {
  if (err_) return Unexpected(*err_);
  for (;;) {
    const size_t idx = buf_.find(delimiter_, pos_);
    size_t avail;
    if (idx != std::string::npos) {
      size_t end = idx;
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      avail = end - pos_;
      if (avail == 0) {
        // The part is complete: what follows the boundary says whether another part comes.
        pos_ = idx + delimiter_.size();
        p.done_ = true;
        if (auto f = fill(2); !f) return Unexpected(f.error());
        if (buf_.compare(pos_, 2, "--") == 0) {
          finished_ = true;
          return size_t{0};
        }
        for (;;) {
          if (auto f = fill(1); !f) return Unexpected(f.error());
          if (pos_ >= buf_.size())
            return Unexpected(fail(Error("multipart: unexpected EOF")).error());
          if (!IsBlank(buf_[pos_])) break;
          ++pos_;
        }
        if (buf_[pos_] == '\r') {
          ++pos_;
          if (auto f = fill(1); !f) return Unexpected(f.error());
        }
        if (pos_ >= buf_.size() || buf_[pos_] != '\n') {
          return Unexpected(
              fail(Error("multipart: expecting a new part after the boundary")).error());
        }
        ++pos_;
        return size_t{0};
      }
    } else {
      const size_t held = buf_.size() - pos_;
      avail = held > delimiter_.size() ? held - delimiter_.size() : 0;
      if (avail == 0) {
        if (eof_) return Unexpected(fail(Error("multipart: unexpected EOF")).error());
        if (auto f = fill(held + 1); !f) return Unexpected(f.error());
        continue;
      }
    }
    const size_t k = std::min(avail, n);
    if (limits_.max_part_bytes > 0 && p.read_ + static_cast<int64_t>(k) > limits_.max_part_bytes &&
        !draining_) {
      return Unexpected(fail(PartTooLarge()).error());
    }
    std::memcpy(buf, buf_.data() + pos_, k);
    pos_ += k;
    p.read_ += static_cast<int64_t>(k);
    return k;
  }
}

Result<MultipartPart*> MultipartReader::NextPart() {
  if (err_) return Unexpected(*err_);
  if (part_ && !part_->done_) {
    // The rest of the previous part is skipped, whatever its size.
    draining_ = true;
    char scratch[8192];
    for (;;) {
      auto got = readContent(*part_, scratch, sizeof scratch);
      if (!got) {
        draining_ = false;
        return Unexpected(got.error());
      }
      if (*got == 0) break;
    }
    draining_ = false;
  }
  if (finished_) return static_cast<MultipartPart*>(nullptr);
  if (!started_) {
    for (;;) {
      auto line = readLine(kMaxPreambleLine);
      if (!line) return Unexpected(line.error());
      const std::string_view l = TrimBlanks(*line);
      if (l == dash_boundary_) break;
      if (l == dash_boundary_ + "--") {
        finished_ = true;
        return static_cast<MultipartPart*>(nullptr);
      }
    }
    started_ = true;
  }
  if (limits_.max_parts > 0 && parts_ >= limits_.max_parts) {
    return Unexpected(fail(Error("multipart: too many parts")).error());
  }
  ++parts_;
  part_.reset(new MultipartPart(this));
  int64_t header_bytes = 0;
  std::vector<Header::Field> fields;
  for (;;) {
    auto line = readLine(static_cast<size_t>(std::max<int64_t>(limits_.max_header_bytes, 1)));
    if (!line) return Unexpected(line.error());
    header_bytes += static_cast<int64_t>(line->size()) + 2;
    if (header_bytes > limits_.max_header_bytes) {
      return Unexpected(fail(Error("multipart: part header too large")).error());
    }
    if (line->empty()) break;
    const std::string_view l = *line;
    if (IsBlank(l.front())) {
      // A folded line continues the previous field.
      if (fields.empty()) {
        return Unexpected(fail(Error(fmt::format("malformed MIME header line: {}", l))).error());
      }
      fields.back().second += ' ';
      fields.back().second += TrimBlanks(l);
      continue;
    }
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Unexpected(fail(Error(fmt::format("malformed MIME header line: {}", l))).error());
    }
    fields.emplace_back(TrimBlanks(l.substr(0, colon)), TrimBlanks(l.substr(colon + 1)));
  }
  for (const auto& [k, v] : fields) part_->headers_.Add(k, v);
  if (const std::string_view disp = part_->headers_.Get("Content-Disposition"); !disp.empty()) {
    if (auto d = ParseMediaType(disp, /*is_disposition=*/true); d) {
      if (d->type == "form-data") part_->form_name_ = std::string(d->Param("name"));
      if (d->HasParam("filename")) {
        part_->is_file_ = true;
        part_->file_name_ = LastElement(d->Param("filename"));
      }
    }
  }
  return part_.get();
}

// --- Whole forms ------------------------------------------------------------------------------

const FormFile* MultipartForm::File(std::string_view field) const {
  for (const auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

Result<MultipartForm> ReadMultipartForm(Request& r, const MultipartLimits& limits) {
  auto mr = MultipartReader::FromRequest(r, limits);
  if (!mr) return Unexpected(mr.error());
  MultipartForm form;
  int64_t value_budget = limits.max_value_bytes;
  for (;;) {
    auto part = (*mr)->NextPart();
    if (!part) return Unexpected(part.error());
    MultipartPart* p = *part;
    if (p == nullptr) return form;
    if (p->IsFile()) {
      auto content = p->ReadAll();
      if (!content) return Unexpected(content.error());
      form.files.push_back({.field = p->FormName(),
                            .file_name = p->FileName(),
                            .headers = p->Headers(),
                            .content = std::move(*content)});
      continue;
    }
    std::string value;
    char buf[8192];
    for (;;) {
      auto got = p->Read(buf, sizeof buf);
      if (!got) return Unexpected(got.error());
      if (*got == 0) break;
      value_budget -= static_cast<int64_t>(*got);
      if (limits.max_value_bytes > 0 && value_budget < 0) return Unexpected(PartTooLarge());
      value.append(buf, *got);
    }
    form.values.Add(p->FormName(), std::move(value));
  }
}

Result<Values> ReadURLEncodedBody(Request& r, int64_t max_bytes) {
  std::string body;
  char buf[16384];
  for (;;) {
    auto got = r.ReadBody(buf, sizeof buf);
    if (!got) return Unexpected(got.error());
    if (*got == 0) break;
    body.append(buf, *got);
    if (max_bytes > 0 && static_cast<int64_t>(body.size()) > max_bytes) {
      return Unexpected(Error("http: POST too large"));
    }
  }
  std::optional<Error> first_error;
  Values values = ParseQuery(body, &first_error);
  if (first_error) return Unexpected(*first_error);
  return values;
}

}  // namespace zelk::mgmt::rest::api
