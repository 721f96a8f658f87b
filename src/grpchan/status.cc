#include "grpchan/status.h"

#include <array>

#include "pkg/sync/context.h"

namespace zelk::grpchan {

namespace {

constexpr int kCodeCount = 17;

constexpr std::array<std::string_view, kCodeCount> kCodeNames = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

// One identity per code; a status error is "<full text>" -> "<message>" -> code sentinel.
const std::array<Error, kCodeCount>& CodeSentinels() {
  static const auto* sentinels = [] {
    auto* a = new std::array<Error, kCodeCount>{Error("OK"),
                                                Error("Canceled"),
                                                Error("Unknown"),
                                                Error("InvalidArgument"),
                                                Error("DeadlineExceeded"),
                                                Error("NotFound"),
                                                Error("AlreadyExists"),
                                                Error("PermissionDenied"),
                                                Error("ResourceExhausted"),
                                                Error("FailedPrecondition"),
                                                Error("Aborted"),
                                                Error("OutOfRange"),
                                                Error("Unimplemented"),
                                                Error("Internal"),
                                                Error("Unavailable"),
                                                Error("DataLoss"),
                                                Error("Unauthenticated")};
    return a;
  }();
  return *sentinels;
}

// The code index of a sentinel, or -1.
int SentinelIndex(const Error& e) {
  const auto& sentinels = CodeSentinels();
  for (int i = 0; i < kCodeCount; ++i) {
    if (e.SameIdentity(sentinels[i])) return i;
  }
  return -1;
}

// The link of the chain that holds the message: the error whose cause is a code sentinel.
const Error* MessageLink(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Cause() != nullptr && SentinelIndex(*e->Cause()) >= 0) return e;
  }
  return nullptr;
}

}  // namespace

std::string CodeName(Code code) {
  const int n = static_cast<int>(code);
  if (n >= 0 && n < kCodeCount) return std::string(kCodeNames[n]);
  return fmt::format("Code({})", n);
}

Error StatusError(Code code, std::string message) {
  int n = static_cast<int>(code);
  if (n < 0 || n >= kCodeCount) n = static_cast<int>(Code::kUnknown);
  std::string text =
      fmt::format("rpc error: code = {} desc = {}", kCodeNames[n], std::string_view(message));
  return Error::Wrap(std::move(text), Error::Wrap(std::move(message), CodeSentinels()[n]));
}

Code CodeOf(const Error& err) {
  const Error* link = MessageLink(err);
  return link != nullptr ? static_cast<Code>(SentinelIndex(*link->Cause())) : Code::kUnknown;
}

bool IsStatus(const Error& err) { return MessageLink(err) != nullptr; }

std::string MessageOf(const Error& err) {
  const Error* link = MessageLink(err);
  return link != nullptr ? link->Text() : err.Text();
}

const Error& Eof() {
  static const Error* eof = new Error("EOF");
  return *eof;
}

Error TranslateContextError(const Error& err) {
  if (err.Is(pkg::sync::DeadlineExceeded()))
    return StatusError(Code::kDeadlineExceeded, err.Text());
  if (err.Is(pkg::sync::Canceled())) return StatusError(Code::kCanceled, err.Text());
  return err;
}

}  // namespace zelk::grpchan
