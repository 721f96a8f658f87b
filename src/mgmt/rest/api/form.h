// Request bodies of forms: the media type of a "Content-Type" field, multipart/form-data bodies
// read part by part as they arrive (each part's content bounded), and URL-encoded bodies.
//
//   auto mr = api::MultipartReader::FromRequest(r, {.max_part_bytes = 64 << 20});
//   if (!mr) return Answer(400, mr.error());          // not multipart, or no boundary
//   for (;;) {
//     auto part = mr->NextPart();                      // the rest of the previous part is skipped
//     if (!part) return Answer(part.error().Is(api::PartTooLarge()) ? 413 : 400, part.error());
//     if (*part == nullptr) break;                     // after the last part
//     (*part)->FormName(); (*part)->FileName(); (*part)->Headers().Get("Content-Type");
//     auto content = (*part)->ReadAll();               // or Read() piece by piece
//   }
//
//   auto form = api::ReadMultipartForm(r, limits);     // every part at once: values and files
//   auto values = api::ReadURLEncodedBody(r, 10 << 20);
//
// A part whose content goes past `max_part_bytes` fails its read with PartTooLarge(): a body is
// refused, never cut. The request's own body limit still applies below all of this (a read past
// it fails with BodyTooLarge()). Nothing is written to disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mgmt/rest/api/http.h"
#include "pkg/errors/errors.h"

namespace zelk::mgmt::rest::api {

// A media type such as `multipart/form-data; boundary="x y"`: the type in lower case and the
// parameters with lower-case names and unquoted values, in the order given.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  // The value of parameter `name` (lower case); "" when absent.
  std::string_view Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
};

// Reads a media type or a disposition ("form-data; name=x"): a token, for a media type a "/" and
// a second token, then "; name=value" pairs whose values are tokens or quoted strings. Errors
// begin with "mime: ".
Result<MediaType> ParseMediaType(std::string_view text, bool is_disposition = false);

// "request Content-Type isn't multipart/form-data".
const Error& NotMultipart();
// "no multipart boundary param in Content-Type".
const Error& MissingBoundary();
// "multipart: part too large": a part's content, or a form's values together, went past the
// limit. The fitting answer is 413.
const Error& PartTooLarge();

struct MultipartLimits {
  // The most content bytes of one part (a file, say); <= 0: no limit.
  int64_t max_part_bytes = 0;
  // The most bytes of one part's header block.
  int64_t max_header_bytes = 16 << 10;
  // ReadMultipartForm: the most bytes of all value parts (those without a file name) together.
  int64_t max_value_bytes = 10 << 20;
  // The most parts; <= 0: no limit ("multipart: too many parts" past it).
  int64_t max_parts = 0;
};

class MultipartReader;

// One part. It stays valid until the next NextPart.
class MultipartPart {
 public:
  const Header& Headers() const { return headers_; }
  // The "name" parameter of a "form-data" Content-Disposition; "" otherwise.
  const std::string& FormName() const { return form_name_; }
  // The "filename" parameter reduced to its last path element; "" when there is none.
  const std::string& FileName() const { return file_name_; }
  // The part has a "filename" parameter (a file field, even with an empty name).
  bool IsFile() const { return is_file_; }

  // Up to `n` content bytes; 0 at the end of the part. Fails with PartTooLarge() past the
  // limit, and with the body's own read failures; every later read fails the same way.
  Result<size_t> Read(char* buf, size_t n);
  // The rest of the content.
  Result<std::string> ReadAll();

 private:
  friend class MultipartReader;
  explicit MultipartPart(MultipartReader* reader) : reader_(reader) {}

  MultipartReader* reader_;
  Header headers_;
  std::string form_name_;
  std::string file_name_;
  bool is_file_ = false;
  int64_t read_ = 0;
  bool done_ = false;
};

// Reads a multipart body from a source of bytes; one reader per body, used from one thread.
class MultipartReader {
 public:
  // Gives up to n bytes, 0 at the end.
  using Source = std::function<Result<size_t>(char* buf, size_t n)>;

  MultipartReader(Source source, std::string boundary, MultipartLimits limits);
  // The reader of a request whose Content-Type is multipart/form-data or multipart/mixed with a
  // boundary: NotMultipart() or MissingBoundary() otherwise, or the media type's parse error.
  // The request must outlive the reader.
  static Result<std::unique_ptr<MultipartReader>> FromRequest(Request& r, MultipartLimits limits);

  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part, skipping what is left of the previous one; nullptr after the last part.
  // Errors are sticky.
  Result<MultipartPart*> NextPart();

 private:
  friend class MultipartPart;
  // Makes sure at least `n` bytes are buffered past pos_, unless the body ends first.
  Result<void> fill(size_t n);
  Result<std::string> readLine(size_t max);
  Result<size_t> readContent(MultipartPart& p, char* buf, size_t n);
  Result<void> fail(Error e);

  Source source_;
  std::string dash_boundary_;  // "--" + boundary
  std::string delimiter_;      // "\n--" + boundary
  MultipartLimits limits_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
  std::unique_ptr<MultipartPart> part_;
  int64_t parts_ = 0;
  bool started_ = false;
  bool finished_ = false;
  // Skipping the rest of a part, which the part limit does not bound.
  bool draining_ = false;
};

// A file part as ReadMultipartForm keeps it.
struct FormFile {
  std::string field;
  std::string file_name;
  Header headers;
  std::string content;
};

// Every part of a multipart body: value parts (no file name) by form name in order, file parts in
// order.
struct MultipartForm {
  Values values;
  std::vector<FormFile> files;

  // The first file of `field`; null when none.
  const FormFile* File(std::string_view field) const;
};

// Reads a whole multipart/form-data request: each file bounded by max_part_bytes, the values
// together by max_value_bytes (PartTooLarge() past either).
Result<MultipartForm> ReadMultipartForm(Request& r, const MultipartLimits& limits);

// Reads the whole body (at most `max_bytes`, else "http: POST too large") as "a=1&b=x+y";
// a pair that does not unescape fails the whole body with its error.
Result<Values> ReadURLEncodedBody(Request& r, int64_t max_bytes = 10 << 20);

}  // namespace zelk::mgmt::rest::api
