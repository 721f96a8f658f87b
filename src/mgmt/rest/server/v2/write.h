// The answer writer of REST API v2: plain JSON bodies indented by two blanks, with the headers
// "Content-Type: application/json; version=2; charset=utf-8" and "Version: beta". Every v2
// handler answers through Write, its failures as an Error body; the server's password check
// answers a refused request of any API generation with an UnauthError body through it too.
//
//   v2::Write(404, v2::FromZelkError(*zerr), w);
//   v2::Write(204, w);                                  // status and headers, no body
//
// Nothing here keeps state: any number of request threads use it at once.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/serror/serror.h"
#include "mgmt/rest/api/http.h"
#include "pkg/json/writer.h"

namespace zelk::mgmt::rest::server::v2 {

inline constexpr std::string_view kContentType = "application/json; version=2; charset=utf-8";

// The error body: {"message": ..., "fields": {...}}; "fields" is {} when empty.
struct Error {
  std::string ErrorMessage;
  std::map<std::string, std::string> Fields;

  void WriteJson(pkg::json::Writer& w) const;
};

// The body of a refused password: {"code": ..., "message": ...}.
struct UnauthError {
  int Code = 0;
  std::string Message;

  void WriteJson(pkg::json::Writer& w) const;
};

// The message is the error's full text; every field goes under its own key in plain text form.
Error FromZelkError(const core::serror::ZelkError& err);
// Error i (from 0) adds "error <i>: <full text> " to the message and its fields under
// "<key>_err_<i>". No errors: an empty message and no fields.
Error FromZelkErrors(const core::serror::ZelkErrors& errs);

// A body that writes itself into the JSON writer.
template <typename T>
concept JsonRecord = requires(const T& t, pkg::json::Writer& w) {
  t.WriteJson(w);
};

// Writes one answer: sets the two headers (replacing earlier values), then the status unless one
// was already written (the given code is then dropped), then, when `body` is given, its JSON
// with two-blank indentation, "<", ">" and "&" as they are, and a final line feed. A body that
// cannot be encoded or written is logged at error level ("_module" "_mgmt-rest-v2").
void WriteWith(int code, const std::function<void(pkg::json::Writer&)>* body,
               api::ResponseWriter& w);

inline void Write(int code, api::ResponseWriter& w) { WriteWith(code, nullptr, w); }

template <typename T>
void Write(int code, const T& body, api::ResponseWriter& w) {
  const std::function<void(pkg::json::Writer&)> fill = [&body](pkg::json::Writer& jw) {
    if constexpr (JsonRecord<T>) {
      body.WriteJson(jw);
    } else {
      jw.Put(body);
    }
  };
  WriteWith(code, &fill, w);
}

}  // namespace zelk::mgmt::rest::server::v2
